# Run by CPack on the packages it made. CPack writes the members of a Debian
# package's ar archive (debian-binary, control.tar.gz, data.tar.gz) with the
# modes the umask gave their files; each becomes 100644, so that the package
# is the same under any umask. An ar member's header is 60 bytes of text:
# the mode is 8 of them at offset 40, the size 10 at offset 48; the members
# follow the 8-byte magic, each padded to an even length.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${package} package_size)
  set(offset 8)
  while(offset LESS package_size)
    file(READ ${package} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_offset "${offset} + 40")
    execute_process(COMMAND printf "%-8s" 100644
                    COMMAND dd of=${package} bs=1 seek=${mode_offset} conv=notrunc status=none
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
