# Fails unless the dynamic symbol table of LIBRARY defines exactly the names
# of EXPECTED (comma-separated), each declared in HEADER.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/export_names.cmake)
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
vesk_check_export_names("${names}" ${HEADER} "${EXPECTED}")
list(LENGTH found count)
message(STATUS "${count} exports: ${found}")
