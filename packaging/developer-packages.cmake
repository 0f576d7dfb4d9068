# The library's packages beside the tool's, where the shared library is
# built (every Debian package's build), from the components library and
# development (library.cmake):
#
# - Debian: libtavjoin<major>, the shared library in the multiarch folder
#   (Section libs, Multi-Arch: same, with shlibs and symbols control files
#   and the ldconfig trigger: deb-library-control.cmake), and libtavjoin-dev
#   (Section libdevel: the header, the link libtavjoin.so, the static
#   library, tavjoin.pc, the CMake package and the example program), which
#   depends on this very version of the shared library;
# - RPM: tavjoin-libs and tavjoin-devel, laid out as Fedora expects.
#
# Each carries Tavjoin's licence, the changelog and the README where its
# format expects them. Neither carries another project's code, so neither
# has notices: the shared library loads the system's C++ and C libraries
# (it is never linked statically, not even in a static build), and the
# static library holds Tavjoin's objects alone. Included by packaging.cmake.

set(library_package libtavjoin${PROJECT_VERSION_MAJOR})
set(library_summary "library to mix channels of short frames into one stream")
set(library_description "Tavjoin's library mixes one to three channels of frames into one stream,
frame by frame, as the tool Tavjoin does, copying the frames unchanged and
counting every frame that carries noise data: over memory, fed in pieces
of any size, or from open files into an open file on threads of its own.")

set(CPACK_COMPONENT_LIBRARY_GROUP libs)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP devel)
set(CPACK_COMPONENT_DEBIAN-LIBRARY_GROUP libs)
set(CPACK_COMPONENT_DEBIAN-DEVELOPMENT_GROUP devel)
set(CPACK_COMPONENT_RPM-LIBRARY_GROUP libs)
set(CPACK_COMPONENT_RPM-DEVELOPMENT_GROUP devel)
list(APPEND CPACK_TAVJOIN_DEB_COMPONENTS library debian-library development debian-development)
list(APPEND CPACK_TAVJOIN_RPM_COMPONENTS rpm-library rpm-development)

# Debian: each package's copyright (Tavjoin's own licence alone), changelog
# and README in its own folder of /usr/share/doc, the same bytes on every
# architecture, as Multi-Arch: same asks.
set(TAVJOIN_COPYRIGHT_NOTICES "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${package_files}/library-copyright @ONLY)
set(packages ${library_package} libtavjoin-dev)
set(components debian-library debian-development)
foreach(package component IN ZIP_LISTS packages components)
  install(FILES ${package_files}/library-copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${package_files}/changelog.gz ${package_files}/README.md.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME ${library_package})
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBS_DESCRIPTION "${library_summary}\n${library_description}\n\nThis package holds the shared library.")
set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME libtavjoin-dev)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVEL_DESCRIPTION "${library_summary} - development files
${library_description}

