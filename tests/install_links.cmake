# The installation's lower-case links: made beside their files in a fresh
# folder and over an earlier installation, and left out where the name
# already is the file itself, as on a file system that ignores case (macOS's
# by default). Linux cannot ignore case: a hard link gives the file that
# second name here, which is what the installation looks for.
#   cmake -DBUILD=<build folder> -DFOLDER=<scratch> "-DLINKS=bin/tavjoin;..." -P install_links.cmake
file(REMOVE_RECURSE ${FOLDER})
set(failures "")

function(install_into_folder)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${FOLDER}
                  OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the installation failed:\n${said}")
  endif()
endfunction()

# Each link, as it stands after an installation: links to its file, or,
# where hard_links, is the file itself under the second name; the file
# itself a regular file with its content.
function(check_links when hard_links)
  foreach(link IN LISTS LINKS)
    get_filename_component(folder ${FOLDER}/${link} DIRECTORY)
    get_filename_component(name ${link} NAME)
    string(SUBSTRING ${name} 0 1 first)
    string(SUBSTRING ${name} 1 -1 rest)
    string(TOUPPER ${first} first)
    set(target ${folder}/${first}${rest})
    if(IS_SYMLINK ${target} OR NOT EXISTS ${target})
      list(APPEND failures "${when}: ${target} is no longer the file itself")
    else()
      file(SIZE ${target} size)
      if(size EQUAL 0)
        list(APPEND failures "${when}: ${target} is empty")
      endif()
    endif()
    if(hard_links)
      if(IS_SYMLINK ${FOLDER}/${link})
        list(APPEND failures "${when}: ${link} replaced the file's own name with a link")
      endif()
    else()
      file(READ_SYMLINK ${FOLDER}/${link} points_to)
      if(NOT points_to STREQUAL "${first}${rest}")
        list(APPEND failures "${when}: ${link} links to '${points_to}', not ${first}${rest}")
      endif()
    endif()
  endforeach()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

install_into_folder()
check_links("a fresh installation" OFF)
install_into_folder()
check_links("an installation over the last" OFF)
foreach(link IN LISTS LINKS)
  file(READ_SYMLINK ${FOLDER}/${link} target)
  get_filename_component(folder ${FOLDER}/${link} DIRECTORY)
  file(REMOVE ${FOLDER}/${link})
  file(CREATE_LINK ${folder}/${target} ${FOLDER}/${link})
endforeach()
install_into_folder()
check_links("an installation where the lower-case name is the file" ON)

file(REMOVE_RECURSE ${FOLDER})
if(failures)
  list(JOIN failures "\n  " listed)
  message(FATAL_ERROR "the lower-case links:\n  ${listed}")
endif()
