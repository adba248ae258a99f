# quarn_module(<name> [DEPS <targets>...])
# Builds src/<name>/*.cpp into the static library quarn_<name>; headers are included as "<name>/file.h".
function(quarn_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    message(STATUS "module ${name} has no sources yet")
    return()
  endif()
  add_library(quarn_${name} STATIC ${sources})
  target_include_directories(quarn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quarn_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quarn_test(<name> [SERIAL] [DEPS <targets>...] [ENV <VAR=value>...])
# Builds tests/<name>/*.cpp into test_<name> and registers each case with CTest. SERIAL runs its
# cases with nothing beside them: for tests that play and record in real time or drive a real
# web engine, whose timing suffers under a loaded machine.
function(quarn_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS;ENV" ${ARGN})
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    message(STATUS "suite ${name} has no tests yet")
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE QUARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             QUARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300 RUN_SERIAL ${serial} ENVIRONMENT "${ARG_ENV}")
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt, except those named after EXCLUDE.
function(quarn_add_subfolders)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS dirs)
    get_filename_component(name ${dir} NAME)
    if(EXISTS ${dir}/CMakeLists.txt AND NOT name IN_LIST ARG_EXCLUDE)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
