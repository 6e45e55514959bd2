# What `cmake --install` puts beside the library for its users, and the
# packages cpack makes of it:
#   Linux:   vesk.pc, the CMake package (find_package(vesk CONFIG) ->
#            vesk::vesk); `cpack -G DEB` makes a .deb of everything installed
#   Windows: vesk.dll, its import library, vesk.def, vesk.h, README.txt and
#            LICENSE.txt; `cpack -G ZIP` makes the zip
include(CMakePackageConfigHelpers)

if(WIN32)
  if(MINGW)
    install(FILES $<TARGET_FILE_DIR:vesk>/vesk.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  # The zip holds the very DLL the wine tier tests: nothing is stripped.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  # The licence, and what a GPL part built into the tool makes of it.
  file(READ LICENSE copyright)
  if(VESK_TRACE AND TARGET vesk_tool)
    string(APPEND copyright "
This build of the vesk tool (bin/vesk) includes vesk trace, which links
libpotrace, licensed under the GNU General Public License version 2 or later:
the tool as built may only be distributed under that licence. The library
libvesk does not link libpotrace and stays under the MIT licence above.
")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/copyright "${copyright}")
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # pkg-config: every path relative to the file itself, so that an install
  # under any prefix (or a package unpacked anywhere) finds its own files.
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  string(REGEX REPLACE "[^/]+" ".." VESK_PC_UP "${pcdir}")
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(VESK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(VESK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  configure_file(packaging/vesk.pc.in ${PROJECT_BINARY_DIR}/vesk.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vesk.pc DESTINATION ${pcdir})

  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/vesk)
  install(EXPORT veskTargets NAMESPACE vesk:: DESTINATION ${cmakedir})
  configure_package_config_file(packaging/veskConfig.cmake.in
    ${PROJECT_BINARY_DIR}/veskConfig.cmake INSTALL_DESTINATION ${cmakedir})
  # The SONAME changes with the major version, and so does compatibility.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/veskConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/veskConfig.cmake
                ${PROJECT_BINARY_DIR}/veskConfigVersion.cmake
          DESTINATION ${cmakedir})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tool needs the library of its own package, not one from elsewhere.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
  # The Python module inside is for the interpreter it was built against and
  # imports numpy; the library and the tool work without either.
  if(TARGET vesk_python AND Python3_EXECUTABLE)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c
                    "import sys; print('%d.%d %d.%d' % (sys.version_info[:2] + (sys.version_info[0], sys.version_info[1] + 1)))"
                    OUTPUT_VARIABLE python_versions OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(python_versions)
    list(GET python_versions 0 python_this)
    list(GET python_versions 1 python_next)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
        "python3 (>= ${python_this}), python3 (<< ${python_next}), python3-numpy")
  endif()
  set(CPACK_STRIP_FILES ON)
endif()

set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "the vesk developers")
set(CPACK_PACKAGE_CONTACT "the vesk developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "turn colour photos into images of few flat colours")
set(CPACK_PACKAGE_DESCRIPTION
    "vesk prepares photos for tracers, cutting plotters and embroidery programs:
edge-preserving smoothing, palette generation, colour reduction, palette
mapping and small-spot removal, bit-exact on every platform. This package has
the shared library, its C header, pkg-config and CMake files, and the vesk
command with its manual page and bash completion.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
