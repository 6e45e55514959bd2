# Runs the digest program of the shipped paths (WIDE) and of the baseline
# build (BASELINE) and fails unless they print the same lines.
execute_process(COMMAND ${WIDE} OUTPUT_VARIABLE wide RESULT_VARIABLE wideStatus)
execute_process(COMMAND ${BASELINE} OUTPUT_VARIABLE baseline RESULT_VARIABLE baselineStatus)
if(NOT wideStatus EQUAL 0 OR NOT baselineStatus EQUAL 0)
  message(FATAL_ERROR "a digest run failed (${wideStatus}, ${baselineStatus})")
endif()
if(NOT wide STREQUAL baseline)
  message(FATAL_ERROR "the paths differ:\nshipped:\n${wide}baseline:\n${baseline}")
endif()
message(STATUS "same digests:\n${wide}")
