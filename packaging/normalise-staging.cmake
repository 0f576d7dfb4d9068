# Run by CPack on the files staged for a package, before it packs them.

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
# names and versions, and an empty note.
if(CPACK_TAVJOIN_STRIP)
  file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_DIRECTORY}/Tavjoin")
  foreach(binary IN LISTS binaries)
    execute_process(COMMAND ${CPACK_TAVJOIN_STRIP} --remove-section=.comment --remove-section=.note ${binary}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
