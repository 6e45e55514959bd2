# Makes the Windows zip in the cross build and checks that it holds the
# DLL just tested (byte for byte), its import library, vesk.def, the header,
# the README and the licence, and nothing else.
execute_process(COMMAND ${CPACK} -G ZIP WORKING_DIRECTORY ${BINARY}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(zip ${BINARY}/vesk-${VERSION}-win32.zip)
if(NOT status EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack -G ZIP failed:\n${output}")
endif()
set(unpacked ${BINARY}/zip-check)
file(REMOVE_RECURSE ${unpacked})
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${unpacked}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()
set(top ${unpacked}/vesk-${VERSION}-win32)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${top} ${top}/*)
list(SORT files)
set(wanted LICENSE.txt README.txt bin/vesk.dll include/vesk.h lib/libvesk.dll.a lib/vesk.def)
if(NOT files STREQUAL wanted)
  message(FATAL_ERROR "the zip holds\n  ${files}\nnot\n  ${wanted}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${top}/bin/vesk.dll ${BINARY}/vesk.dll
                RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "the zip's vesk.dll is not the DLL that was tested")
endif()
message(STATUS "${zip}: ${files}")
