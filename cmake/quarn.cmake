# quarn_module(<name> [DEPS <targets>...])
# Builds src/<name>/*.cpp into the static library quarn_<name>; headers are included as "<name>/file.h".
function(quarn_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(quarn_${name} STATIC ${sources})
  target_include_directories(quarn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quarn_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quarn_test(<name> [DEPS <targets>...] [ENV <VAR=value>...])
# Builds tests/<name>/*.cpp into test_<name> and registers each case with CTest.
function(quarn_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;ENV" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE QUARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             QUARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "${ARG_ENV}")
endfunction()
