# How the trelm, trelm-step and trelm-adopt programs are linked and hardened on ELF systems (Linux, the
# BSDs); Windows builds link statically through their toolchain file.
#
# Build tools run trelm once per source, so its start-up is most of what it
# costs: loading and relocating the shared C++ runtime takes about 1.4 ms a
# process, a fully static trelm starts in about 0.9 ms.  trelm needs nothing
# that a static program cannot have: no NSS lookups, no locales, no dlopen.
# TRELM_STATIC (declared in CMakeLists.txt) chooses; OFF gives the plain
# dynamic build that distributions prefer.  A static trelm is a static PIE
# where the toolchain can make one, so it keeps address-space randomisation.
#
# Hardening, as Debian's tools check it: _FORTIFY_SOURCE=2 in optimised
# builds, read-only relocations bound at start-up (relro, now), and PIE.
# The sanitizer builds get neither: their runtimes cannot be linked
# statically, and fortified calls would slip past their checks.
if(WIN32 OR APPLE)
  return()
endif()

include(CheckCXXSourceCompiles)
set(TRELM_LINKED_STATIC OFF)

if("${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize")
  if(TRELM_STATIC)
    message(STATUS "trelm is linked dynamically: sanitizer runtimes cannot be linked statically")
  endif()
  return()
endif()

set(trelm_link_options -Wl,-z,relro,-z,now)
if(TRELM_STATIC)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("#include <cstdio>\nint main() { std::puts(\"\"); }" TRELM_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  set(TRELM_LINKED_STATIC ON)
  if(TRELM_HAVE_STATIC_PIE)
    list(APPEND trelm_link_options -static-pie)
  else()
    list(APPEND trelm_link_options -static)
  endif()
else()
  list(APPEND trelm_link_options -pie)
endif()

# trelm-step is linked as trelm is: it starts once for every header step.
# trelm-adopt runs once a project, but is installed beside them, and is
# hardened and linked as they are, so that the package holds one kind of program.
foreach(t trelm_extract trelm trelm_step_core trelm-step trelm-adopt)
  target_compile_options(${t} PRIVATE -fPIE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
endforeach()
foreach(t trelm trelm-step trelm-adopt)
  target_link_options(${t} PRIVATE ${trelm_link_options})
endforeach()
