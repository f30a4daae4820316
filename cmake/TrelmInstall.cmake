# What `cmake --install` puts under the prefix: trelm, trelm-step and
# trelm-adopt, their man pages, the licence and changelog, the CMake package that
# find_package(trelm) loads, the make rules and the pkg-config file trelm.pc
# that tells where each is; and the .deb and .tar.gz that `cpack` makes of
# the same files.
include(CMakePackageConfigHelpers)

# The same names then serve a project that builds trelm with add_subdirectory.
add_executable(trelm::trelm ALIAS trelm)
add_executable(trelm::trelm-step ALIAS trelm-step)
add_executable(trelm::trelm-adopt ALIAS trelm-adopt)
include(${CMAKE_CURRENT_LIST_DIR}/TrelmAddHeaders.cmake)

set(trelm_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/trelm)
install(TARGETS trelm trelm-step trelm-adopt EXPORT trelmTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT trelmTargets NAMESPACE trelm:: DESTINATION ${trelm_package_dir})
# A build tool: it serves 32-bit and 64-bit projects alike.
write_basic_package_version_file(trelmConfigVersion.cmake COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/trelmConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/trelmConfigVersion.cmake
    ${CMAKE_CURRENT_LIST_DIR}/TrelmAddHeaders.cmake
  DESTINATION ${trelm_package_dir})
# trelm.mk runs the trelm and trelm-step of its own install when they are
# not on PATH: its copy names the bin folder from its own.
file(RELATIVE_PATH trelm_mk_to_bin ${CMAKE_INSTALL_FULL_DATADIR}/trelm ${CMAKE_INSTALL_FULL_BINDIR})
file(READ ${PROJECT_SOURCE_DIR}/make/trelm.mk trelm_mk)
string(REPLACE "\n_trelm_to_bin := ../../bin\n" "\n_trelm_to_bin := ${trelm_mk_to_bin}\n"
       trelm_mk "${trelm_mk}")
