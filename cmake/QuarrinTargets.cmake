# quarrin_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A component library with its public headers under include/.
function(quarrin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  add_library(quarrin::${name} ALIAS ${name})
endfunction()

# The account the SSH tests log in as: a ctest run holds it from its first to its last test, and
# the last run out locks it again (scripts/test-user).
function(quarrin_test_user_fixture)
  get_property(done GLOBAL PROPERTY QUARRIN_TEST_USER_FIXTURE)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY QUARRIN_TEST_USER_FIXTURE TRUE)
  add_test(NAME quarrin_test_user_acquire COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-user acquire)
  add_test(NAME quarrin_test_user_release COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-user release)
  set_tests_properties(quarrin_test_user_acquire PROPERTIES FIXTURES_SETUP quarrin_test_user LABELS peer)
  set_tests_properties(quarrin_test_user_release PROPERTIES FIXTURES_CLEANUP quarrin_test_user LABELS peer)
endfunction()

# quarrin_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [FILTER gtest-filter]
#              [PROPERTIES ctest-properties...])
#   One GoogleTest binary per component; ctest sees every test case on its own (those FILTER
#   selects, when given), each with PROPERTIES besides its labels and time-out. A binary built on
#   the sshd fixture holds the test user for the run.
function(quarrin_test name)
  if(NOT QUARRIN_BUILD_TESTS OR QUARRIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;FILTER" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # ThreadSanitizer runs the code five to fifteen times slower than the other builds.
  if("thread" IN_LIST QUARRIN_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  # The sanitizers' settings are built in (sanitizer_options.cpp), also for runs by hand.
  add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp PROPERTIES
    COMPILE_DEFINITIONS QUARRIN_TSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared by every suite: quarrin/testing/peers.hpp (a missing peer skips, or fails under CI=true).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/core/quarrin-base/tests/support)
  target_compile_definitions(${name} PRIVATE
    QUARRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUARRIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUARRIN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set(fixture)
  if(A_DEPS MATCHES "ssh_test_support|sshd_fixture")
    quarrin_test_user_fixture()
    set(fixture FIXTURES_REQUIRED quarrin_test_user)
  endif()
  set(filter)
  if(A_FILTER)
    set(filter TEST_FILTER "${A_FILTER}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    ${filter}
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" ${fixture} ${A_PROPERTIES})
endfunction()

# quarrin_fuzzer(<name> SOURCES ... DEPS ... CORPUS <dir> [SECONDS s])
#   A libFuzzer target; `ctest -L fuzz` runs it over its seed corpus for QUARRIN_FUZZ_SECONDS, or
#   for SECONDS (a parser whose input space needs a longer run).
set(QUARRIN_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzzer runs under ctest")
function(quarrin_fuzzer name)
  if(NOT QUARRIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS ${QUARRIN_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -timeout=10
            -rss_limit_mb=2048 -print_final_stats=1 ${work} ${A_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  file(MAKE_DIRECTORY ${work})
endfunction()
