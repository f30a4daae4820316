# Runs trelm on one source for trelm_add_headers and touches its stamp:
#   cmake -DTRELM=<trelm> -DSOURCE=<source> -DSTAMP=<stamp> -P TrelmRun.cmake
# trelm reports a source without a complete section on standard error and
# still exits with 0; its header would then be missing or stale, so any
# report stops the build, and the stamp is only touched after a clean run.
execute_process(COMMAND "${TRELM}" "${SOURCE}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE reports)
string(STRIP "${reports}" reports)
if(NOT status EQUAL 0 OR NOT reports STREQUAL "")
  # Indented lines are the ones message() leaves unwrapped.
  string(REPLACE "\n" "\n " reports " ${reports}")
  message(FATAL_ERROR "trelm ${SOURCE}: exit status ${status}\n${reports}")
endif()
file(TOUCH "${STAMP}")
