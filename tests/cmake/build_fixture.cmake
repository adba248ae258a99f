# cmake -DFIXTURE=<tree> -DBUILD=<dir> -DQUARN_CMAKE_DIR=<dir> -DGENERATOR=<name> -DEXPECTED=<error text or empty>
#       [-DAPPEND_TO=<file of the tree> -DAPPEND=<line>] -P build_fixture.cmake
# Configures and builds a copy of the fixture: with EXPECTED empty both must succeed, else one must
# fail with EXPECTED among its errors. With APPEND_TO, the copy first builds as it is; then the line
# is added to that file and the build runs again, without configuring, and is the one judged.
file(REMOVE_RECURSE ${BUILD})
file(COPY ${FIXTURE}/ DESTINATION ${BUILD}/source)

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${output} ${errors}")
  set(result ${result} PARENT_SCOPE)
  set(text "${step}: ${text}" PARENT_SCOPE)
endfunction()

function(configure_and_build)
  run(configure ${CMAKE_COMMAND} -S ${BUILD}/source -B ${BUILD}/build -G ${GENERATOR}
      -DQUARN_CMAKE_DIR=${QUARN_CMAKE_DIR})
  if(result EQUAL 0)
    run(build ${CMAKE_COMMAND} --build ${BUILD}/build)
  endif()
  set(result ${result} PARENT_SCOPE)
  set(text "${text}" PARENT_SCOPE)
endfunction()

configure_and_build()
if(APPEND_TO)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the fixture ${FIXTURE} did not build before the change: ${text}")
  endif()
  file(APPEND ${BUILD}/source/${APPEND_TO} "${APPEND}\n")
  run(build ${CMAKE_COMMAND} --build ${BUILD}/build)
endif()

if(EXPECTED STREQUAL "")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FIXTURE} failed to ${text}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "${FIXTURE} configured and built; expected: ${EXPECTED}")
endif()
string(FIND "${text}" "${EXPECTED}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "expected \"${EXPECTED}\" among: ${text}")
endif()
