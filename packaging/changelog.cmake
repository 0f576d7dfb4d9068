# CHANGELOG.md, read once for every package: each heading
# `## <version> (<date>)` an entry, each item `- ` and its continuation
# lines indented under it. Writes ${package_files}/changelog (Debian's
# format, each entry's trailer the maintainer and its date at midnight UTC)
# and ${package_files}/rpm-changelog (the RPM's %changelog, the same entries
# under `* <day> <date> <packager> - <version>-<release>`), and sets
# TAVJOIN_CHANGELOG_EPOCH to the newest entry's date in seconds since 1970.
# Configuring fails when the newest entry is not the project's version.

file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_text)
# Semicolons would split the lines as a CMake list.
string(REPLACE ";" "<semicolon>" changelog_text "${changelog_text}")
string(REPLACE "\n" ";" changelog_lines "${changelog_text}")
set(debian_changelog "")
set(rpm_changelog "")
set(trailer "")
set(newest_version "")
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set: each entry's
# date goes through it, and it is put back after.
set(caller_epoch "$ENV{SOURCE_DATE_EPOCH}")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)$")
    set(version ${CMAKE_MATCH_1})
    # Days since 1970 of the civil date; the year taken to begin in March
    # puts the leap day at its end.
    set(year ${CMAKE_MATCH_2})
    if(CMAKE_MATCH_3 LESS_EQUAL 2)
      math(EXPR year "${year} - 1")
    endif()
    math(EXPR day_of_year "(153 * ((${CMAKE_MATCH_3} + 9) % 12) + 2) / 5 + ${CMAKE_MATCH_4} - 1")
    math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${day_of_year} - 719468")
    math(EXPR seconds "${days} * 86400")
    if(newest_version STREQUAL "")
      set(newest_version ${version})
      set(TAVJOIN_CHANGELOG_EPOCH ${seconds})
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${seconds})
    string(TIMESTAMP debian_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    string(TIMESTAMP rpm_date "%a %b %d %Y" UTC)
    string(APPEND debian_changelog "${trailer}tavjoin (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${CPACK_PACKAGE_CONTACT}  ${debian_date}\n\n")
    if(NOT rpm_changelog STREQUAL "")
      string(APPEND rpm_changelog "\n")
    endif()
    string(APPEND rpm_changelog "* ${rpm_date} ${CPACK_PACKAGE_CONTACT} - ${version}-1\n")
  elseif(version AND line MATCHES "^- (.*)$")
    string(APPEND debian_changelog "  * ${CMAKE_MATCH_1}\n")
    string(APPEND rpm_changelog "- ${CMAKE_MATCH_1}\n")
  elseif(version AND line MATCHES "^  +(.*)$")
    string(APPEND debian_changelog "    ${CMAKE_MATCH_1}\n")
    string(APPEND rpm_changelog "  ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(caller_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${caller_epoch}")
endif()
if(NOT newest_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md: the newest entry is ${newest_version}, the project's version ${PROJECT_VERSION}")
endif()
string(REGEX REPLACE "\n\n$" "\n" debian_changelog "${debian_changelog}${trailer}")
string(REPLACE "<semicolon>" ";" debian_changelog "${debian_changelog}")
string(REPLACE "<semicolon>" ";" rpm_changelog "${rpm_changelog}")
# The RPM's %changelog: a % would start a macro.
string(REPLACE "%" "%%" rpm_changelog "${rpm_changelog}")
file(WRITE ${package_files}/changelog "${debian_changelog}")
file(WRITE ${package_files}/rpm-changelog "${rpm_changelog}")
