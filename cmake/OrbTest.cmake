# orb_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [THREADED])
# One executable per test file group; THREADED marks tests that also run under ThreadSanitizer.
function(orb_add_test)
  cmake_parse_arguments(T "THREADED" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # Tests of a folder reach that folder's private headers (by bare name); nobody else does.
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orb_testing GTest::gtest GTest::gtest_main Threads::Threads)
  # One label per test: a list would not survive gtest_discover_tests' property passing.
  set(label unit)
  if(T_THREADED)
    set(label threaded)
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${label} TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()
