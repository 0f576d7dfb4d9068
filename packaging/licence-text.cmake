# LICENSE read for the copyright files: TAVJOIN_COPYRIGHT, its holder and
# year ("2026 the Tavjoin authors"), and TAVJOIN_LICENSE_PARAGRAPHS, the text
# after its title and copyright line as the indented paragraphs of a Debian
# License field (every line one space in, an empty line as " ."). Included
# by packaging.cmake and by recipes.cmake.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
if(NOT license_text MATCHES "Copyright \\(c\\) ([^\n]*)\n")
  message(FATAL_ERROR "${PROJECT_SOURCE_DIR}/LICENSE: no line \"Copyright (c) <year> <holder>\"")
endif()
set(TAVJOIN_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" license_text "${license_text}")
string(REGEX REPLACE "\n+$" "" license_text "${license_text}")
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " TAVJOIN_LICENSE_PARAGRAPHS " ${license_text}")
