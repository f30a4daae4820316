# trelm_add_headers(<target> <source>...)
#
# Keeps the header of each <source> up to date: the file beside the source
# that trelm writes from the source's $HPP:Start ... $HPP:End section, the
# source's name with the extension of its file name replaced by .HPP (or
# .HPP appended).
#
# A header is ready before any target of the project compiles, whatever is
# built (one target alone, the whole project, in parallel), not only before
# <target>: a header is often included by an object library, a test or a
# tool beside the library that holds its section.  Each call adds the
# sources to one step per <target>, the target trelm_headers_<target>, and at
# the end of the configure run every executable and library of the project
# is made to depend on every such step.  Targets that trelm itself is built
# from (with add_subdirectory) are left out.
#
# With trelm installed (find_package), the configure run writes the headers
# too, through the same trelm-step command, so that an editor or clangd that
# opens a source before the first build finds them; a section trelm cannot
# use leaves configure alone, and the build reports it.
#
# The step runs trelm-step, which runs trelm over the sources and fails on
# any report of trelm, naming the source as this file names it (its full
# path) and the line that needs the user, as a compiler does.
#
# trelm leaves a header alone, date included, when its bytes would not
# change, so the header's date cannot tell the build tool whether trelm has
# seen the latest source.  A stamp file in the build tree does: the step runs
# trelm over all the target's sections when one of them is newer than the
# stamp, or when a header is missing.  Under Ninja the headers are byproducts
# of the step, so Ninja looks at their dates again after trelm ran and
# recompiles what includes a header only when its bytes changed; the
# Makefile generators finish the step before any target that depends on it
# starts, so its compiles see the headers' true dates.  A missing header is
# seen by Ninja as a missing byproduct and by make through the step's
# dependency file, which names the headers.
#
# The clean target removes the headers that the build owns, as byproducts:
# those of a source directory that was writable when the project was
# configured (as its permissions say: nothing is written there to find
# out).  A source directory that was read-only keeps its headers on clean;
# trelm still checks them on every change of a source, and a stale one stops
# the build with trelm's report.  Reconfigure after making a source tree
# read-only or writable.
#
# Any name a file may have works, but for a line end, which no dependency
# file can hold: trelm_add_headers stops with the name.
#
# It uses the imported trelm::trelm and trelm::trelm-step of
# find_package(trelm), or the targets trelm and trelm-step when trelm is built
# in the same project.
include_guard(GLOBAL)

function(trelm_add_headers target)
  if(TARGET trelm::trelm AND TARGET trelm::trelm-step)
    set(tool trelm::trelm)
  else()
    message(FATAL_ERROR "trelm_add_headers: no trelm::trelm and trelm::trelm-step targets; call "
                        "find_package(trelm) first")
  endif()
  set(step trelm_headers_${target})
  if(NOT TARGET ${step})
    add_custom_target(${step})
    set_property(GLOBAL APPEND PROPERTY TRELM_HEADER_STEPS ${step})
    # A deferred call expands its arguments when it runs: EVAL fixes them now.
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL _trelm_add_step [[${step}]] [[${target}]] [[${tool}]])")
  else()
    get_property(done TARGET ${step} PROPERTY TRELM_STEP_DONE)
    if(done)
      message(FATAL_ERROR "trelm_add_headers(${target}): its headers are already set up in "
                          "another directory; call it for ${target} in one directory only")
    endif()
  endif()
  foreach(source IN LISTS ARGN)
    if(source MATCHES "[\r\n]")
      message(FATAL_ERROR "trelm_add_headers(${target}): the source name \"${source}\" holds a "
                          "line end, which no dependency file can name: rename the file")
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    set_property(TARGET ${step} APPEND PROPERTY TRELM_SECTIONS "${source}")
  endforeach()
  get_property(ordered GLOBAL PROPERTY TRELM_ORDER_DEFERRED)
  if(NOT ordered)
    set_property(GLOBAL PROPERTY TRELM_ORDER_DEFERRED TRUE)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _trelm_order_targets [[${tool}]])")
  endif()
endfunction()

# trelm's own rule: from the last dot of the file name on, or appended when
# the name has no dot (cmake_path would keep a leading dot).
function(_trelm_header_of source out)
  cmake_path(GET source FILENAME name)
  cmake_path(GET source PARENT_PATH dir)
  string(FIND "${name}" "." dot REVERSE)
  if(dot GREATER_EQUAL 0)
    string(SUBSTRING "${name}" 0 ${dot} name)
  endif()
  set(${out} "${dir}/${name}.HPP" PARENT_SCOPE)
endfunction()

# Whether the build may write in dir, as its permissions say; nothing is
# written there to find out.  Asked once per folder and configure run.
function(_trelm_writable dir out)
  get_property(known GLOBAL PROPERTY "TRELM_WRITABLE ${dir}" SET)
  if(NOT known)
    set(writable TRUE)
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
      if(NOT IS_WRITABLE "${dir}")
        set(writable FALSE)
      endif()
    elseif(CMAKE_HOST_UNIX)
      execute_process(COMMAND test -w "${dir}" RESULT_VARIABLE failed)
      if(failed)
        set(writable FALSE)
      endif()
    endif()
    set_property(GLOBAL PROPERTY "TRELM_WRITABLE ${dir}" ${writable})
  endif()
  get_property(writable GLOBAL PROPERTY "TRELM_WRITABLE ${dir}")
  set(${out} ${writable} PARENT_SCOPE)
