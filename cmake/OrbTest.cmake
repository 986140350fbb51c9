# gtest's header costs one to three seconds of compiling in each of some hundred test files;
# one precompiled copy serves them all. Only in unoptimised builds: with the optimiser on, GCC
# 12 reports false array bounds inside std::string's operator+ in code that reads the header
# from a precompiled copy, and warnings are errors. And only with GCC: where a test's flags
# differ from the copy's (the component's tests add hidden visibility) GCC still takes it,
# while clang refuses such a copy outright.
option(ORB_TEST_PCH "Precompile gtest's header once for all tests (GCC, Debug builds)" ON)
if(ORB_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Debug"
   AND NOT TARGET orb_test_pch)
  # An executable like the tests, so that its code model (-fPIE) is theirs.
  add_executable(orb_test_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
  target_link_libraries(orb_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(orb_test_pch PRIVATE <gtest/gtest.h>)
endif()

# orb_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [THREADED] [COST <seconds>])
# One executable per test file group; THREADED marks tests that also run under ThreadSanitizer.
# COST, about how long one of its tests runs, lets a parallel CTest start the slow ones first
# on a fresh build (which has no timings of earlier runs yet), so they do not trail at the end.
function(orb_add_test)
  cmake_parse_arguments(T "THREADED" "NAME;COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  orb_test_precompiled(${T_NAME})
  # Tests of a folder reach that folder's private headers (by bare name); nobody else does.
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orb_testing GTest::gtest GTest::gtest_main Threads::Threads)
  # One label per test: a list would not survive gtest_discover_tests' property passing.
  set(label unit)
  if(T_THREADED)
    set(label threaded)
  endif()
  set(cost)
  if(T_COST)
    set(cost COST ${T_COST})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${label} TIMEOUT 300 ${cost}
    DISCOVERY_TIMEOUT 60)
endfunction()

# orb_test_precompiled(<target>): the test target compiles with the shared gtest header.
function(orb_test_precompiled target)
  if(TARGET orb_test_pch)
    target_precompile_headers(${target} REUSE_FROM orb_test_pch)
  endif()
endfunction()
