# The files a Debian package needs beside the binary, in ${package_files}:
# copyright in Debian's machine-readable format, with the text of LICENSE
# and the notices of the libraries linked into the binary, if any;
# changelog.gz (made by changelog.cmake), README.md.gz and the man page
# gzipped, with a tavjoin.1.gz link for the lowercase command. gzip -n
# records no name and no time, so the same text gives the same bytes.

if(TAVJOIN_COPYRIGHT_NOTICES)
  set(TAVJOIN_COPYRIGHT_NOTICES "\n${TAVJOIN_COPYRIGHT_NOTICES}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${package_files}/copyright @ONLY)

configure_file(README.md ${package_files}/README.md COPYONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${package_files}/changelog.gz ${package_files}/Tavjoin.1.gz ${package_files}/README.md.gz
                   COMMAND ${GZIP} -n -9 -k -f changelog Tavjoin.1 README.md
                   DEPENDS ${package_files}/changelog ${package_files}/Tavjoin.1 ${package_files}/README.md
                   WORKING_DIRECTORY ${package_files} VERBATIM)
add_custom_target(debian_files ALL DEPENDS ${package_files}/changelog.gz ${package_files}/Tavjoin.1.gz
                                           ${package_files}/README.md.gz)
file(CREATE_LINK Tavjoin.1.gz ${package_files}/tavjoin.1.gz SYMBOLIC)
