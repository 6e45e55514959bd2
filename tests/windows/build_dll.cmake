# Configures and builds the cross tree (vesk.dll and its test program) with
# the toolchain file, then makes the wine prefix once so that the tests that
# need it can start at the same time.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                        -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/mingw-i686.cmake
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
                        -DVESK_BUILD_TESTS=ON -DVESK_BUILD_BENCH=OFF
                        -DVESK_BUILD_EXAMPLES=OFF -DVESK_BUILD_TOOLS=OFF
                        -DVESK_WINDOWS_HOST_EXAMPLE=${HOST_EXAMPLE}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the cross build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel ${JOBS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the cross build failed")
endif()
if(NOT EXISTS $ENV{WINEPREFIX}/system.reg)
  execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE status)
  execute_process(COMMAND ${WINESERVER} --wait)
  if(NOT status EQUAL 0 OR NOT EXISTS $ENV{WINEPREFIX}/system.reg)
    message(FATAL_ERROR "wine could not make its prefix in $ENV{WINEPREFIX}")
  endif()
endif()
