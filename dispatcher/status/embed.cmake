# Turns the status page into a C++ array at build time:
#   cmake -DINPUT=status.html -DOUTPUT=QORMsgStatusPageData.cpp -P embed.cmake
# Written only when it changes, so that an unchanged page rebuilds nothing.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${bytes}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" array "${array}")
set(text "// Made from dispatcher/status/status.html by embed.cmake; do not edit.
#include <cstddef>
extern const unsigned char kQORMsgStatusHtml[] = {
${array}0x00};
extern const std::size_t kQORMsgStatusHtmlSize = ${size};
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
