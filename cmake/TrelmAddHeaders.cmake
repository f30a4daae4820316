# trelm_add_headers(<target> <source>...)
#
# Brings the header of each <source> up to date before any source of
# <target> compiles.  The header is the file beside the source that trelm
# writes from the source's $HPP:Start ... $HPP:End section: the source's name
# with the extension of its file name replaced by .HPP (or .HPP appended).
#
# trelm leaves a header alone, date included, when its bytes would not
# change, so the header's date cannot tell the build tool whether trelm has
# seen the latest source.  A stamp file in the build tree does: trelm runs
# only when the source is newer than its stamp.  The header is declared a
# byproduct of the stamp, so Ninja looks at its date again after trelm ran
# and recompiles what includes it only when its bytes changed; the Makefile
# generators run the stamp rules before the target's own build step, which
# then sees the header's true date.
#
# Call it in the directory that creates <target>.  It uses the imported
# trelm::trelm of find_package(trelm), or the trelm target when trelm is
# built in the same project.  The clean target removes the headers too.
include_guard(GLOBAL)

function(trelm_add_headers target)
  if(TARGET trelm::trelm)
    set(tool trelm::trelm)
  elseif(TARGET trelm)
    set(tool trelm)
  else()
    message(FATAL_ERROR "trelm_add_headers: no trelm::trelm or trelm target; call find_package(trelm) first")
  endif()
  set(run_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TrelmRun.cmake")
  # trelm writes its scratch file "KWEBO.$$$" in the current directory.
  set(work_dir "${CMAKE_CURRENT_BINARY_DIR}/trelm_headers")
  file(MAKE_DIRECTORY "${work_dir}")
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    cmake_path(GET source FILENAME name)
    cmake_path(GET source PARENT_PATH dir)
    # trelm's own rule: from the last dot of the file name on, or appended
    # when the name has no dot (cmake_path would keep a leading dot).
    string(FIND "${name}" "." dot REVERSE)
    if(dot GREATER_EQUAL 0)
      string(SUBSTRING "${name}" 0 ${dot} name)
    endif()
    set(header "${dir}/${name}.HPP")
    string(SHA1 hash "${source}")
    string(SUBSTRING "${hash}" 0 12 hash)
    cmake_path(GET source FILENAME stamp)
    set(stamp "${work_dir}/${stamp}-${hash}.stamp")
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE shown)
    add_custom_command(OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" "-DTRELM=$<TARGET_FILE:${tool}>" "-DSOURCE=${source}"
              "-DSTAMP=${stamp}" -P "${run_script}"
      DEPENDS "${source}" ${tool} "${run_script}"
      BYPRODUCTS "${header}"
      WORKING_DIRECTORY "${work_dir}"
      COMMENT "trelm ${shown}"
      VERBATIM)
    target_sources(${target} PRIVATE "${stamp}")
  endforeach()
endfunction()
