# The header step of trelm_add_headers: runs trelm once over a target's
# sources and touches the step's stamp.
#   cmake -DTRELM=<trelm> -DSOURCES=<file of sources, one a line>
#         -DSTAMP=<stamp> [-DDEPFILE=<dependency file>] -P TrelmRun.cmake
# trelm reports a source without a complete section on standard error and
# still exits with 0; its header would then be missing or stale, so any
# report stops the build, and the stamp is only touched after a clean run.
file(STRINGS "${SOURCES}" sources)
execute_process(COMMAND "${TRELM}" ${sources}
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE reports)
string(STRIP "${reports}" reports)
if(NOT status EQUAL 0 OR NOT reports STREQUAL "")
  # Indented lines are the ones message() leaves unwrapped.
  string(REPLACE "\n" "\n " reports " ${reports}")
  message(FATAL_ERROR "trelm: exit status ${status}\n${reports}")
endif()
# The dependency file names the headers, so that a missing one reruns this.
if(DEPFILE)
  file(COPY_FILE "${DEPFILE}.in" "${DEPFILE}" ONLY_IF_DIFFERENT)
endif()
file(TOUCH "${STAMP}")
