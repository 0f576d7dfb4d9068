# What the packages hold and how CPack makes them, from
# `cmake --build --preset <preset> --target package`: on Linux a Debian
# package laid out as Debian expects (and, built natively where rpmbuild is
# found, an RPM with the same files); a static build (TAVJOIN_ARCHIVE) packs
# a tarball, and Windows a zip, each a folder to unpack anywhere. Included by
# CMakeLists.txt once Tavjoin is defined.
include(GNUInstallDirs)

# The source's date: the last commit's, or SOURCE_DATE_EPOCH when it is set.
# Every date in a package and every time stamp of one is this, so that one
# commit gives the same bytes at any time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TAVJOIN_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE TAVJOIN_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(git_status EQUAL 0)
    # A new commit configures again, for its date.
    execute_process(COMMAND git rev-parse --absolute-git-dir WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(EXISTS ${git_dir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
    endif()
  else()
    # A source tree without its history: the changelog's time, as unpacked.
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md TAVJOIN_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(ENV{SOURCE_DATE_EPOCH} ${TAVJOIN_SOURCE_DATE_EPOCH})
string(TIMESTAMP TAVJOIN_RELEASE_DATE "%Y-%m-%d" UTC)

# The copyright holder and year, from LICENSE: "2026 the Tavjoin authors".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright_line REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" TAVJOIN_COPYRIGHT "${copyright_line}")
# The Windows version resource takes four numbers.
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(TAVJOIN_VERSION_PATCH 0)
else()
  set(TAVJOIN_VERSION_PATCH ${PROJECT_VERSION_PATCH})
endif()

set(CPACK_PACKAGE_NAME tavjoin)
set(CPACK_PACKAGE_VENDOR "the Tavjoin authors")
# The Maintainer field: whoever publishes the packages sets their own.
set(TAVJOIN_PACKAGE_CONTACT "Tavjoin developers <tavjoin@example.org>" CACHE STRING
    "Who answers for the packages: the Debian Maintainer field, the RPM Packager")
set(TAVJOIN_HOMEPAGE "" CACHE STRING "The project's web page, for the packages' Homepage and URL fields")
set(CPACK_PACKAGE_CONTACT "${TAVJOIN_PACKAGE_CONTACT}")
if(TAVJOIN_HOMEPAGE)
  set(CPACK_PACKAGE_HOMEPAGE_URL "${TAVJOIN_HOMEPAGE}")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mix channel files of short frames into one file")
set(package_description "Tavjoin mixes one to three channel files into one destination file, frame
by frame, copying the frames unchanged, and warns of every frame that
carries noise data.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# The files made for the packages, in one folder of the build.
set(package_files ${PROJECT_BINARY_DIR}/package-files)
configure_file(doc/Tavjoin.1.in ${package_files}/Tavjoin.1 @ONLY)
configure_file(mixer/version.h.in ${package_files}/version.h @ONLY)
configure_file(packaging/cpack-project.cmake.in ${package_files}/cpack-project.cmake @ONLY)
if(WIN32)
  target_include_directories(Tavjoin PRIVATE ${package_files})
  set_property(SOURCE mixer/Tavjoin.rc APPEND PROPERTY OBJECT_DEPENDS ${package_files}/version.h)
endif()

# Folders made by the installation are 0755 whatever the umask; files get
# their modes from install() itself.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PROJECT_CONFIG_FILE ${package_files}/cpack-project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/normalise-staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-member-modes.cmake
                             ${CMAKE_CURRENT_LIST_DIR}/archive-order.cmake)
if(WIN32)
  # Stripped by its linker, which writes no time stamp (--no-insert-timestamp);
  # strip would write the clock's into the PE header.
  target_link_options(Tavjoin PRIVATE -s)
else()
  set(CPACK_STRIP_FILES ON)
  set(CPACK_TAVJOIN_STRIP ${CMAKE_STRIP})
  # `tavjoin`, as Linux users and scripts type it first, beside `Tavjoin`.
  file(CREATE_LINK Tavjoin ${package_files}/tavjoin SYMBOLIC)
endif()

if(WIN32)
  # A folder to unpack anywhere, its texts with CR LF line ends for Notepad.
  set(CPACK_GENERATOR ZIP)
  install(TARGETS Tavjoin RUNTIME DESTINATION .)
  configure_file(packaging/README-windows.txt ${package_files}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${package_files}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(CHANGELOG.md ${package_files}/CHANGELOG.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${package_files}/README.txt ${package_files}/LICENSE.txt ${package_files}/CHANGELOG.txt
          DESTINATION .)
  install(DIRECTORY examples/ DESTINATION examples)
elseif(TAVJOIN_ARCHIVE)
  # A folder to unpack anywhere: tavjoin-<version>-<processor>-linux/.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME tavjoin-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux)
  install(TARGETS Tavjoin RUNTIME DESTINATION .)
  install(FILES ${package_files}/tavjoin ${package_files}/Tavjoin.1 LICENSE README.md CHANGELOG.md
          DESTINATION .)
  install(DIRECTORY examples/ DESTINATION examples)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/debian-files.cmake)
  # Debian's layout: the binary and its link, the man pages gzipped, and the
  # licence, changelog, README and examples in the package's doc folder.
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavjoin)
  install(TARGETS Tavjoin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${package_files}/tavjoin DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${package_files}/Tavjoin.1.gz ${package_files}/tavjoin.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${package_files}/copyright ${package_files}/changelog.gz README.md DESTINATION ${doc_dir})
  install(DIRECTORY examples/ DESTINATION ${doc_dir}/examples)
  if(TAVJOIN_STATIC)
    install(FILES packaging/lintian-overrides-static
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tavjoin)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${package_description}")
  # Asked, dpkg names the build machine's architecture, not the target's.
  if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    else()
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
    endif()
  endif()
  if(TAVJOIN_STATIC)
    # A static binary needs no package beside it.
  elseif(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps knows the build machine's libraries only. The cross
    # toolchains come with Debian 12's C library, whose start-up code asks
    # for glibc 2.34 as the native build's does, and with GCC 12's C++
    # library, whose threads the file queues use (GLIBCXX_3.4.30), unwinding
    # through libgcc_s.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()

  # Built natively, the same files as an RPM too, where rpmbuild is there.
  find_program(RPMBUILD rpmbuild)
  if(RPMBUILD AND NOT CMAKE_CROSSCOMPILING)
    list(APPEND CPACK_GENERATOR RPM)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_RPM_PACKAGE_GROUP Applications/File)
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${package_description}")
    # The man page folders belong to the system, not to this package.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
    # rpmbuild takes the build time, the files' times and the host's name
    # from the clock and the machine unless told otherwise; no build-id
    # links, which would name the binary's hash under /usr/lib; the
    # Packager field is the Debian package's Maintainer.
    set(CPACK_RPM_SPEC_MORE_DEFINE "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define _build_id_links none
%define packager ${CPACK_PACKAGE_CONTACT}")
  endif()
endif()
include(CPack)
