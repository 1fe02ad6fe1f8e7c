# Helpers shared by the project's CMake files.

# tarnwick_framework(<target>): a shared platform library that lives in the agent
# bundle's Contents/Frameworks and finds its siblings through RUNPATH $ORIGIN.
function(tarnwick_framework target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${TARNWICK_AGENT_FRAMEWORKS}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN"
    CXX_VISIBILITY_PRESET default)
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags -Wl,--no-undefined)
  install(TARGETS ${target} LIBRARY DESTINATION "${TARNWICK_AGENT_INSTALL_BUNDLE}/Contents/Frameworks")
endfunction()

# tarnwick_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, registered with CTest.
function(tarnwick_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tarnwick_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