This package holds what a program needs to build with the library: the
header tavjoin.h, the static library and the link to the shared one, the
pkg-config file tavjoin.pc, the CMake package (find_package(Tavjoin)) and
an example program, examples/mix.c.")
# The shlibs file: a program built against this version runs with any later
# one of the same SONAME. deb-library-control.cmake adds what CPack cannot
# write (the Multi-Arch field, the symbols file, the ldconfig trigger in
# place of CPack's maintainer scripts that call ldconfig).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_TAVJOIN_MULTIARCH_PACKAGES ${library_package} libtavjoin-dev)
set(CPACK_TAVJOIN_SHARED_LIBRARY_PACKAGE ${library_package})
set(CPACK_TAVJOIN_BUILD_DEPENDS_PACKAGE libtavjoin-dev)
list(PREPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-library-control.cmake)
# The shared library is dynamic in every build, a static one's too: its
# dependencies are found by dpkg-shlibdeps natively, and for a cross build
# are those of the cross toolchains' libraries (packaging.cmake).
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_LIBS_PACKAGE_DEPENDS "${cross_depends}")
else()
  set(CPACK_DEBIAN_LIBS_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS "${library_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVEL_PACKAGE_SHLIBDEPS OFF)

# RPM: Fedora's folders, which differ from a Debian package's (whose
# components library and development install with the multiarch folder):
# the libraries in %{_libdir}, lib64 on the 64-bit machines the RPM is
# built for, and each package's documents in its own folders, so the RPMs
# have components of their own, which only they install. The CMake
# package's targets name both libraries, so the static one is in
# tavjoin-devel, which then provides tavjoin-static as Fedora asks.
if(CPACK_GENERATOR MATCHES "RPM")
  set(rpm_libdir lib64)
  # Fedora's shared libraries are executable, Debian's not (CMake's default
  # on a Debian machine).
  install(TARGETS ${tavjoin_library_targets} EXPORT TavjoinRpmTargets
          LIBRARY DESTINATION ${rpm_libdir} COMPONENT rpm-library NAMELINK_COMPONENT rpm-development EXCLUDE_FROM_ALL
                  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
          ARCHIVE DESTINATION ${rpm_libdir} COMPONENT rpm-development EXCLUDE_FROM_ALL)
  install(FILES ${tavjoin_header_folder}/tavjoin.h DESTINATION include COMPONENT rpm-development EXCLUDE_FROM_ALL)
  # tavjoin.pc as library.cmake makes it, its folders those of this layout.
  set(pc_prefix "\${pcfiledir}/../..")
  set(pc_libdir "\${prefix}/${rpm_libdir}")
  set(pc_includedir "\${prefix}/include")
  configure_file(packaging/tavjoin.pc.in ${package_files}/rpm/tavjoin.pc @ONLY)
  install(FILES ${package_files}/rpm/tavjoin.pc DESTINATION ${rpm_libdir}/pkgconfig
          COMPONENT rpm-development EXCLUDE_FROM_ALL)
  install(FILES ${package_files}/TavjoinConfig.cmake ${package_files}/TavjoinConfigVersion.cmake
          DESTINATION ${rpm_libdir}/cmake/Tavjoin COMPONENT rpm-development EXCLUDE_FROM_ALL)
  install(EXPORT TavjoinRpmTargets FILE TavjoinTargets.cmake NAMESPACE Tavjoin::
          DESTINATION ${rpm_libdir}/cmake/Tavjoin COMPONENT rpm-development EXCLUDE_FROM_ALL)
  set(packages tavjoin-libs tavjoin-devel)
  set(components rpm-library rpm-development)
  foreach(package component IN ZIP_LISTS packages components)
    install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
    set(rpm_documents_${component} "%doc /usr/share/doc/${package}/README.md"
        "%doc /usr/share/doc/${package}/CHANGELOG.md" "%license /usr/share/licenses/${package}/LICENSE")
  endforeach()
  install(FILES examples/mix.c DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavjoin-devel/examples
          COMPONENT rpm-development EXCLUDE_FROM_ALL)

  set(CPACK_RPM_LIBS_PACKAGE_NAME tavjoin-libs)
  set(CPACK_RPM_LIBS_PACKAGE_SUMMARY "Library to mix channels of short frames into one stream")
  set(CPACK_RPM_LIBS_PACKAGE_DESCRIPTION "${library_description}")
  set(CPACK_RPM_LIBS_USER_FILELIST ${rpm_documents_rpm-library})
  set(CPACK_RPM_DEVEL_PACKAGE_NAME tavjoin-devel)
  set(CPACK_RPM_DEVEL_PACKAGE_SUMMARY "Development files for the Tavjoin library")
  set(CPACK_RPM_DEVEL_PACKAGE_DESCRIPTION "${library_description}

This package holds what a program needs to build with the library: the
header tavjoin.h, the static library and the link to the shared one, the
pkg-config file tavjoin.pc, the CMake package (find_package(Tavjoin)) and
an example program, mix.c.")
  set(CPACK_RPM_DEVEL_PACKAGE_REQUIRES "tavjoin-libs%{?_isa} = %{version}-%{release}")
  set(CPACK_RPM_DEVEL_PACKAGE_PROVIDES "tavjoin-static = %{version}-%{release}")
  set(CPACK_RPM_DEVEL_USER_FILELIST ${rpm_documents_rpm-development} "%doc /usr/share/doc/tavjoin-devel/examples/mix.c")
  # The licences of each package's files (tavjoin.spec.in).
  string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\n%define tavjoin_license_libs MIT\n%define tavjoin_license_devel MIT")
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/doc/tavjoin-devel
       /usr/${rpm_libdir}/pkgconfig /usr/${rpm_libdir}/cmake)
endif()
