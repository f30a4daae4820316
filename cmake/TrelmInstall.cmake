# What `cmake --install` puts under the prefix: the program, its man page and
# the CMake package that find_package(trelm) loads; and the .deb and .tar.gz
# that `cpack` makes of the same files.
include(CMakePackageConfigHelpers)

# The same names then serve a project that builds trelm with add_subdirectory.
add_executable(trelm::trelm ALIAS trelm)
include(${CMAKE_CURRENT_LIST_DIR}/TrelmAddHeaders.cmake)

set(trelm_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/trelm)
install(TARGETS trelm EXPORT trelmTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT trelmTargets NAMESPACE trelm:: DESTINATION ${trelm_package_dir})
# A build tool: it serves 32-bit and 64-bit projects alike.
write_basic_package_version_file(trelmConfigVersion.cmake COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/trelmConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/trelmConfigVersion.cmake
    ${CMAKE_CURRENT_LIST_DIR}/TrelmAddHeaders.cmake
    ${CMAKE_CURRENT_LIST_DIR}/TrelmRun.cmake
  DESTINATION ${trelm_package_dir})
install(FILES doc/trelm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Packages only for trelm's own build, not for a project that includes it.
if(PROJECT_IS_TOP_LEVEL)
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
  else()
    set(CPACK_GENERATOR TGZ DEB)
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a C++ header inside its source file")
  set(CPACK_PACKAGE_CONTACT "trelm maintainers")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_STRIP_FILES ON)
  # The Depends line needs dpkg-shlibdeps and file (packages dpkg-dev, file).
  find_program(TRELM_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(TRELM_FILE file)
  if(TRELM_DPKG_SHLIBDEPS AND TRELM_FILE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  include(CPack)
endif()
