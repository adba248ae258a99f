# cmake -DFIXTURE=<tree> -DBUILD=<dir> -DQUARN_CMAKE_DIR=<dir> -DEXPECTED=<error text or empty> -P configure_fixture.cmake
# Configures the fixture: with EXPECTED empty it must succeed, else fail with EXPECTED among its errors.
file(REMOVE_RECURSE ${BUILD})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${BUILD} -DQUARN_CMAKE_DIR=${QUARN_CMAKE_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
string(REGEX REPLACE "[ \t\r\n]+" " " errors "${errors}")
if(EXPECTED STREQUAL "")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring ${FIXTURE} failed: ${errors}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "configuring ${FIXTURE} succeeded; expected: ${EXPECTED}")
endif()
string(FIND "${errors}" "${EXPECTED}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "expected \"${EXPECTED}\" among: ${errors}")
endif()
