# The folders the packages install into where GNUInstallDirs would pick
# another, before it is included: a packager's own CMAKE_INSTALL_LIBDIR is
# kept. Included by CMakeLists.txt.
#
# - A tarball or the zip is a folder to unpack anywhere: its libraries are
#   in lib/, whatever the build machine's distribution calls its own.
# - A Debian package's libraries go into the multiarch folder,
#   /usr/lib/<triplet>, as Debian's policy wants, so that the packages of
#   several architectures install side by side; GNUInstallDirs names it only
#   for a native build whose prefix is /usr, and the packages come from
#   cross builds too, and from builds of any prefix (CPack installs into
#   /usr). dpkg-architecture knows each architecture's triplet
#   (i386-linux-gnu for an i686 compiler); without dpkg, GNUInstallDirs
#   decides.

# The Debian architecture of a cross build's packages: asked, dpkg names
# the build machine's, not the target's.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(TAVJOIN_DEBIAN_ARCHITECTURE i386)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(TAVJOIN_DEBIAN_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
    set(TAVJOIN_DEBIAN_ARCHITECTURE arm64)
  else()
    set(TAVJOIN_DEBIAN_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

if(NOT DEFINED CMAKE_INSTALL_LIBDIR)
  if(WIN32 OR TAVJOIN_ARCHIVE)
    set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (lib)")
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_program(DPKG_ARCHITECTURE dpkg-architecture)
    if(DPKG_ARCHITECTURE)
      set(host_architecture "")
      if(TAVJOIN_DEBIAN_ARCHITECTURE)
        set(host_architecture -a${TAVJOIN_DEBIAN_ARCHITECTURE})
      endif()
      # It warns that the compiler in CC is not the target's: it is not asked.
      execute_process(COMMAND ${DPKG_ARCHITECTURE} ${host_architecture} -qDEB_HOST_MULTIARCH
                      OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                      COMMAND_ERROR_IS_FATAL ANY)
      set(CMAKE_INSTALL_LIBDIR lib/${multiarch} CACHE PATH "Object code libraries (lib/<multiarch triplet>)")
    endif()
  endif()
endif()
