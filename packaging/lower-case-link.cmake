# Installs a lower-case link beside the file it names (`tavjoin` beside
# `Tavjoin`, `tavjoin.1.gz` beside `Tavjoin.1.gz`), unless the link's name
# already is that file: on a file system that ignores case (macOS's by
# default) the two names are one, and the link would replace the file with
# a link to itself. Run by the installation, so that it looks at the folder
# it installs into: packaging.cmake's install_lower_case_link calls
#   install_lower_case_link_now(<link> <folder>)
# with the link as made in the build folder (a symbolic link) and where it
# goes, relative to CMAKE_INSTALL_PREFIX or absolute.
function(install_lower_case_link_now link folder)
  if(IS_ABSOLUTE "${folder}")
    set(destination "${folder}")
  else()
    set(destination "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  get_filename_component(link_name "${link}" NAME)
  file(READ_SYMLINK "${link}" target_name)
  set(installed_link "$ENV{DESTDIR}${destination}/${link_name}")
  set(installed_target "$ENV{DESTDIR}${destination}/${target_name}")

  # One file under both names: the link's name is no symbolic link and has the
  # target's inode (a name that differs only in case, or a hard link).
  set(one_file OFF)
  if(EXISTS "${installed_link}" AND NOT IS_SYMLINK "${installed_link}")
    set(inodes "")
    foreach(path "${installed_target}" "${installed_link}")
      execute_process(COMMAND ls -di "${path}" OUTPUT_VARIABLE listed RESULT_VARIABLE status)
      if(status EQUAL 0 AND listed MATCHES "^ *([0-9]+) ")
        list(APPEND inodes ${CMAKE_MATCH_1})
      endif()
    endforeach()
    list(LENGTH inodes count)
    if(count EQUAL 2)
      list(GET inodes 0 target_inode)
      list(GET inodes 1 link_inode)
      if(target_inode STREQUAL link_inode)
        set(one_file ON)
      endif()
    endif()
  endif()

  if(one_file)
    message(STATUS "Not installing ${installed_link}: the name is ${target_name} itself here")
  else()
    file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${link}")
    # What the installation's manifest lists.
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  endif()
endfunction()
