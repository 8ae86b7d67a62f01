# Test helpers shared by every tests/<folder>/CMakeLists.txt.
#
# bellcam_add_gtest(<name> LABEL <label> SOURCES <src...> [LIBS <lib...>]
#                   [ENV <VAR=value...>] [TIMEOUT <s>] [SERIAL])
#   One GoogleTest binary; every discovered case carries the folder label so
#   that `ctest -L <label>` runs one subsystem. SERIAL runs its cases with
#   nothing else beside them (real-time pipelines that must not drop frames).
#
# bellcam_add_script_test(<name> LABEL <label> COMMAND <cmd...>
#                         [ENV <VAR=value...>] [TIMEOUT <s>])
#   A shell or Python acceptance test judged by its exit status.

set(BELLCAM_TEST_ENV
  "BELLCAM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "BELLCAM_BINARY_DIR=${CMAKE_BINARY_DIR}"
)
# In a cross build the tests run under the emulator (qemu-arm), which does
# not follow an exec of another program of the build: a test source that
# starts one gets BELLCAM_TEST_EMULATOR (the emulator's path) as a macro with
# bellcam_test_emulator(<source>) and puts it in front of the program.
# BELLCAM_TEST_RUN is the same as the start of a command line ("" natively,
# "<emulator> " in a cross build), for program paths that a test's CMake
# file hands to its sources.
set(BELLCAM_TEST_EMULATOR "")
set(BELLCAM_TEST_RUN "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 BELLCAM_TEST_EMULATOR)
  set(BELLCAM_TEST_RUN "${BELLCAM_TEST_EMULATOR} ")
endif()

function(bellcam_test_emulator)
  if(BELLCAM_TEST_EMULATOR)
    set_source_files_properties(${ARGN} PROPERTIES
      COMPILE_DEFINITIONS "BELLCAM_TEST_EMULATOR=\"${BELLCAM_TEST_EMULATOR}\"")
  endif()
endfunction()

function(bellcam_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "bellcam_add_gtest(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial}
               ENVIRONMENT "${BELLCAM_TEST_ENV};${T_ENV}")
endfunction()

function(bellcam_add_script_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "COMMAND;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "bellcam_add_script_test(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${BELLCAM_TEST_ENV};${T_ENV}")
endfunction()

# ctest starts the longest tests first when it knows their times: from its
# own record of the earlier runs in the build tree
# (Testing/Temporary/CTestCostData.txt, "<test> <runs> <seconds>" lines). A
# fresh build tree starts from tests/ctest_costs.txt, the longest tests of a
# two-core run (the first lines of that run's record), so that no long test
# is started last and runs on alone; ctest keeps its record up to date from
# then on. (ctest's record cannot name a parameterised case, whose test name
# holds spaces: those are left out.)
set(BELLCAM_CTEST_COSTS ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
if(NOT EXISTS ${BELLCAM_CTEST_COSTS})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/Testing/Temporary)
  file(COPY_FILE ${CMAKE_SOURCE_DIR}/tests/ctest_costs.txt ${BELLCAM_CTEST_COSTS})
endif()
