# Writes QORVersionData.h with the version number and `git describe`. Run at
# every build (cmake -P), it rewrites the file only when its text changes, so
# that nothing is recompiled for an unchanged checkout.
#   -DNUMBER=  -DSOURCE_DIR=  -DOUTPUT=
set(describe "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
    OUTPUT_VARIABLE describe
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE failed)
  if(failed)
    set(describe "")
  endif()
endif()
set(text "// Made by version/QORVersionData.cmake at build time; not in git.
#pragma once
#define QOR_VERSION_NUMBER \"${NUMBER}\"
#define QOR_VERSION_DESCRIBE \"${describe}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
