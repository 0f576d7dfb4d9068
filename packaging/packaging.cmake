# What the packages hold and how CPack makes them, from
# `cmake --build --preset <preset> --target package`: on Linux a Debian
# package laid out as Debian expects (and, built natively where rpmbuild is
# found, an RPM of the same binary laid out as Fedora expects); a static
# build (TAVJOIN_ARCHIVE) packs a tarball, and Windows a zip, each a folder
# to unpack anywhere; `--target package_source` packs the source. Included
# by CMakeLists.txt once Tavjoin is defined.
include(GNUInstallDirs)

# The files made for the packages, in one folder of the build.
set(package_files ${PROJECT_BINARY_DIR}/package-files)

set(CPACK_PACKAGE_NAME tavjoin)
set(CPACK_PACKAGE_VENDOR "the Tavjoin authors")
# The Maintainer field: whoever publishes the packages sets their own.
set(TAVJOIN_PACKAGE_CONTACT "Tavjoin developers <tavjoin@example.org>" CACHE STRING
    "Who answers for the packages: the Debian Maintainer field, the RPM Packager")
set(TAVJOIN_HOMEPAGE "" CACHE STRING "The project's web page, for the packages' Homepage and URL fields")
set(CPACK_PACKAGE_CONTACT "${TAVJOIN_PACKAGE_CONTACT}")
include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)

