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
# sources to one step per <target>, the target trelm_headers_<target>.  At
# the end of the top-level directory the steps are made, the target
# trelm_headers is made to depend on all of them, and every executable and
# library of the project on trelm_headers alone, so that the build graph
# grows with the project and not with its targets times its steps.  Targets
# that trelm itself is built from (with add_subdirectory) are left out.
#
# With trelm installed (find_package), the configure run writes the headers
# too, through the same trelm-step command, so that an editor or clangd that
# opens a source before the first build finds them, once for each step's
# sources; a section trelm cannot use leaves configure alone, and the build
# reports it.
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
  get_property(known GLOBAL PROPERTY "TRELM_STEP ${step}" SET)
  if(NOT known)
    get_property(done GLOBAL PROPERTY TRELM_STEPS_DONE)
    if(done)
      message(FATAL_ERROR "trelm_add_headers(${target}): called after the end of the top-level "
                          "CMakeLists.txt, when the header steps are already made")
    endif()
    set_property(GLOBAL APPEND PROPERTY TRELM_HEADER_STEPS ${step})
    # The step's target and the build folder of the directory that declares
    # it, and how its command names trelm-step and trelm.  An imported trelm
    # is seen only in the directory that found it and below, and the step is
    # made in the top-level directory: it is named by its files.
    get_property(imported TARGET trelm::trelm-step PROPERTY IMPORTED)
    if(imported)
      set(imported TRUE)
      get_target_property(trelm_step trelm::trelm-step LOCATION)
      get_target_property(trelm ${tool} LOCATION)
      set(run "${trelm_step}" "${trelm}" "${trelm_step}" "${trelm}")
      get_property(now GLOBAL PROPERTY TRELM_NOW SET)
      if(NOT now AND trelm AND trelm_step)
        set_property(GLOBAL PROPERTY TRELM_NOW "${trelm_step}" "${trelm}")
      endif()
    else()
      set(imported FALSE)
      set(run trelm::trelm-step "$<TARGET_FILE:${tool}>" trelm::trelm-step ${tool})
    endif()
    set_property(GLOBAL PROPERTY "TRELM_STEP ${step}" "${target}" "${CMAKE_CURRENT_BINARY_DIR}"
                 ${imported} ${run})
  endif()
  if("${ARGN}" MATCHES "[\r\n]")
    foreach(source IN LISTS ARGN)
      if(source MATCHES "[\r\n]")
        message(FATAL_ERROR "trelm_add_headers(${target}): the source name \"${source}\" holds a "
                            "line end, which no dependency file can name: rename the file")
      endif()
    endforeach()
  endif()
  # Names that are plainly relative, with no . or .. to take out, are only
  # prefixed: a project of 10,000 sources asks for nothing slower.
  string(FIND "${ARGN}" "\\" backslash)
  if(backslash GREATER_EQUAL 0 OR "${ARGN}" MATCHES "(^|;)(/|[A-Za-z]:|[.])|/[.]|//|;;|^$|;$")
    set(sources "")
    foreach(source IN LISTS ARGN)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
      list(APPEND sources "${source}")
    endforeach()
  else()
    set(sources ${ARGN})
    list(TRANSFORM sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  endif()
  set_property(GLOBAL APPEND PROPERTY "TRELM_SECTIONS ${step}" "${sources}")
  get_property(ordered GLOBAL PROPERTY TRELM_ORDER_DEFERRED)
  if(NOT ordered)
    set_property(GLOBAL PROPERTY TRELM_ORDER_DEFERRED TRUE)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _trelm_add_steps)")
  endif()
endfunction()

