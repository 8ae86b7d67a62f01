# The public key firmware images must be signed for, compiled into bellcam.
#   -DBELLCAM_FW_PUBLIC_KEY=<file.pem>   the release key (EC P-256, PEM)
# Left empty (test builds, the default), a test key pair is made once in the
# build tree with openssl; its private half signs the test firmware
# (BELLCAM_FW_TEST_PRIVATE_KEY) and is never part of the source tree.
set(BELLCAM_FW_PUBLIC_KEY "" CACHE FILEPATH "PEM public key that firmware images are verified with")

function(bellcam_fw_public_key_source out_var)
  if(BELLCAM_FW_PUBLIC_KEY)
    set(pub ${BELLCAM_FW_PUBLIC_KEY})
    set(BELLCAM_FW_TEST_PRIVATE_KEY "" CACHE INTERNAL "")
  else()
    find_program(BELLCAM_OPENSSL openssl REQUIRED)
    set(dir ${CMAKE_BINARY_DIR}/fw_test_key)
    set(key ${dir}/fw_test_private.pem)
    set(pub ${dir}/fw_test_public.pem)
    file(MAKE_DIRECTORY ${dir})
    if(NOT EXISTS ${key})
      execute_process(COMMAND ${BELLCAM_OPENSSL} ecparam -name prime256v1 -genkey -noout -out ${key}
        RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl could not make the firmware test key")
      endif()
    endif()
    if(NOT EXISTS ${pub} OR ${key} IS_NEWER_THAN ${pub})
      execute_process(COMMAND ${BELLCAM_OPENSSL} ec -in ${key} -pubout -out ${pub}
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl could not write the firmware test public key")
      endif()
    endif()
    set(BELLCAM_FW_TEST_PRIVATE_KEY ${key} CACHE INTERNAL "Private key of the firmware test signatures")
  endif()
  set(FW_PUBKEY_SOURCE ${pub})
  file(READ ${pub} FW_PUBKEY_PEM)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/fw_pubkey.cpp)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/fw_pubkey.cpp.in ${src} @ONLY)
  set(${out_var} ${src} PARENT_SCOPE)
endfunction()
