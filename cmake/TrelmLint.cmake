# Formatting and static analysis of trelm's own sources: the targets format
# (rewrites them), format-check and cppcheck, and clang-tidy on the targets of
# trelm, trelm-step and trelm-adopt while they build when TRELM_TIDY is on.
# With TRELM_REQUIRE_TOOLS a missing tool stops the configure step with its
# name; without it, only its target fails.

if(TRELM_REQUIRE_TOOLS)
  set(trelm_tool_required REQUIRED)
endif()

if(TRELM_TIDY)
  find_program(CLANG_TIDY NAMES clang-tidy-14 clang-tidy REQUIRED)
  set_target_properties(trelm_extract trelm trelm_step_core trelm-step trelm-adopt PROPERTIES
    CXX_CLANG_TIDY "${CLANG_TIDY};--warnings-as-errors=*")
endif()

# A project that builds trelm with add_subdirectory may have targets of these names.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# The sample sources in examples/ and tests/integration/ stay as a user of
# trelm would write them.
file(GLOB_RECURSE TRELM_FORMAT_FILES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp
  ${PROJECT_SOURCE_DIR}/tests/unit/*.cpp ${PROJECT_SOURCE_DIR}/tests/fuzz/*.cpp
  ${PROJECT_SOURCE_DIR}/bench/*.cpp)

# Another version of clang-format lays some lines out differently.
find_program(CLANG_FORMAT NAMES clang-format-14 clang-format ${trelm_tool_required})
add_custom_target(format
  COMMAND ${CLANG_FORMAT} -i ${TRELM_FORMAT_FILES}
  COMMENT "Formatting the C++ sources"
  VERBATIM)
add_custom_target(format-check
  COMMAND ${CLANG_FORMAT} --dry-run -Werror ${TRELM_FORMAT_FILES}
  COMMENT "Checking the format of the C++ sources"
  VERBATIM)

find_program(CPPCHECK NAMES cppcheck ${trelm_tool_required})
add_custom_target(cppcheck
  COMMAND ${CPPCHECK} --quiet --enable=warning,performance,portability,style
          --error-exitcode=1 --inline-suppr -I src/extract src
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Running cppcheck over src/"
  VERBATIM)
