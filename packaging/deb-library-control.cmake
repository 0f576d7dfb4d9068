# Run by CPack on the packages it made, before deb-member-modes.cmake: what
# CPack 3.25 cannot write into the control member of the library's Debian
# packages (developer-packages.cmake names them):
#
# - the field Multi-Arch: same, in every one of them;
# - in the shared library's, the ldconfig trigger (activate-noawait
#   ldconfig) in place of CPack's postinst and postrm, which call ldconfig
#   themselves, as Debian's policy no longer allows, and a symbols file,
#   every name the library exports since this version, as dpkg-gensymbols
#   would write it for the first release of the library.
#
# The control member is packed again in the order of the names, owned by
# root, modes 0644, times SOURCE_DATE_EPOCH, gzip without a name or a time;
# the package's other members keep their bytes and their ar headers (the
# control member's size field is its new size). An ar member's header is
# 60 bytes: its size is 10 of them at offset 48; the members follow the
# 8-byte magic, each padded to an even length.
cmake_policy(VERSION 3.25)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name ${package} NAME)
  if(NOT file_name MATCHES "^([^_]+)_.*\\.deb$" OR NOT CMAKE_MATCH_1 IN_LIST CPACK_TAVJOIN_MULTIARCH_PACKAGES)
    continue()
  endif()
  set(package_name ${CMAKE_MATCH_1})
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/control-${package_name})
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/control ${work}/data)

  # The members, each copied into a file of its own.
  file(SIZE ${package} package_size)
  set(offset 8)
  set(members "")
  while(offset LESS package_size)
    file(READ ${package} header OFFSET ${offset} LIMIT 60)
    string(REGEX MATCH "^[^ /]+" member_name "${header}")
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR data_offset "${offset} + 60")
    execute_process(COMMAND dd if=${package} of=${work}/${member_name} iflag=skip_bytes,count_bytes
                            skip=${data_offset} count=${member_size} bs=65536 status=none
                    COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND members ${member_name})
    set(header_${member_name} "${header}")
    math(EXPR offset "${data_offset} + ${member_size} + ${member_size} % 2")
  endwhile()
  if(NOT "control.tar.gz" IN_LIST members OR NOT "data.tar.gz" IN_LIST members)
    message(FATAL_ERROR "${package}: no control.tar.gz or data.tar.gz among its members (${members})")
  endif()

  execute_process(COMMAND tar -xzf ${work}/control.tar.gz -C ${work}/control COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${work}/control/control control)
  string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control "${control}")
  if(NOT control MATCHES "\nMulti-Arch: same\n")
    message(FATAL_ERROR "${package}: no Architecture field in its control file")
  endif()
  file(WRITE ${work}/control/control "${control}")

  if(package_name STREQUAL CPACK_TAVJOIN_SHARED_LIBRARY_PACKAGE)
    file(REMOVE ${work}/control/postinst ${work}/control/postrm)
    file(WRITE ${work}/control/triggers "activate-noawait ldconfig\n")
    # The exported names, read from the library (its SONAME's file).
    execute_process(COMMAND tar -xzf ${work}/data.tar.gz -C ${work}/data COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE libraries LIST_DIRECTORIES false "${work}/data/*.so.*")
    set(symbols "")
    set(soname "")
    foreach(library IN LISTS libraries)
      if(IS_SYMLINK ${library})
        continue()
      endif()
      execute_process(COMMAND readelf -dW ${library} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
      if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
        message(FATAL_ERROR "${library}: no SONAME")
      endif()
      set(soname ${CMAKE_MATCH_1})
      # readelf --dyn-syms: Num: Value Size Type Bind Vis Ndx Name; the
      # defined global names (Ndx not UND, nor ABS as a version node is).
      execute_process(COMMAND readelf --dyn-syms -W ${library} OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
      string(REPLACE "\n" ";" table "${table}")
      foreach(line IN LISTS table)
        if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +(FUNC|OBJECT|TLS) +(GLOBAL|WEAK) +DEFAULT +[0-9]+ +([^ @]+)")
          list(APPEND symbols " ${CMAKE_MATCH_3}@Base ${CPACK_PACKAGE_VERSION}")
        endif()
      endforeach()
    endforeach()
    if(soname STREQUAL "" OR symbols STREQUAL "")
      message(FATAL_ERROR "${package}: no shared library, or one that exports nothing")
    endif()
    list(SORT symbols)
    list(JOIN symbols "\n" symbols)
    file(WRITE ${work}/control/symbols "${soname} ${package_name} #MINVER#
* Build-Depends-Package: ${CPACK_TAVJOIN_BUILD_DEPENDS_PACKAGE}
${symbols}
")
  endif()

  file(GLOB control_files LIST_DIRECTORIES false RELATIVE ${work}/control "${work}/control/*")
  list(SORT control_files)
  list(TRANSFORM control_files PREPEND ./)
  foreach(file IN LISTS control_files)
    file(CHMOD ${work}/control/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  execute_process(COMMAND tar --create --no-recursion --format=gnu --owner=root:0 --group=root:0
                          --mtime=@$ENV{SOURCE_DATE_EPOCH} -C ${work}/control ${control_files}
                  COMMAND gzip -n -9
                  OUTPUT_FILE ${work}/control.tar.gz COMMAND_ERROR_IS_FATAL ANY)
  file(SIZE ${work}/control.tar.gz control_size)
  string(SUBSTRING "${header_control.tar.gz}" 0 48 head)
  string(SUBSTRING "${control_size}          " 0 10 size_field)
  set(header_control.tar.gz "${head}${size_field}`\n")

  # The package again, member by member.
  file(WRITE ${work}/package.deb "!<arch>\n")
  foreach(member IN LISTS members)
    file(APPEND ${work}/package.deb "${header_${member}}")
    execute_process(COMMAND dd if=${work}/${member} of=${work}/package.deb oflag=append conv=notrunc
                            bs=65536 status=none
                    COMMAND_ERROR_IS_FATAL ANY)
    file(SIZE ${work}/${member} member_size)
    math(EXPR odd "${member_size} % 2")
    if(odd)
      file(APPEND ${work}/package.deb "\n")
    endif()
  endforeach()
  file(RENAME ${work}/package.deb ${package})
  file(REMOVE_RECURSE ${work})
endforeach()
