# Run by CPack on the packages it made. CPack packs a tarball's and a zip's
# files in the order the file system lists them, which differs from one file
# system to another; this packs them again from the same staged files, in
# the order of their names, with the same owners (root), modes and time
# stamps (SOURCE_DATE_EPOCH, as the staged files have; a zip's in UTC, as
# cpack-project.cmake sets TZ), and gzip's header without a name or a time.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    set(ending .tar.gz)
  elseif(package MATCHES "\\.zip$")
    set(ending .zip)
  else()
    continue()
  endif()
  # The archive's one folder, staged beside it under the same name.
  get_filename_component(folder ${package} NAME)
  string(REPLACE "${ending}" "" folder "${folder}")
  file(GLOB_RECURSE staged LIST_DIRECTORIES true RELATIVE ${CPACK_TOPLEVEL_DIRECTORY}
       "${CPACK_TOPLEVEL_DIRECTORY}/${folder}/*")
  list(APPEND staged ${folder})
  list(SORT staged)
  string(REPLACE ";" "\n" names "${staged}\n")
  file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/${folder}.names "${names}")
  file(REMOVE ${package})
  if(ending STREQUAL .tar.gz)
    execute_process(COMMAND tar --create --no-recursion --files-from=${folder}.names --format=gnu
                            --owner=root:0 --group=root:0 --mtime=@$ENV{SOURCE_DATE_EPOCH}
                    COMMAND gzip -n -9
                    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} OUTPUT_FILE ${package}
                    COMMAND_ERROR_IS_FATAL ANY)
  else()
    # -X: no owner and no time fields of Unix beside the DOS time stamp.
    execute_process(COMMAND zip -X -q -9 -y ${package} -@
                    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} INPUT_FILE ${folder}.names
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