# Runs at the end of the top-level directory, once every section of the
# project is known: the steps, the target trelm_headers that stands for all
# of them, the order of the targets that compile, and the headers now.  The
# steps are made here, in the top-level directory, so that the folders'
# permissions are read all at once.  Each step costs a few commands, and
# list operations over its sources, not a command for each source.
function(_trelm_add_steps)
  set_property(GLOBAL PROPERTY TRELM_STEPS_DONE TRUE)
  get_property(steps GLOBAL PROPERTY TRELM_HEADER_STEPS)
  set(folders "")
  foreach(step IN LISTS steps)
    get_property(sources_${step} GLOBAL PROPERTY "TRELM_SECTIONS ${step}")
    list(REMOVE_DUPLICATES sources_${step})
    # trelm's own rule: from the last dot of the file name on, or appended
    # when the name has no dot (cmake_path would keep a leading dot).
    set(headers_${step} ${sources_${step}})
    list(TRANSFORM headers_${step} REPLACE "\\.[^./]*$" "")
    list(TRANSFORM headers_${step} APPEND ".HPP")
    list(TRANSFORM headers_${step} REPLACE "/[^/]*$" "/" OUTPUT_VARIABLE dirs)
    list(REMOVE_DUPLICATES dirs)
    list(APPEND folders ${dirs})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  _trelm_read_only("${folders}" read_only)

  # A header that is not a byproduct is named in the dependency file, so that
  # the step reruns when it is missing; make needs that for all of them.
  # Ninja reads it too, but must not be told that a byproduct of the step is
  # also its input.
  set(makefiles FALSE)
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(makefiles TRUE)
  endif()
  # The dependency file names the stamp by its full path, which Ninja matches
  # only when CMake rewrites the file for it (policy CMP0116, NEW from 3.20).
  # The calling project's policies may be older: the steps set their own.  A
  # custom command keeps the policy it was made with.
  cmake_policy(PUSH)
  cmake_policy(SET CMP0116 NEW)
  set(made_list "")
  set(tool_targets "")
  foreach(step IN LISTS steps)
    get_property(where GLOBAL PROPERTY "TRELM_STEP ${step}")
    list(GET where 0 target)
    list(GET where 1 binary_dir)
    list(GET where 2 imported)
    list(GET where 3 runner)
    list(GET where 4 trelm)
    list(SUBLIST where 5 2 tools)
    # trelm writes its scratch file "KWEBO.$$$" in the folder it runs in.
    set(work_dir "${binary_dir}/trelm_headers")
    file(MAKE_DIRECTORY "${work_dir}")
    set(owned ${headers_${step}})
    set(depended "")
    if(read_only)
      set(owned "")
      foreach(header IN LISTS headers_${step})
        string(REGEX REPLACE "/[^/]*$" "/" dir "${header}")
        if(dir IN_LIST read_only)
          list(APPEND depended "${header}")
        else()
          list(APPEND owned "${header}")
        endif()
      endforeach()
    endif()
    if(makefiles)
      set(depended ${owned} ${depended})
    endif()
    set(depfile_arguments "")
    set(depfile_option "")
    if(depended)
      set(depfile_arguments ${depended})
      list(TRANSFORM depfile_arguments PREPEND "--watch;")
      set(depfile_arguments --depfile "${work_dir}/${target}.d" ${depfile_arguments})
      set(depfile_option DEPFILE "${work_dir}/${target}.d")
    endif()
    # The command names a file of the step's arguments, not each source: a
    # command line of any length of sources stays within the system's
    # limits, and build.ninja names each source once, as an input.  The
    # file is written only when its text changes, so that a re-configure
    # runs nothing, and a source added or taken out runs the step again.
    set(arguments --private "${work_dir}" --stamp "${work_dir}/${target}.stamp"
                  ${depfile_arguments} -- ${sources_${step}})
    _trelm_write_lines("${work_dir}/${target}.args" "${arguments}")
    add_custom_command(OUTPUT "${work_dir}/${target}.stamp"
      COMMAND "${runner}" --trelm "${trelm}" --args-from "${work_dir}/${target}.args"
      DEPENDS "${work_dir}/${target}.args" ${sources_${step}} ${tools}
      BYPRODUCTS ${owned}
      ${depfile_option}
      WORKING_DIRECTORY "${binary_dir}"
      COMMENT "trelm: the headers of ${target}"
      VERBATIM)
    add_custom_target(${step} DEPENDS "${work_dir}/${target}.stamp")
    if(imported)
      string(MD5 made_for "${sources_${step}}")
      list(APPEND made_list "${step}" "${work_dir}/${target}.made" "${made_for}")
    endif()
    list(APPEND tool_targets ${tools})
  endforeach()
  cmake_policy(POP)

  if(TARGET trelm_headers)
    message(FATAL_ERROR "trelm_add_headers: the project has a target trelm_headers of its own, "
                        "the name of the target that makes every header: rename it")
  endif()
  add_custom_target(trelm_headers)
  add_dependencies(trelm_headers ${steps})
  _trelm_order_targets("${tool_targets}")
  _trelm_headers_now("${made_list}")