endfunction()

# Runs at the end of the directory that called trelm_add_headers for target,
# once all of its sources are known: one custom command over all of them.
function(_trelm_add_step step target tool)
  set_property(TARGET ${step} PROPERTY TRELM_STEP_DONE TRUE)
  get_property(sources TARGET ${step} PROPERTY TRELM_SECTIONS)
  list(REMOVE_DUPLICATES sources)
  # trelm writes its scratch file "KWEBO.$$$" in the folder it runs in.
  set(work_dir "${CMAKE_CURRENT_BINARY_DIR}/trelm_headers")
  set(stamp "${work_dir}/${target}.stamp")
  set(depfile "${work_dir}/${target}.d")
  file(MAKE_DIRECTORY "${work_dir}")

  set(owned "")
  set(depended "")
  foreach(source IN LISTS sources)
    _trelm_header_of("${source}" header)
    cmake_path(GET header PARENT_PATH dir)
    _trelm_writable("${dir}" writable)
    if(writable)
      list(APPEND owned "${header}")
    else()
      list(APPEND depended "${header}")
    endif()
  endforeach()
  # A header that is not a byproduct is named in the dependency file, so that
  # the step reruns when it is missing; make needs that for all of them.
  # Ninja reads it too, but must not be told that a byproduct of the step is
  # also its input.
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(depended ${owned} ${depended})
  endif()
  set(depfile_arguments "")
  set(depfile_option "")
  if(depended)
    set(depfile_arguments --depfile "${depfile}")
    foreach(header IN LISTS depended)
      list(APPEND depfile_arguments --watch "${header}")
    endforeach()
    set(depfile_option DEPFILE "${depfile}")
  endif()
  # The dependency file names the stamp by its full path, which Ninja matches
  # only when CMake rewrites the file for it (policy CMP0116, NEW from 3.20).
  # The calling project's policies may be older: the step sets its own.  A
  # custom command keeps the policy it was made with.
  cmake_policy(PUSH)
  cmake_policy(SET CMP0116 NEW)
  add_custom_command(OUTPUT "${stamp}"
    COMMAND trelm::trelm-step --trelm "$<TARGET_FILE:${tool}>" --private "${work_dir}"
            --stamp "${stamp}" ${depfile_arguments} -- ${sources}
    DEPENDS ${sources} ${tool} trelm::trelm-step
    BYPRODUCTS ${owned}
    ${depfile_option}
    COMMENT "trelm: the headers of ${target}"
    VERBATIM)
  cmake_policy(POP)
  target_sources(${step} PRIVATE "${stamp}")
  _trelm_headers_now(${step} ${tool} "${work_dir}" "${sources}")
endfunction()

# Writes the headers of one step now, at configure time, with the command the
# build runs but for the stamp, so that an editor that opens a source before
# the first build finds them; the build keeps them current from then on.
# Only an installed trelm can run now, not one this project builds.  A
# section trelm cannot use fails nothing here: the build reports it.
function(_trelm_headers_now step tool work_dir sources)
  foreach(t IN ITEMS ${tool} trelm::trelm-step)
    get_property(imported TARGET ${t} PROPERTY IMPORTED)
    if(NOT imported)
      return()
    endif()
  endforeach()
  get_target_property(trelm ${tool} LOCATION)
  get_target_property(trelm_step trelm::trelm-step LOCATION)
  if(NOT trelm OR NOT trelm_step)
    return()
  endif()
  execute_process(COMMAND "${trelm_step}" --trelm "${trelm}" --private "${work_dir}" -- ${sources}
                  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    message(STATUS "trelm: not every header of ${step} could be made now; the build says why")
  endif()
endfunction()

# The names of tool and of the targets it is built from.
function(_trelm_tool_targets tool out)
  set(found "")
  set(todo ${tool})
  list(REMOVE_DUPLICATES todo)
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST found)
      continue()
    endif()
    get_property(aliased TARGET ${t} PROPERTY ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
      continue()
    endif()
    list(APPEND found ${t})
    get_property(imported TARGET ${t} PROPERTY IMPORTED)
    if(NOT imported)
      get_property(links TARGET ${t} PROPERTY LINK_LIBRARIES)
      get_property(added TARGET ${t} PROPERTY MANUALLY_ADDED_DEPENDENCIES)
      list(APPEND todo ${links} ${added})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Runs at the end of the top-level directory: every target that compiles
# waits for every header step.
function(_trelm_order_targets tool)
  get_property(steps GLOBAL PROPERTY TRELM_HEADER_STEPS)
  _trelm_tool_targets("${tool};trelm::trelm-step" tool_targets)
  set(dirs "${CMAKE_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_property(type TARGET ${t} PROPERTY TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
         AND NOT t IN_LIST tool_targets)
        add_dependencies(${t} ${steps})
      endif()
    endforeach()
  endwhile()
endfunction()