# The source's date: SOURCE_DATE_EPOCH when it is set, else the last
# commit's, else the newest entry of CHANGELOG.md: never the time of the
# checkout. Every date in a package and every time stamp of one is this,
# so that one commit gives the same bytes at any time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TAVJOIN_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  # Only a checkout whose top is this source folder tells its date: a
  # source tarball unpacked inside another repository must not take that
  # repository's last commit.
  execute_process(COMMAND git rev-parse --show-toplevel WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE git_error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_status)
  if(git_status EQUAL 0 AND git_top STREQUAL PROJECT_SOURCE_DIR)
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE TAVJOIN_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    # A new commit configures again, for its date.
    execute_process(COMMAND git rev-parse --absolute-git-dir WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(EXISTS ${git_dir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
    endif()
  else()
    if(git_status EQUAL 0)
      set(git_error "the repository's top is ${git_top}, not the source folder")
    elseif(git_error STREQUAL "")
      set(git_error "git did not run")
    endif()
    # git's first line says why; the rest is advice.
    string(REGEX REPLACE "\n.*" "" git_error "${git_error}")
    set(TAVJOIN_SOURCE_DATE_EPOCH ${TAVJOIN_CHANGELOG_EPOCH})
    message(STATUS "No commit date (${git_error}): the packages' date is that of the newest entry of CHANGELOG.md")
  endif()
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(ENV{SOURCE_DATE_EPOCH} ${TAVJOIN_SOURCE_DATE_EPOCH})
string(TIMESTAMP TAVJOIN_RELEASE_DATE "%Y-%m-%d" UTC)
message(STATUS "The packages' date: ${TAVJOIN_RELEASE_DATE}")

# The copyright holder and year, and the licence's text, from LICENSE.
include(${CMAKE_CURRENT_LIST_DIR}/licence-text.cmake)
# The Windows version resource takes four numbers.
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(TAVJOIN_VERSION_PATCH 0)
else()
  set(TAVJOIN_VERSION_PATCH ${PROJECT_VERSION_PATCH})
endif()

if(TAVJOIN_HOMEPAGE)
  set(CPACK_PACKAGE_HOMEPAGE_URL "${TAVJOIN_HOMEPAGE}")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mix channel files of short frames into one file")
set(package_description "Tavjoin mixes one to three channel files into one destination file, frame
by frame, copying the frames unchanged, and warns of every frame that
carries noise data.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# Where the man page sends bug reports: whoever answers for the packages,
# and the web page where there is one.
set(TAVJOIN_BUG_REPORTS "${TAVJOIN_PACKAGE_CONTACT}")
if(TAVJOIN_HOMEPAGE)
  string(APPEND TAVJOIN_BUG_REPORTS " or at ${TAVJOIN_HOMEPAGE}")
endif()
configure_file(doc/Tavjoin.1.in ${package_files}/Tavjoin.1 @ONLY)
configure_file(programs/version.h.in ${package_files}/version.h @ONLY)
configure_file(packaging/cpack-project.cmake.in ${package_files}/cpack-project.cmake @ONLY)
if(WIN32)
  target_include_directories(Tavjoin PRIVATE ${package_files})
  set_property(SOURCE programs/Tavjoin.rc APPEND PROPERTY OBJECT_DEPENDS ${package_files}/version.h)
endif()

# Folders made by the installation are 0755 whatever the umask; files get
# their modes from install() itself.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PROJECT_CONFIG_FILE ${package_files}/cpack-project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/normalise-staging.cmake)
# The checksums last, once the others have changed the packages.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-member-modes.cmake
                             ${CMAKE_CURRENT_LIST_DIR}/archive-order.cmake
                             ${CMAKE_CURRENT_LIST_DIR}/checksums.cmake)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# Every value reaches CPack exactly as written here (regular expressions,
# the RPM's macros).
set(CPACK_VERBATIM_VARIABLES ON)
if(WIN32)
  # Stripped by its linker, which writes no time stamp (--no-insert-timestamp);
  # strip would write the clock's into the PE header. The DLL too.
  target_link_options(Tavjoin PRIVATE -s)
  target_link_options(tavjoin_shared PRIVATE -s)
else()
  set(CPACK_STRIP_FILES ON)
  set(CPACK_TAVJOIN_STRIP ${CMAKE_STRIP})
  # `tavjoin`, as Linux users and scripts type it first, beside `Tavjoin`.
  file(CREATE_LINK Tavjoin ${package_files}/tavjoin SYMBOLIC)
endif()

# Installs the lower-case link (made in package_files) into the folder, where
# that name is not the file it links to (see lower-case-link.cmake).
function(install_lower_case_link link folder)
  install(CODE "include([[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lower-case-link.cmake]])
install_lower_case_link_now([[${link}]] [[${folder}]])" ${ARGN})
endfunction()

# The notices of the libraries linked into the binary (everything in a
# static one; GCC's C++ and runtime libraries in the exe and with
# TAVJOIN_STATIC_RUNTIME), in Debian's machine-readable format: the Debian
# copyright's extra stanzas, and THIRD-PARTY-NOTICES (with the licences'
# full texts) everywhere else. Nothing linked in, no notices.
set(notices_folder ${CMAKE_CURRENT_LIST_DIR}/notices)
if(WIN32)
  set(notices_stanzas windows)
elseif(TAVJOIN_STATIC)
  set(notices_stanzas linux-static)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TAVJOIN_STATIC_RUNTIME)
  set(notices_stanzas linux-runtime)
else()
  set(notices_stanzas "")
endif()

# The version of a library as its header defines it: the given macros,
# each asked for by name, joined by dots. The header's own code comes
# first in what the preprocessor prints; the version follows its label.
function(header_version header result)
  list(JOIN ARGN " . " query)
  file(WRITE ${package_files}/version-query "tavjoin_version ${query}\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c++ -include ${header} -
                  INPUT_FILE ${package_files}/version-query OUTPUT_VARIABLE output COMMAND_ERROR_IS_FATAL ANY)
  if(NOT output MATCHES "tavjoin_version ([0-9]+( \\. [0-9]+)+)\n")
    message(FATAL_ERROR "${header} gives no version in ${ARGN}: ${output}")
  endif()
  string(REPLACE " " "" version "${CMAKE_MATCH_1}")
  set(${result} ${version} PARENT_SCOPE)
endfunction()

if(notices_stanzas)
  # The notices name the libraries' versions: GCC's, and the C library's.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "GCC's libraries are linked into Tavjoin, and its notices name GCC's version: "
                        "build with GCC, or link the shared libraries (-DTAVJOIN_STATIC_RUNTIME=OFF)")
  endif()
  if(WIN32)
    header_version(_mingw.h TAVJOIN_MINGW_VERSION __MINGW64_VERSION_MAJOR __MINGW64_VERSION_MINOR __MINGW64_VERSION_BUGFIX)
    set(notices_licence LICENSE.txt)
    set(linked_libraries libmingwex.a libwinpthread.a libstdc++.a libgcc.a)
  else()
    header_version(features.h TAVJOIN_GLIBC_VERSION __GLIBC__ __GLIBC_MINOR__)
    set(notices_licence LICENSE)
    set(linked_libraries libstdc++.a libgcc.a)
    if(TAVJOIN_STATIC)
      list(PREPEND linked_libraries libc.a)
    endif()
  endif()
  # GCC's version as the package of its C++ library says it, where dpkg
  # knows it: the macros of Debian 12's mingw-w64 compiler, which calls
  # itself 12-posix, say 12.0.0 of GCC 12.2.0. And the packages that hold
  # the libraries linked in, by name and version, as the notices name them.
  set(library_packages ${CMAKE_CURRENT_LIST_DIR}/library-packages.sh)
  execute_process(COMMAND ${library_packages} --upstream ${CMAKE_CXX_COMPILER} libstdc++.a
                  OUTPUT_VARIABLE TAVJOIN_GCC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(TAVJOIN_GCC_VERSION STREQUAL "")
    set(TAVJOIN_GCC_VERSION ${CMAKE_CXX_COMPILER_VERSION})
  endif()
  execute_process(COMMAND ${library_packages} ${CMAKE_CXX_COMPILER} ${linked_libraries}
                  OUTPUT_VARIABLE packages OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(notices_packages "")
  if(NOT packages STREQUAL "")
    string(REGEX REPLACE ";$" "." packages "${packages}")
    string(REPLACE "\n" "\n " packages "${packages}")
    set(notices_packages "\n They come from these Debian packages, whose sources are at\n https://snapshot.debian.org/ and given by `apt-get source`:\n ${packages}")
  endif()
  file(READ ${notices_folder}/${notices_stanzas}.in stanzas)
  file(READ ${notices_folder}/gcc-libraries.in gcc_stanza)
  file(READ ${notices_folder}/GCC-exception-3.1 exception_text)
  set(notices_intro "Tavjoin @PROJECT_VERSION@: the notices of the libraries linked into its binary

The binary carries, beside Tavjoin's own code (MIT, see @notices_licence@), the
libraries named below, under their licences. The stanzas are in Debian's
machine-readable copyright format; the licences' full texts follow them.

")
  # The full texts of the licences, last; the LGPL's for the C library.
  set(licence_texts "")
  if(TAVJOIN_STATIC)
    file(READ ${notices_folder}/LGPL-2.1 lgpl_text)
    set(licence_texts "\n\n${lgpl_text}")
    set(notices_exception_text "Its text follows the\n GNU Lesser General Public License's at the end of this file.")
  else()
    set(notices_exception_text "Its text follows at the end of\n this file.")
  endif()
  string(APPEND licence_texts "\n\n${exception_text}")

  set(notices_lgpl_text "Its text follows at the end of this file.")
  if(WIN32)
    set(notices_binary Tavjoin.exe)
    set(TAVJOIN_NOTICES ${package_files}/THIRD-PARTY-NOTICES.txt)
    set(notices_line_ends CRLF)
  else()
    set(notices_binary Tavjoin)
    set(TAVJOIN_NOTICES ${package_files}/THIRD-PARTY-NOTICES)
    set(notices_line_ends UNIX)
  endif()
  string(CONFIGURE "${notices_intro}${stanzas}\n${gcc_stanza}${licence_texts}" notices @ONLY)
  file(CONFIGURE OUTPUT ${TAVJOIN_NOTICES} CONTENT "${notices}" @ONLY NEWLINE_STYLE ${notices_line_ends})
  if(NOT WIN32)
    # In the Debian copyright, the licences that Debian keeps in
    # /usr/share/common-licenses are named there; lintian wants no copy.
    set(notices_binary usr/bin/Tavjoin)
    set(notices_lgpl_text "On Debian systems, the complete text of the GNU Lesser General Public\n License version 2.1 is in /usr/share/common-licenses/LGPL-2.1.")
    set(notices_exception_text "On Debian systems, the complete\n text of the GNU General Public License version 3 is in\n /usr/share/common-licenses/GPL-3; the Exception is in\n /usr/share/doc/libgcc-s1/copyright.")
    string(CONFIGURE "${stanzas}\n${gcc_stanza}" TAVJOIN_COPYRIGHT_NOTICES @ONLY)
  endif()
endif()

# The source release, tavjoin-<version>.tar.gz from the target
# package_source: the files that git tracks, as they are in the working
# tree (normalise-staging.cmake removes every other one). CPack copies the
# source folder but for the build folders and git's own.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME tavjoin-${PROJECT_VERSION})
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_pattern "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" binary_pattern "${PROJECT_BINARY_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${source_pattern}/(build|\\.git)(/|$)" "^${binary_pattern}(/|$)")
set(CPACK_TAVJOIN_SOURCE_DIR ${PROJECT_SOURCE_DIR})

# What every package installs: the binary and its link, the man page and
# the examples (the channels: the C program is the library's, installed by
# packaging/library.cmake with the development files). The documents go as each format expects: in the component
# docs for the RPM, the tarballs and `cmake --install` (README.md,
# CHANGELOG.md, and LICENSE with the notices under share/licenses), in the
# component debian, which a full installation leaves out, for the Debian
# package (copyright, changelog.gz, README.md.gz).
if(WIN32)
  # A folder to unpack anywhere, its texts with CR LF line ends for Notepad.
  set(CPACK_GENERATOR ZIP)
  install(TARGETS Tavjoin RUNTIME DESTINATION .)
  configure_file(packaging/README-windows.txt ${package_files}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${package_files}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(CHANGELOG.md ${package_files}/CHANGELOG.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${package_files}/README.txt ${package_files}/LICENSE.txt ${package_files}/CHANGELOG.txt
                ${TAVJOIN_NOTICES}
          DESTINATION .)
  install(DIRECTORY examples/ DESTINATION examples PATTERN *.c EXCLUDE)
  set(examples_folder examples)
elseif(TAVJOIN_ARCHIVE)
  # A folder to unpack anywhere: tavjoin-<version>-<processor>-linux/.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME tavjoin-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux)
  install(TARGETS Tavjoin RUNTIME DESTINATION .)
  install_lower_case_link(${package_files}/tavjoin .)
  install(FILES ${package_files}/Tavjoin.1 LICENSE README.md CHANGELOG.md DESTINATION .)
  if(TAVJOIN_NOTICES)
    install(FILES ${TAVJOIN_NOTICES} DESTINATION .)
  endif()
  install(DIRECTORY examples/ DESTINATION examples PATTERN *.c EXCLUDE)
  set(examples_folder examples)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/debian-files.cmake)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavjoin)
  install(TARGETS Tavjoin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tavjoin)
  install_lower_case_link(${package_files}/tavjoin ${CMAKE_INSTALL_BINDIR} COMPONENT tavjoin)
  install(FILES ${package_files}/Tavjoin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tavjoin)
  install_lower_case_link(${package_files}/tavjoin.1.gz ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tavjoin)
  install(DIRECTORY examples/ DESTINATION ${doc_dir}/examples COMPONENT tavjoin PATTERN *.c EXCLUDE)
  set(examples_folder ${doc_dir}/examples)

  install(FILES README.md CHANGELOG.md DESTINATION ${doc_dir} COMPONENT docs)
  # Fedora's place for the licence and the notices; a distribution whose
  # package names them elsewhere (Debian's copyright file) empties it.
  set(TAVJOIN_INSTALL_LICENSEDIR ${CMAKE_INSTALL_DATAROOTDIR}/licenses/tavjoin CACHE STRING
      "Where cmake --install puts LICENSE and THIRD-PARTY-NOTICES; empty: nowhere, the package's own copyright file carries them")
  if(TAVJOIN_INSTALL_LICENSEDIR)
    install(FILES LICENSE DESTINATION ${TAVJOIN_INSTALL_LICENSEDIR} COMPONENT docs)
    if(TAVJOIN_NOTICES)
      install(FILES ${TAVJOIN_NOTICES} DESTINATION ${TAVJOIN_INSTALL_LICENSEDIR} COMPONENT docs)
    endif()
  endif()

  install(FILES ${package_files}/copyright ${package_files}/changelog.gz ${package_files}/README.md.gz
          DESTINATION ${doc_dir} COMPONENT debian EXCLUDE_FROM_ALL)
  if(TAVJOIN_STATIC)
    install(FILES packaging/lintian-overrides-static DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME tavjoin COMPONENT debian EXCLUDE_FROM_ALL)
  endif()

  # One package a group of components: the tool's, of its binary and the
  # documents of each format, and where the shared library is built the
  # library's packages (developer-packages.cmake). cpack-project.cmake.in
  # gives each format its components.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_TAVJOIN_GROUP tool)
  set(CPACK_COMPONENT_DEBIAN_GROUP tool)
  set(CPACK_COMPONENT_DOCS_GROUP tool)
  set(CPACK_TAVJOIN_DEB_COMPONENTS tavjoin debian)
  set(CPACK_TAVJOIN_RPM_COMPONENTS tavjoin docs)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tavjoin)
  # Each package's synopsis is the first line of its description: CPack
  # would put the tool's before every one (cpack-project.cmake.in).
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${package_description}")
  # A cross build's architecture (install-dirs.cmake); dpkg names a native one.
  if(TAVJOIN_DEBIAN_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAVJOIN_DEBIAN_ARCHITECTURE})
  endif()
  # The cross toolchains come with Debian 12's C library, whose start-up
  # code asks for glibc 2.34 as the native build's does, and with GCC 12's
  # C++ library, whose threads the file queues use (GLIBCXX_3.4.30),
  # unwinding through libgcc_s: the tool's and the shared library's needs.
  set(cross_depends "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  if(TAVJOIN_STATIC)
    # A static binary needs no package beside it.
  elseif(CMAKE_CROSSCOMPILING AND TAVJOIN_STATIC_RUNTIME)
    # dpkg-shlibdeps knows the build machine's libraries only. GCC 12's C++
    # library, linked in, calls arc4random, new in glibc 2.36.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
  elseif(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${cross_depends}")
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()

  # Built natively, an RPM too, where rpmbuild is there, from our own spec
  # (packaging/tavjoin.spec.in): the RPM License names every licence in the
  # binary, and its %changelog is CHANGELOG.md's.
  find_program(RPMBUILD rpmbuild)
  if(RPMBUILD AND NOT CMAKE_CROSSCOMPILING)
    list(APPEND CPACK_GENERATOR RPM)
    set(CPACK_RPM_COMPONENT_INSTALL ON)
    set(CPACK_RPM_MAIN_COMPONENT tool)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_USER_BINARY_SPECFILE ${CMAKE_CURRENT_LIST_DIR}/tavjoin.spec.in)
    set(CPACK_RPM_TOOL_PACKAGE_SUMMARY "Mix channel files of short frames into one file")
    # The tool's License names every licence in its binary; each package's
    # own is the macro tavjoin_license_<its group> (tavjoin.spec.in).
    if(TAVJOIN_STATIC)
      set(CPACK_RPM_PACKAGE_LICENSE "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1")
    elseif(TAVJOIN_NOTICES)
      set(CPACK_RPM_PACKAGE_LICENSE "MIT AND GPL-3.0-or-later WITH GCC-exception-3.1")
    else()
      set(CPACK_RPM_PACKAGE_LICENSE MIT)
    endif()
    set(CPACK_RPM_TOOL_PACKAGE_DESCRIPTION "${package_description}")
    set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
    set(CPACK_PACKAGE_RELOCATABLE OFF)
    set(CPACK_RPM_CHANGELOG_FILE ${package_files}/rpm-changelog)
    # The system's folders are not this package's; the documents are
    # marked as such, the licences as %license.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/share/licenses)
    set(CPACK_RPM_TOOL_USER_FILELIST "%doc /usr/share/doc/tavjoin/README.md" "%doc /usr/share/doc/tavjoin/CHANGELOG.md"
                                     "%license /usr/share/licenses/tavjoin/LICENSE")
    if(TAVJOIN_NOTICES)
      list(APPEND CPACK_RPM_TOOL_USER_FILELIST "%license /usr/share/licenses/tavjoin/THIRD-PARTY-NOTICES")
    endif()
    # rpmbuild takes the build time, the files' times and the host's name
    # from the clock and the machine unless told otherwise; no build-id
    # links, which would name the binary's hash under /usr/lib; the
    # Packager field is the Debian package's Maintainer.
    set(CPACK_RPM_SPEC_MORE_DEFINE "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define _build_id_links none
%define packager ${CPACK_PACKAGE_CONTACT}
%define tavjoin_license_tool ${CPACK_RPM_PACKAGE_LICENSE}")
  endif()
endif()

# The library's files, in every package but the tool's own (examples_folder:
# where the example program goes, beside the channels in a tarball and the
# zip), and where the shared library is built its packages.
include(${CMAKE_CURRENT_LIST_DIR}/library.cmake)
if(CPACK_DEB_COMPONENT_INSTALL AND TARGET tavjoin_shared)
  include(${CMAKE_CURRENT_LIST_DIR}/developer-packages.cmake)
endif()

# `package` builds what the packages hold and no more: the tool, the
# libraries and the Debian package's files, never the suite, which `all` builds beside them.
# CMake makes its own `package`, which needs `all`, only for a build folder
# that holds CPackConfig.cmake; CPack's configuration has another name here.
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackPackages.cmake)
# One left in the build folder would bring CMake's own back.
file(REMOVE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
add_custom_target(package COMMAND ${CMAKE_CPACK_COMMAND} --config ${CPACK_OUTPUT_CONFIG_FILE}
                  WORKING_DIRECTORY ${PROJECT_BINARY_DIR} USES_TERMINAL VERBATIM)
add_dependencies(package Tavjoin ${tavjoin_library_targets})
if(TARGET debian_files)
  add_dependencies(package debian_files)
endif()