endfunction()

# Writes the items of the list to file, one a line, each ended by a line
# feed, on Windows too; a file that holds that text already is left alone,
# date included.  file(WRITE) would end lines with CR LF there.  The items
# are put in as they are, whatever @, $ or # they hold.  Reading the file
# first is the quicker way when nothing changed, as on most configures.
function(_trelm_write_lines file items)
  list(JOIN items "\n" text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL "${text}\n")
      return()
    endif()
  endif()
  cmake_policy(PUSH)
  cmake_policy(SET CMP0053 NEW)
  file(CONFIGURE OUTPUT "${file}" CONTENT "@text@" @ONLY NEWLINE_STYLE UNIX)
  cmake_policy(POP)
endfunction()

# The folders of the list (each ending in /) that the build may not write
# to, as their permissions say; nothing is written there to find out.
# Before CMake 3.29 only a process can tell: one shell asks for all of them.
function(_trelm_read_only folders out)
  set(found "")
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    foreach(dir IN LISTS folders)
      if(NOT IS_WRITABLE "${dir}")
        list(APPEND found "${dir}")
      endif()
    endforeach()
  elseif(CMAKE_HOST_UNIX AND folders)
    _trelm_pieces("${folders}" 1 pieces)
    foreach(i RANGE 1 ${pieces})
      execute_process(COMMAND sh -c [[for d do test -w "$d" || printf '%s\n' "$d"; done]] sh
                              ${_trelm_piece_${i}}
                      OUTPUT_VARIABLE lines RESULT_VARIABLE failed)
      if(failed)
        list(APPEND found ${_trelm_piece_${i}})
      elseif(lines)
        string(REGEX REPLACE "\n$" "" lines "${lines}")
        string(REPLACE "\n" ";" lines "${lines}")
        list(APPEND found ${lines})
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Cuts a list of file names into pieces that one command line can pass:
# sets <out> to their count and _trelm_piece_1 ... in the caller.  The
# pieces hold as many names each, about 50,000 bytes of them (15,000 on
# Windows), far below the limits of a command line (2 MiB on Linux, 32,767
# characters on Windows), so that uneven names stay below them too; and at
# least <least> pieces where there are 250 names for each.
function(_trelm_pieces names least out)
  if(CMAKE_HOST_WIN32)
    set(size 15000)
  else()
    set(size 50000)
  endif()
  string(LENGTH "${names}" bytes)
  list(LENGTH names count)
  math(EXPR pieces "(${bytes} + ${size} - 1) / ${size}")
  math(EXPR most "${count} / 250")
  if(least GREATER most)
    set(least ${most})
  endif()
  if(pieces LESS least)
    set(pieces ${least})
  endif()
  if(pieces LESS 1)
    set(pieces 1)
  endif()
  math(EXPR each "(${count} + ${pieces} - 1) / ${pieces}")
  set(n 0)
  set(i 0)
  while(i LESS count)
    math(EXPR n "${n} + 1")
    list(SUBLIST names ${i} ${each} piece)
    set(_trelm_piece_${n} "${piece}" PARENT_SCOPE)
    math(EXPR i "${i} + ${each}")
  endwhile()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# Writes the headers now, at configure time, with the command the build runs
