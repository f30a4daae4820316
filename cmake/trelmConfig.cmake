# find_package(trelm) loads the imported executable trelm::trelm and the
# trelm_add_headers() command.
if(CMAKE_VERSION VERSION_LESS 3.21)
  set(trelm_FOUND FALSE)
  set(trelm_NOT_FOUND_MESSAGE "trelm_add_headers() needs CMake 3.21 or newer")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/trelmTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/TrelmAddHeaders.cmake")
