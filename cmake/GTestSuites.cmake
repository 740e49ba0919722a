# Run after a test executable is linked: lists its tests and writes a CTest file that
# registers one test per suite (`<suite>` runs `--gtest_filter=<suite>.*`).
#
#   cmake -D TEST_EXECUTABLE=<exe> -D CTEST_FILE=<out> -D TEST_ENVIRONMENT=<VAR=value>
#         -D TEST_TIMEOUT=<s> -D TEST_WEIGHT=<n> -P GTestSuites.cmake
#
# A suite's tests share one process: a sanitizer build spends a good part of a second
# starting and leaving each process, more than most tests take. Each suite's COST is
# its number of tests times TEST_WEIGHT, so that a fresh build with no record of past
# run times still starts the larger and slower suites first.

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
                TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  # Parameterised and typed suites carry a comment after the name.
  # Anything else the executable prints (gtest_main's "Running main() from ...") has
  # no name ending in a dot.
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  math(EXPR cost "${count_${suite}} * ${TEST_WEIGHT}")
  string(APPEND script
    "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES ENVIRONMENT [==[${TEST_ENVIRONMENT}]==]"
    " TIMEOUT ${TEST_TIMEOUT} COST ${cost})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