file(CONFIGURE OUTPUT trelm.mk CONTENT "${trelm_mk}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/make/trelm.mk)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trelm.mk DESTINATION ${CMAKE_INSTALL_DATADIR}/trelm)
# The autoconf macro, where aclocal looks for the macros of its prefix.  Its
# make rules take the middle of trelm.mk, the part between the two lines
# that mark it, so that one text serves both; m4 reads [ and ] as quotes, so
# they go in as autoconf's quadrigraphs.
string(FIND "${trelm_mk}" "\n# ---- The rules trelm.m4 shares" trelm_shared_begin)
string(FIND "${trelm_mk}" "\n# ---- The end of the rules trelm.m4 shares ----\n" trelm_shared_end)
if(trelm_shared_begin EQUAL -1 OR trelm_shared_end LESS trelm_shared_begin)
  message(FATAL_ERROR "make/trelm.mk has lost the lines that mark the rules trelm.m4 shares")
endif()
math(EXPR trelm_shared_begin "${trelm_shared_begin} + 1")
math(EXPR trelm_shared_length "${trelm_shared_end} - ${trelm_shared_begin}")
string(SUBSTRING "${trelm_mk}" ${trelm_shared_begin} ${trelm_shared_length} trelm_shared_rules)
string(REPLACE "[" "@<:@" trelm_shared_rules "${trelm_shared_rules}")
string(REPLACE "]" "@:>@" trelm_shared_rules "${trelm_shared_rules}")
file(READ ${PROJECT_SOURCE_DIR}/autotools/trelm.m4 trelm_m4)
string(FIND "${trelm_m4}" "\n@TRELM_SHARED_RULES@\n" trelm_shared_at)
if(trelm_shared_at EQUAL -1)
  message(FATAL_ERROR "autotools/trelm.m4 has lost its line @TRELM_SHARED_RULES@")
endif()
string(REPLACE "\n@TRELM_SHARED_RULES@\n" "\n${trelm_shared_rules}\n" trelm_m4 "${trelm_m4}")
# Written only when it changes, as file(CONFIGURE) would write it; that
# would read the @1@ of a quadrigraph as a variable.
set(trelm_m4_file ${CMAKE_CURRENT_BINARY_DIR}/trelm.m4)
set(trelm_m4_old "")
if(EXISTS ${trelm_m4_file})
  file(READ ${trelm_m4_file} trelm_m4_old)
endif()
if(NOT trelm_m4_old STREQUAL trelm_m4)
  file(WRITE ${trelm_m4_file} "${trelm_m4}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/autotools/trelm.m4)
install(FILES ${trelm_m4_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/aclocal)
# Meson's setup runs it from PATH, as it finds trelm and trelm-step.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/meson/trelm-meson-setup DESTINATION ${CMAKE_INSTALL_BINDIR})

# trelm.pc, as build tools are found (wayland-scanner.pc is the model): no
# library, variables for the programs and the make rules.  Its prefix is
# worked out from where the file lies, so an install into any prefix, or
# the .tar.gz unpacked anywhere, gives true paths.
# It names no library, so it goes where pkg-config looks for every
# architecture.
set(trelm_pc_dir ${CMAKE_INSTALL_DATADIR}/pkgconfig)
file(RELATIVE_PATH trelm_pc_up /${trelm_pc_dir} /)
string(REGEX REPLACE "/$" "" trelm_pc_up "${trelm_pc_up}")
file(CONFIGURE OUTPUT trelm.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/@trelm_pc_up@
exec_prefix=${prefix}
bindir=${exec_prefix}/@CMAKE_INSTALL_BINDIR@
datarootdir=${prefix}/@CMAKE_INSTALL_DATAROOTDIR@
pkgdatadir=${datarootdir}/trelm
trelm=${bindir}/trelm@CMAKE_EXECUTABLE_SUFFIX@
trelm_step=${bindir}/trelm-step@CMAKE_EXECUTABLE_SUFFIX@
trelm_mk=${pkgdatadir}/trelm.mk
trelm_meson_setup=${bindir}/trelm-meson-setup

Name: trelm
Description: Keeps a C++ header inside its source file
Version: @PROJECT_VERSION@
]=])
# pkg-config gives ${pcfiledir} with a backslash before each space, which
# names no file: installed under a prefix that holds a space ("/opt/my
# tools", "C:/Program Files/trelm"), the file names that prefix itself.  A
# package keeps the form that serves any prefix.
install(CODE "set(trelm_pc [[${CMAKE_CURRENT_BINARY_DIR}/trelm.pc]])
set(trelm_pc_dir [[${trelm_pc_dir}]])")
install(CODE [[
if(CMAKE_INSTALL_PREFIX MATCHES " " AND NOT trelm_packaged)
  file(READ "${trelm_pc}" trelm_pc_text)
  string(REGEX REPLACE "^prefix=[^\n]*" "prefix=${CMAKE_INSTALL_PREFIX}" trelm_pc_text
         "${trelm_pc_text}")
  file(WRITE "${trelm_pc}.prefix/trelm.pc" "${trelm_pc_text}")
  set(trelm_pc "${trelm_pc}.prefix/trelm.pc")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${trelm_pc_dir}" TYPE FILE FILES "${trelm_pc}")
]])

# The man page and the changelog compressed as Debian wants them: gzip -9,
# without a name or date in the header, so the files are the same each build.
find_program(TRELM_GZIP gzip)
set(trelm_docs ${PROJECT_SOURCE_DIR}/doc/trelm.1 ${PROJECT_SOURCE_DIR}/doc/changelog
               ${PROJECT_SOURCE_DIR}/src/step/trelm-step.1 ${PROJECT_SOURCE_DIR}/src/adopt/trelm-adopt.1
               ${PROJECT_SOURCE_DIR}/meson/trelm-meson-setup.1)
if(TRELM_GZIP)
  set(trelm_gzipped "")
  foreach(doc IN LISTS trelm_docs)
    cmake_path(GET doc FILENAME name)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${TRELM_GZIP} -9nc ${doc} > ${out}
      DEPENDS ${doc}
      COMMENT "Compressing ${name}")
    list(APPEND trelm_gzipped ${out})
  endforeach()
  add_custom_target(trelm_docs ALL DEPENDS ${trelm_gzipped})
  set(trelm_docs ${trelm_gzipped})
endif()
list(GET trelm_docs 0 trelm_man_page)
list(GET trelm_docs 1 trelm_changelog)
list(GET trelm_docs 2 trelm_step_man_page)
list(GET trelm_docs 3 trelm_adopt_man_page)
list(GET trelm_docs 4 trelm_meson_setup_man_page)
install(FILES ${trelm_man_page} ${trelm_step_man_page} ${trelm_adopt_man_page}
              ${trelm_meson_setup_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${trelm_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian's name for the licence.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
# Meson runs trelm-meson-setup with the Python it runs on itself, and only
# Meson projects use it: trelm needs no Python of its own.
set(trelm_lintian_python [=[
# Run by Meson, with the Python that Meson runs on; trelm itself needs none.
trelm: python3-script-but-no-python3-dep * [usr/bin/trelm-meson-setup]
]=])
if(NOT TRELM_LINKED_STATIC)
  file(CONFIGURE OUTPUT lintian-overrides @ONLY CONTENT "${trelm_lintian_python}")
else()
  # Debian's checker wants programs in /usr/bin linked dynamically; the
  # reason for the exception (cmake/TrelmLink.cmake) goes with the package.  A
  # static PIE is a position-independent ELF file without a loader, which the
  # checker takes for a shared library that names no libraries.
  if(TRELM_HAVE_STATIC_PIE)
    set(trelm_lintian_tag shared-library-lacks-prerequisites)
  else()
    set(trelm_lintian_tag statically-linked-binary)
  endif()
  file(CONFIGURE OUTPUT lintian-overrides @ONLY CONTENT [=[
@trelm_lintian_python@# Fully static for its start-up cost: build tools run trelm once per source, and
# loading the shared C++ runtime would take a good part of each run (the figures
# are in doc/speed.md of trelm's sources). trelm uses no NSS, no locales and no
# dlopen. Where the compiler can, it is a static PIE, which keeps address-space
# randomisation and which lintian takes for a shared library that names none.
trelm: @trelm_lintian_tag@ [usr/bin/trelm]
trelm: @trelm_lintian_tag@ [usr/bin/trelm-step]
trelm: @trelm_lintian_tag@ [usr/bin/trelm-adopt]
]=])
endif()
# Only the .deb carries the override: `cmake --install` into a prefix, and
# the .tar.gz, leave it out.  cpack sets trelm_deb for its DEB generator
# alone, through the file named by CPACK_PROJECT_CONFIG_FILE.
install(CODE "if(trelm_deb)
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
     TYPE FILE RENAME trelm FILES \"${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides\")
endif()")
# cpack sets trelm_packaged for every package, whose files are staged in a
# folder of cpack's, not where they will be unpacked.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/trelm-cpack-options.cmake [=[
set(CPACK_CUSTOM_INSTALL_VARIABLES trelm_packaged=ON)
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_CUSTOM_INSTALL_VARIABLES trelm_deb=ON)
endif()
]=])
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/trelm-cpack-options.cmake)

# Packages only for trelm's own build, not for a project that includes it.
if(PROJECT_IS_TOP_LEVEL)
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
  else()
    set(CPACK_GENERATOR TGZ DEB)
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a C++ header inside its source file")
  set(CPACK_PACKAGE_DESCRIPTION [=[
trelm copies the lines between a line holding $HPP:Start and a line
holding $HPP:End of each source file named on its command line into the
source's header (io.cpp gives io.HPP). A header that already holds those
lines is left untouched, date included, so nothing that includes it is
rebuilt. The package holds trelm-step, which runs trelm as a step of a
build, trelm-adopt, which moves a project's headers into their sources
once, a CMake helper, trelm_add_headers(), that keeps the headers of a
project up to date, rules for GNU make, and trelm.pc for pkg-config.]=])
  set(CPACK_PACKAGE_CONTACT "the trelm authors <trelm@example.org>")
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
