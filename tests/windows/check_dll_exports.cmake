# Reads the PE headers of DLL with the cross toolchain's objdump and fails
# unless it is a 32-bit x86 DLL named vesk.dll that exports exactly the names
# of EXPECTED (comma-separated), undecorated and each declared in HEADER, by
# name only, and imports nothing but system DLLs.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${DLL}")
endif()
if(NOT dump MATCHES "file format pei-i386" OR NOT dump MATCHES "\nMagic[ \t]+010b")
  message(FATAL_ERROR "${DLL} is not a 32-bit x86 PE image")
endif()
if(NOT dump MATCHES "\nName[ \t]+[0-9a-f]+ vesk\\.dll\n")
  message(FATAL_ERROR "the export directory does not name the DLL vesk.dll")
endif()

# The names, as the [Ordinal/Name Pointer] Table lists them.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[ *[0-9]+\\] [^\n]*\n)*" table "${dump}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(names "")
foreach(entry ${entries})
  string(REGEX REPLACE "^\t\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND names ${name})
endforeach()
list(LENGTH names named)
string(REGEX MATCH "Export Address Table[ \t]+([0-9a-f]+)\n" _ "${dump}")
math(EXPR addresses "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
if(NOT addresses EQUAL named)
  message(FATAL_ERROR "${addresses} exported addresses but ${named} names: exports by ordinal only")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../export_names.cmake)
vesk_check_export_names("${names}" ${HEADER} "${EXPECTED}")

# Only the system's DLLs: the compiler's runtime must be linked in.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(import ${imports})
  string(SUBSTRING "${import}" 10 -1 dll)
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|gdi32|user32|msvcrt)\\.dll$")
    message(FATAL_ERROR "vesk.dll needs ${dll}, which a host does not have")
  endif()
endforeach()
message(STATUS "${named} exports: ${found}; imports: ${imports}")
