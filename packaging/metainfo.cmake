# Writes the AppStream metainfo file from its template.
#   template        resources/jetdb.metainfo.xml.in
#   output          the file to write
#   app_id          the component id
#   screenshot      the PNG the screenshot URL serves (its size goes into the file)
#   screenshot_url  where that PNG is published, https; empty leaves the screenshot out,
#                   since AppStream takes no local file and no invented address
# Used by packaging/CMakeLists.txt at configure time and runnable on its own:
#   cmake -Dtemplate=... -Doutput=... -Dapp_id=... -Dscreenshot=... [-Dscreenshot_url=...] -P metainfo.cmake

foreach(variable template output app_id screenshot)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "metainfo.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ "${template}" content)
if("${screenshot_url}" STREQUAL "")
  string(REGEX REPLACE "\n *<screenshots>.*</screenshots>" "" content "${content}")
elseif(NOT "${screenshot_url}" MATCHES "^https://[^ <>&\"']+$")
  message(FATAL_ERROR "The screenshot URL must be an https URL without spaces, quotes, < > or &: "
    "${screenshot_url}")
else()
  # A PNG's width and height are the two big-endian words after its
  # signature and the IHDR chunk's length and type.
  file(READ "${screenshot}" header LIMIT 24 HEX)
  if(NOT header MATCHES "^89504e470d0a1a0a0000000d49484452")
    message(FATAL_ERROR "${screenshot} is not a PNG image")
  endif()
  string(SUBSTRING "${header}" 32 8 width)
  string(SUBSTRING "${header}" 40 8 height)
  math(EXPR JETDB_SCREENSHOT_WIDTH "0x${width}")
  math(EXPR JETDB_SCREENSHOT_HEIGHT "0x${height}")
  set(JETDB_SCREENSHOT_URL "${screenshot_url}")
endif()
set(JETDB_APP_ID "${app_id}")
string(CONFIGURE "${content}" content @ONLY)
file(WRITE "${output}" "${content}")
