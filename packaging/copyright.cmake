# Writes the package's copyright file, in Debian's machine-readable format,
# from its template and the licence text in LICENSE.
#   cmake -Dtemplate=packaging/copyright.in -Dlicense=LICENSE -Doutput=... -P copyright.cmake
# The template names what the licence covers; code of others bundled one day
# gets a Files paragraph there with its own licence.

foreach(variable template license output)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "copyright.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ "${license}" text)
string(REPLACE "\r\n" "\n" text "${text}")
if(NOT text MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "${license} does not read \"MIT License\", a blank line, \"Copyright (c) ...\", "
    "a blank line and the licence text")
endif()
set(JETDB_COPYRIGHT "${CMAKE_MATCH_1}")
# A field's continuation lines begin with a space; an empty one is " .".
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" body "${CMAKE_MATCH_2}")
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" body "${body}")
string(REPLACE "\n" "\n " JETDB_LICENSE_TEXT " ${body}")

file(READ "${template}" content)
string(CONFIGURE "${content}" content @ONLY)
file(WRITE "${output}" "${content}")
