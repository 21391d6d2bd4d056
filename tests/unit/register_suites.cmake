# Run after a test program is linked: lists its tests and writes a ctest
# file with one test per GoogleTest suite (every test of the suite, in one
# process). A program start costs a fifth of a processor-second here (the
# toolkit's libraries are loaded and relocated), so one per test spent more
# than the tests themselves on a small machine.
#
#   -D PROGRAM=<test program> -D OUT=<ctest file> -D PER_TEST=<seconds>
#   -D TEST_HOME=<home folder> -D LIST_TIMEOUT=<seconds>
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT ${LIST_TIMEOUT})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(suite AND line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(text "")
foreach(suite IN LISTS suites)
  math(EXPR limit "${count_${suite}} * ${PER_TEST}")
  string(APPEND text
    "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${limit} ENVIRONMENT [==[HOME=${TEST_HOME}]==])\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
