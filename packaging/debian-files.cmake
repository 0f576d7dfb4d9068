# The files a Debian package needs beside the binary, in ${package_files}:
# copyright in Debian's machine-readable format, with the text of LICENSE;
# changelog.gz, CHANGELOG.md in Debian's changelog format; and the man page
# gzipped, with a tavjoin.1.gz link for the lowercase command. gzip -n
# records no name and no time, so the same text gives the same bytes.

# LICENSE after its title and copyright line, as the indented paragraphs of
# a License field: every line one space in, an empty line as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" license_text "${license_text}")
string(REGEX REPLACE "\n+$" "" license_text "${license_text}")
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " TAVJOIN_LICENSE_PARAGRAPHS " ${license_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${package_files}/copyright @ONLY)

# CHANGELOG.md in Debian's format: each heading `## <version> (<date>)` an
# entry, each item `- ` a `  * ` line, its continuation lines indented to
# match, and the maintainer and date (at midnight UTC) as its trailer.
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_text)
# Semicolons would split the lines as a CMake list.
string(REPLACE ";" "<semicolon>" changelog_text "${changelog_text}")
string(REPLACE "\n" ";" changelog_lines "${changelog_text}")
set(debian_changelog "")
set(trailer "")
set(newest_version "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)$")
    set(version ${CMAKE_MATCH_1})
    if(newest_version STREQUAL "")
      set(newest_version ${version})
    endif()
    # Days since 1970 of the civil date, for string(TIMESTAMP) to format;
    # the year taken to begin in March puts the leap day at its end.
    set(year ${CMAKE_MATCH_2})
    if(CMAKE_MATCH_3 LESS_EQUAL 2)
      math(EXPR year "${year} - 1")
    endif()
    math(EXPR day_of_year "(153 * ((${CMAKE_MATCH_3} + 9) % 12) + 2) / 5 + ${CMAKE_MATCH_4} - 1")
    math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${day_of_year} - 719468")
    math(EXPR seconds "${days} * 86400")
    set(ENV{SOURCE_DATE_EPOCH} ${seconds})
    string(TIMESTAMP entry_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    string(APPEND debian_changelog "${trailer}tavjoin (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${CPACK_PACKAGE_CONTACT}  ${entry_date}\n\n")
  elseif(version AND line MATCHES "^- (.*)$")
    string(APPEND debian_changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(version AND line MATCHES "^  +(.*)$")
    string(APPEND debian_changelog "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
set(ENV{SOURCE_DATE_EPOCH} ${TAVJOIN_SOURCE_DATE_EPOCH})
if(NOT newest_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md: the newest entry is ${newest_version}, the project's version ${PROJECT_VERSION}")
endif()
string(REGEX REPLACE "\n\n$" "\n" debian_changelog "${debian_changelog}${trailer}")
string(REPLACE "<semicolon>" ";" debian_changelog "${debian_changelog}")
file(WRITE ${package_files}/changelog "${debian_changelog}")

find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${package_files}/changelog.gz ${package_files}/Tavjoin.1.gz
                   COMMAND ${GZIP} -n -9 -k -f changelog Tavjoin.1
                   DEPENDS ${package_files}/changelog ${package_files}/Tavjoin.1
                   WORKING_DIRECTORY ${package_files} VERBATIM)
add_custom_target(debian_files ALL DEPENDS ${package_files}/changelog.gz ${package_files}/Tavjoin.1.gz)
file(CREATE_LINK Tavjoin.1.gz ${package_files}/tavjoin.1.gz SYMBOLIC)
