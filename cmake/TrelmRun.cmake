# The header step of trelm_add_headers: runs trelm once over a target's
# sources and touches the step's stamp.
#   cmake -DTRELM=<trelm> -DSOURCES=<file of sources, one a line>
#         -DHEADERS=<file of their headers, in the same order>
#         -DSTAMP=<stamp> [-DDEPFILE=<dependency file>] -P TrelmRun.cmake
# trelm reports a source without a complete section on standard error and
# still exits with 0; its header would then be missing or stale, so any
# report stops the build, and the stamp is only touched after a clean run.
file(STRINGS "${SOURCES}" sources)
execute_process(COMMAND "${TRELM}" ${sources}
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE reports)
string(STRIP "${reports}" reports)
if(NOT status EQUAL 0 OR NOT reports STREQUAL "")
  # What failed, in words: the sources that trelm's reports name, and which
  # of their headers are missing from a folder the build cannot write to.
  set(named "")
  set(stuck "")
  file(STRINGS "${HEADERS}" headers)
  foreach(source header IN ZIP_LISTS sources headers)
    string(FIND "${reports}" "\"${source}\"" at)
    if(at LESS 0)
      continue()
    endif()
    list(APPEND named "${source}")
    if(NOT EXISTS "${header}")
      cmake_path(GET header PARENT_PATH dir)
      file(COPY_FILE "${SOURCES}" "${dir}/.trelm-probe" RESULT read_only)
      if(read_only)
        list(APPEND stuck "${header}")
      else()
        file(REMOVE "${dir}/.trelm-probe")
      endif()
    endif()
  endforeach()
  list(LENGTH named count)
  list(JOIN named ", " names)
  if(count EQUAL 1)
    set(text "trelm reported a problem with ${names}, so its header is not up to date:")
  elseif(count GREATER 1)
    set(text "trelm reported a problem with ${names}, so their headers are not up to date:")
  elseif(NOT reports STREQUAL "")
    set(text "trelm reported a problem, so the headers of this step are not up to date:")
  elseif(status MATCHES "^[0-9]+$")
    set(text "trelm failed with exit status ${status} and no report, so the headers of this step "
             "are not up to date.")
  else()
    set(text "trelm did not finish (${status}), so the headers of this step are not up to date.")
  endif()
  if(NOT reports STREQUAL "")
    # Indented lines are the ones message() leaves unwrapped.
    string(REPLACE "\n" "\n  " reports "${reports}")
    string(APPEND text "\n  ${reports}")
  endif()
  foreach(header IN LISTS stuck)
    string(APPEND text "\n${header} is missing, and the build cannot write to its folder.  A "
                       "read-only source tree needs its headers shipped with it (as in a release "
                       "tarball); or build from a writable copy.")
  endforeach()
  message(FATAL_ERROR "${text}")
endif()
# The dependency file names the headers, so that a missing one reruns this.
if(DEPFILE)
  file(COPY_FILE "${DEPFILE}.in" "${DEPFILE}" ONLY_IF_DIFFERENT)
endif()
file(TOUCH "${STAMP}")