# but for the stamp, so that an editor that opens a source before the first
# build finds them; the build keeps them current from then on.  A step's
# headers are made once, not again on each configure: a file beside its
# stamp keeps the sum of the sources they were made for, and one file in
# the top-level build folder those of all steps.  The steps' sources go to as few runs as command
# lines allow.  Only an installed trelm can run now, not one this project
# builds.  A section trelm cannot use fails nothing here: the build reports
# it.  steps: for each step with an installed trelm, its name, its file
# and the MD5 sum of its sources.
function(_trelm_headers_now steps)
  get_property(now GLOBAL PROPERTY TRELM_NOW)
  if(NOT steps OR NOT now)
    return()
  endif()
  list(GET now 0 trelm_step)
  list(GET now 1 trelm)
  set(private "${CMAKE_BINARY_DIR}/trelm_headers")
  set(all_made "${private}/made")
  if(EXISTS "${all_made}")
    file(READ "${all_made}" made_for)
    if("${made_for}" STREQUAL "${steps}")
      return()
    endif()
  endif()
  # Each step: whether its headers were made for the sources it has now.
  set(todo "")
  set(todo_sources "")
  list(LENGTH steps count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET steps ${i} ${j} ${k} this)
    list(GET this 0 step)
    list(GET this 1 made)
    list(GET this 2 sum)
    set(made_for "")
    if(EXISTS "${made}")
      file(READ "${made}" made_for)
    endif()
    if(NOT "${made_for}" STREQUAL "${sum}")
      get_property(sources GLOBAL PROPERTY "TRELM_SECTIONS ${step}")
      list(REMOVE_DUPLICATES sources)
      list(APPEND todo ${step})
      list(APPEND todo_sources ${sources})
      set("file_${step}" "${made}")
      set("sum_${step}" "${sum}")
      set("sources_${step}" "${sources}")
    endif()
  endforeach()
  if(todo)
    file(MAKE_DIRECTORY "${private}")
    # The pieces run side by side, a private folder each, as many at once as
    # the machine has processors.
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    if(NOT cores GREATER 0)
      set(cores 1)
    endif()
    _trelm_pieces("${todo_sources}" ${cores} pieces)
    set(failed_any FALSE)
    set(i 1)
    while(i LESS_EQUAL pieces)
      set(runs "")
      set(k 0)
      while(k LESS cores AND i LESS_EQUAL pieces)
        list(APPEND runs COMMAND "${trelm_step}" --trelm "${trelm}" --private "${private}/${k}"
                         -- ${_trelm_piece_${i}})
        math(EXPR i "${i} + 1")
        math(EXPR k "${k} + 1")
      endwhile()
      # Commands of one execute_process run at once, each one's output piped
      # to the next, which trelm-step neither writes nor reads.
      execute_process(${runs} WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
                      RESULTS_VARIABLE results OUTPUT_QUIET ERROR_QUIET)
      foreach(result IN LISTS results)
        if(NOT result STREQUAL "0")
          set(failed_any TRUE)
        endif()
      endforeach()
    endwhile()
    foreach(step IN LISTS todo)
      if(failed_any)
        # Which steps failed: each again on its own, in the rare case of a
        # section trelm cannot use.
        execute_process(COMMAND "${trelm_step}" --trelm "${trelm}" --private "${private}"
                                -- ${sources_${step}}
                        WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
                        RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
        if(failed)
          message(STATUS "trelm: not every header of ${step} could be made now; the build says why")
          continue()
        endif()
      endif()
      file(WRITE "${file_${step}}" "${sum_${step}}")
    endforeach()
    if(failed_any)
      return()
    endif()
  endif()
  file(WRITE "${all_made}" "${steps}")
endfunction()

# The names of tools and of the targets they are built from.
function(_trelm_tool_targets tools out)
  set(found "")
  set(todo ${tools})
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

# Every target that compiles waits for trelm_headers, and through it for
# every header step: one dependency each, so that the build graph grows with
# the project, not with the number of targets times the number of steps.
function(_trelm_order_targets tools)
  _trelm_tool_targets("${tools}" tool_targets)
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
        add_dependencies(${t} trelm_headers)
      endif()
    endforeach()
  endwhile()
endfunction()
