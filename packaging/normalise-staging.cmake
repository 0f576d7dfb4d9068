# Run by CPack on the files staged for a package, before it packs them.
cmake_policy(VERSION 3.25)

# The source release holds the files that git tracks and no other: CPack
# staged the whole source folder but for the build folders and git's own.
# Without a checkout whose top is the source folder (an unpacked source
# release, or a checkout that git refuses), every staged file stays.
if(CPACK_INSTALLED_DIRECTORIES)
  execute_process(COMMAND git rev-parse --show-toplevel WORKING_DIRECTORY ${CPACK_TAVJOIN_SOURCE_DIR}
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND top STREQUAL CPACK_TAVJOIN_SOURCE_DIR)
    execute_process(COMMAND git -c core.quotePath=off ls-files WORKING_DIRECTORY ${CPACK_TAVJOIN_SOURCE_DIR}
                    OUTPUT_VARIABLE tracked COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" tracked "${tracked}")
    file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${CPACK_TEMPORARY_DIRECTORY}
         "${CPACK_TEMPORARY_DIRECTORY}/*")
    foreach(name IN LISTS staged)
      if(NOT name IN_LIST tracked)
        file(REMOVE ${CPACK_TEMPORARY_DIRECTORY}/${name})
      endif()
    endforeach()
    execute_process(COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -mindepth 1 -depth -type d -empty -delete
                    COMMAND_ERROR_IS_FATAL ANY)
  else()
    message(STATUS "Not a git checkout: the source release holds every file but the build folders")
  endif()
endif()

# Modes from the build machine's umask never reach a package: folders and
# executables 0755, every other file 0644. Every time stamp is the source's:
# CPack's archives take SOURCE_DATE_EPOCH anyway, but rpmbuild only lowers
# the later ones to it, and a checkout's files may be older.
foreach(kind_and_mode IN ITEMS "-type;d;0755" "-type;f;-perm;/u+x;0755" "-type;f;!;-perm;/u+x;0644")
  list(POP_BACK kind_and_mode mode)
  execute_process(COMMAND find ${CPACK_TEMPORARY_DIRECTORY} ${kind_and_mode} -exec chmod ${mode} {} +
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
                COMMAND_ERROR_IS_FATAL ANY)

# The sections that Debian's own stripping removes as well: the compilers'
# names and versions, and an empty note; and as it does, the static
# library's debugging information, in a deterministic archive. The links to
# the shared library are left alone: strip would replace each with a copy.
if(CPACK_TAVJOIN_STRIP)
  file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_DIRECTORY}/Tavjoin" "${CPACK_TEMPORARY_DIRECTORY}/libtavjoin.so.*")
  foreach(binary IN LISTS binaries)
    if(NOT IS_SYMLINK ${binary})
      execute_process(COMMAND ${CPACK_TAVJOIN_STRIP} --remove-section=.comment --remove-section=.note ${binary}
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
  file(GLOB_RECURSE archives "${CPACK_TEMPORARY_DIRECTORY}/libtavjoin.a")
  foreach(archive IN LISTS archives)
    execute_process(COMMAND ${CPACK_TAVJOIN_STRIP} --strip-debug --remove-section=.comment --remove-section=.note
                            --enable-deterministic-archives ${archive}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
