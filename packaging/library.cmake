# The installation of the library for other programs to build against: the
# shared library's runtime files in the component library; the header, the
# static library, the shared library's link, the pkg-config file, the CMake
# package and the example program in the component development. GNUInstallDirs' folders, and
# the pkg-config file and the CMake package relocatable: each finds the
# prefix from its own place, so the tree may be installed or unpacked
# anywhere. Included by packaging.cmake (the library's targets defined),
# before CPack, whose packages hold these files.
include(CMakePackageConfigHelpers)

set_target_properties(tavjoin_static PROPERTIES EXPORT_NAME tavjoin_static)
# A program whose project enables C alone links with the C compiler, which
# names no C++ library: CMake adds it to a static C++ library's link only
# where the program's project enables C++. The installed static library
# names it itself then, as the pkg-config file's Libs.private does.
set(cxx_runtime_libraries "")
foreach(runtime stdc++ c++ m)
  if(runtime IN_LIST CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
    list(APPEND cxx_runtime_libraries ${runtime})
  endif()
endforeach()
target_link_libraries(tavjoin_static INTERFACE
                      "$<INSTALL_INTERFACE:$<$<NOT:$<LINK_LANGUAGE:CXX>>:${cxx_runtime_libraries}>>")
if(TARGET tavjoin_shared)
  set_target_properties(tavjoin_shared PROPERTIES EXPORT_NAME tavjoin)
endif()
install(TARGETS ${tavjoin_library_targets} EXPORT TavjoinTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${tavjoin_header_folder}/tavjoin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The pkg-config file: its prefix is the folder that holds it, climbed to
# the installation's top (${pcfiledir}, which pkg-config and pkgconf both
# define), unless the folders are given as absolute paths.
function(pc_folder folder result)
  if(IS_ABSOLUTE "${folder}")
    set(${result} "${folder}" PARENT_SCOPE)
  else()
    set(${result} "\${prefix}/${folder}" PARENT_SCOPE)
  endif()
endfunction()
set(pc_folder ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${pc_folder}")
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH climb /top/${pc_folder} /top)
  set(pc_prefix "\${pcfiledir}/${climb}")
endif()
string(REGEX REPLACE "/$" "" pc_prefix "${pc_prefix}")
pc_folder(${CMAKE_INSTALL_LIBDIR} pc_libdir)
pc_folder(${CMAKE_INSTALL_INCLUDEDIR} pc_includedir)
# What a static link needs beside libtavjoin.a: the thread library (in
# glibc's C library since 2.34, where the flag still does no harm) and the
# C++ library, which a C program's link does not name.
set(pc_libs_private "${CMAKE_THREAD_LIBS_INIT}")
if(pc_libs_private STREQUAL "")
  set(pc_libs_private -pthread)
endif()
foreach(runtime IN LISTS cxx_runtime_libraries)
  string(APPEND pc_libs_private " -l${runtime}")
endforeach()
configure_file(packaging/tavjoin.pc.in ${package_files}/tavjoin.pc @ONLY)
install(FILES ${package_files}/tavjoin.pc DESTINATION ${pc_folder} COMPONENT development)

# The example program that mixes through the library, beside the tool's
# example channels.
install(FILES examples/mix.c DESTINATION ${examples_folder} COMPONENT development)

# The CMake package: TavjoinConfig.cmake, its version (any release of the
# same major version, that of the SONAME, will do) and the targets.
set(cmake_package_folder ${CMAKE_INSTALL_LIBDIR}/cmake/Tavjoin)
configure_file(packaging/TavjoinConfig.cmake.in ${package_files}/TavjoinConfig.cmake @ONLY)
write_basic_package_version_file(${package_files}/TavjoinConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${package_files}/TavjoinConfig.cmake ${package_files}/TavjoinConfigVersion.cmake
        DESTINATION ${cmake_package_folder} COMPONENT development)
install(EXPORT TavjoinTargets NAMESPACE Tavjoin:: DESTINATION ${cmake_package_folder} COMPONENT development)
