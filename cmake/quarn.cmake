# quarn_layer(<number> <modules>...): the layer of each module (cmake/layers.cmake holds the table).
function(quarn_layer number)
  foreach(module IN LISTS ARGN)
    set_property(GLOBAL PROPERTY QUARN_LAYER_${module} ${number})
  endforeach()
endfunction()

# quarn_module(<name> [DEPS <targets>...])
# Builds src/<name>/*.cpp into the static library quarn_<name>; headers are included as "<name>/file.h".
# A module depends only on modules of its own layer or lower ones, includes only the modules it
# declares (quarn_<other> among DEPS), and its declared modules never form a cycle
# (quarn_check_includes, quarn_check_module_graph).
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
  quarn_check_includes(${name} "${ARG_DEPS}")
endfunction()

# quarn_protobuf(<name> <proto file>)
# Generates the C++ message classes of src/<name>/<proto file> at build time into the module's build
# folder (included as "<stem>.pb.h", by the module's own files only) and links libprotobuf.
function(quarn_protobuf name proto)
  find_package(Protobuf REQUIRED)
  target_link_libraries(quarn_${name} PRIVATE protobuf::libprotobuf)
  protobuf_generate(TARGET quarn_${name} LANGUAGE cpp PROTOS ${CMAKE_SOURCE_DIR}/src/${name}/${proto}
                    IMPORT_DIRS ${CMAKE_SOURCE_DIR}/src/${name} PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  target_include_directories(quarn_${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# quarn_check_includes(<name> <deps> [TARGET <target>])
# Fails the configuration when module <name> has no layer or `deps` names a module of a higher
# layer, and records the declared modules for the cycle check. Adds a build step, run before
# <target> (quarn_<name>) compiles and again whenever a file of src/<name> changes, that fails when
# such a file includes a module that `deps` does not name (cmake/check_module_includes.cmake).
function(quarn_check_includes name deps)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  if(NOT ARG_TARGET)
    set(ARG_TARGET quarn_${name})
  endif()
  get_property(layer GLOBAL PROPERTY QUARN_LAYER_${name})
  if(NOT layer)
    message(FATAL_ERROR "module ${name} has no layer: give it one in cmake/layers.cmake")
  endif()
  set(declared "")
  foreach(dep IN LISTS deps)
    if(NOT dep MATCHES "^quarn_(.+)$")
      continue()
    endif()
    set(module ${CMAKE_MATCH_1})
    get_property(dep_layer GLOBAL PROPERTY QUARN_LAYER_${module})
    if(NOT dep_layer AND NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${module})
      continue()  # a library that is no module, such as the app's quarn_modules
    endif()
    if(NOT dep_layer OR dep_layer GREATER layer)
      message(FATAL_ERROR "module ${name} (layer ${layer}) declares quarn_${module} of layer ${dep_layer}, which is "
                          "above it: a module depends only on its own layer and those below (cmake/layers.cmake)")
    endif()
    list(APPEND declared ${module})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUARN_MODULES ${name})
  set_property(GLOBAL PROPERTY QUARN_MODULE_DEPS_${name} "${declared}")

  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.h
       ${CMAKE_SOURCE_DIR}/src/${name}/*.hpp ${CMAKE_SOURCE_DIR}/src/${name}/*.in)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_module_includes.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/quarn_${name}_includes.stamp)
  string(JOIN "," declared_text ${declared})
  string(JOIN "," system_dirs ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DMODULE=${name} "-DDECLARED=${declared_text}"
                             "-DSYSTEM_DIRS=${system_dirs}" -DSTAMP=${stamp} -P ${script}
                     DEPENDS ${files} ${script}
                     COMMENT "Checking the includes of module ${name}" VERBATIM)
  add_custom_target(quarn_${name}_includes DEPENDS ${stamp})
  add_dependencies(${ARG_TARGET} quarn_${name}_includes)
endfunction()

# Fails the configuration when the declared module dependencies form a cycle.
function(quarn_check_module_graph)
  get_property(modules GLOBAL PROPERTY QUARN_MODULES)
  foreach(module IN LISTS modules)
    quarn_visit_module(${module} "")
  endforeach()
endfunction()

function(quarn_visit_module name path)
  if(name IN_LIST path)
    list(APPEND path ${name})
    string(JOIN " -> " cycle ${path})
    message(FATAL_ERROR "module dependencies form a cycle: ${cycle}")
  endif()
  get_property(checked GLOBAL PROPERTY QUARN_MODULE_CHECKED_${name})
  if(checked)
    return()
  endif()
  list(APPEND path ${name})
  get_property(deps GLOBAL PROPERTY QUARN_MODULE_DEPS_${name})
  foreach(dep IN LISTS deps)
    quarn_visit_module(${dep} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY QUARN_MODULE_CHECKED_${name} TRUE)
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

# quarn_fuzzer(<name> ENTRY <file> INSTRUMENT <files>... DEPS <targets>...)
# A libFuzzer target built with g++ (only with -DQUARN_FUZZ=ON): ENTRY holds LLVMFuzzerTestOneInput;
# INSTRUMENT, the code under test, is compiled into it with coverage hooks, which
# tests/shell/fuzz/gcc_coverage_shim.cpp turns into libFuzzer's counters, and takes the place of
# the same code in DEPS.
function(quarn_fuzzer name)
  cmake_parse_arguments(ARG "" "ENTRY" "INSTRUMENT;DEPS" ${ARGN})
  execute_process(COMMAND clang --print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE fuzzer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${fuzzer_runtime}")
    file(GLOB fuzzer_runtime /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  endif()
  add_executable(${name} ${ARG_ENTRY} ${CMAKE_SOURCE_DIR}/tests/shell/fuzz/gcc_coverage_shim.cpp ${ARG_INSTRUMENT})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set_source_files_properties(${ARG_INSTRUMENT} TARGET_DIRECTORY ${name}
                              PROPERTIES COMPILE_OPTIONS "-fsanitize-coverage=trace-pc,trace-cmp")
  target_compile_options(${name} PRIVATE -fsanitize=address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=address,undefined -Wl,--allow-multiple-definition)
  target_link_libraries(${name} PRIVATE ${fuzzer_runtime} ${ARG_DEPS})
endfunction()
