# Sanitizer and fuzzing build options.
#
# -DBELLCAM_SANITIZE=<list>   builds everything with those sanitizers
#                             ("address,undefined" or "thread"). Undefined
#                             behaviour stops the program (no recovery), so a
#                             report always fails the test that caused it.
# -DBELLCAM_FUZZ=ON           clang only: instruments every library for
#                             libFuzzer (with ASan and UBSan) and links the
#                             fuzz targets of tests/fuzz against libFuzzer.
#                             Without it the same targets are built with a
#                             replay driver that runs their seeds and kept
#                             crash inputs as ordinary tests.

set(BELLCAM_SANITIZE "" CACHE STRING "Comma-separated sanitizers (address,undefined or thread)")
option(BELLCAM_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)

if(BELLCAM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BELLCAM_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(BELLCAM_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${BELLCAM_FUZZ_FLAGS})
  add_link_options(-fsanitize=address,undefined)
elseif(BELLCAM_SANITIZE)
  add_compile_options(-fsanitize=${BELLCAM_SANITIZE} -fno-omit-frame-pointer)
  if(BELLCAM_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${BELLCAM_SANITIZE})
endif()
