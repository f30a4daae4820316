# find_package(trelm) loads the imported executable trelm::trelm and the
# trelm_add_headers() command.
include("${CMAKE_CURRENT_LIST_DIR}/trelmTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/TrelmAddHeaders.cmake")
