# Completes the recipes of a distribution's own tools with what only the
# project knows, the version of project() in CMakeLists.txt and the entries
# of CHANGELOG.md. Run in a copy of the source (the source tarball unpacked):
#
#   cmake -P packaging/recipes.cmake
#
# It writes debian/ (packaging/debian/ with its changelog, copyright and
# the shared library's symbols file), for `dpkg-buildpackage -us -uc`, and
# tavjoin.spec (from packaging/tavjoin-distribution.spec.in), for rpmbuild
# with the source tarball; each changelog is signed by debian/control's
# Maintainer.
cmake_minimum_required(VERSION 3.25)
get_filename_component(PROJECT_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(STRINGS ${PROJECT_SOURCE_DIR}/CMakeLists.txt project_line REGEX "^project\\(Tavjoin VERSION ")
if(NOT project_line MATCHES "VERSION ([^ )]+)")
  message(FATAL_ERROR "${PROJECT_SOURCE_DIR}/CMakeLists.txt: no project(Tavjoin VERSION <version> ...)")
endif()
set(PROJECT_VERSION ${CMAKE_MATCH_1})
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/control maintainer_line REGEX "^Maintainer: ")
string(REGEX REPLACE "^Maintainer: " "" CPACK_PACKAGE_CONTACT "${maintainer_line}")

set(package_files ${PROJECT_SOURCE_DIR}/debian)
file(REMOVE_RECURSE ${package_files})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/debian DESTINATION ${PROJECT_SOURCE_DIR})
# debian/changelog, and the RPM's %changelog beside it for a moment.
include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
file(READ ${package_files}/rpm-changelog rpm_changelog)
file(REMOVE ${package_files}/rpm-changelog)
include(${CMAKE_CURRENT_LIST_DIR}/licence-text.cmake)
set(TAVJOIN_COPYRIGHT_NOTICES "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${package_files}/copyright @ONLY)
# libtavjoin0's symbols file, which dpkg-gensymbols checks the library
# against: every call the header declares, since this version, as the
# project's own packages have it (deb-library-control.cmake).
include(${PROJECT_SOURCE_DIR}/tests/api_names.cmake)
api_names(${PROJECT_SOURCE_DIR}/lib/tavjoin.h.in calls)
list(SORT calls)
list(TRANSFORM calls PREPEND " ")
list(TRANSFORM calls APPEND "@Base ${PROJECT_VERSION}")
list(JOIN calls "\n" calls)
string(REGEX MATCH "^[0-9]+" major ${PROJECT_VERSION})
file(WRITE ${package_files}/libtavjoin${major}.symbols
     "libtavjoin.so.${major} libtavjoin${major} #MINVER#\n* Build-Depends-Package: libtavjoin-dev\n${calls}\n")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavjoin-distribution.spec.in ${PROJECT_SOURCE_DIR}/tavjoin.spec @ONLY)
message(STATUS "Wrote ${package_files}/ and ${PROJECT_SOURCE_DIR}/tavjoin.spec, version ${PROJECT_VERSION}")
