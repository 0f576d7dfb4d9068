# Run by CPack on the packages it made, last: SHA256SUMS beside them in the
# build folder, one line `<hash>  <name>` a package, sorted by name, as
# `sha256sum -c` reads it. A preset's build makes its packages in more than
# one run of CPack (the Debian package and the RPM, the source tarball), so
# the lines of the other packages still in the folder are kept.
cmake_policy(VERSION 3.25)
set(sums_file ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS)
set(lines "")
set(names "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  file(SHA256 ${package} hash)
  list(APPEND lines "${name}  ${hash}")
  list(APPEND names ${name})
endforeach()
if(EXISTS ${sums_file})
  file(STRINGS ${sums_file} old_lines)
  foreach(line IN LISTS old_lines)
    if(line MATCHES "^([0-9a-f]+)  (.+)$" AND NOT CMAKE_MATCH_2 IN_LIST names
       AND EXISTS ${CPACK_PACKAGE_DIRECTORY}/${CMAKE_MATCH_2})
      list(APPEND lines "${CMAKE_MATCH_2}  ${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
# Sorted by name, then written hash first.
list(SORT lines)
set(text "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^(.+)  ([0-9a-f]+)$" "\\2  \\1" line "${line}")
  string(APPEND text "${line}\n")
endforeach()
file(WRITE ${sums_file} "${text}")
