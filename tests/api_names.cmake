# The names of the library's calls that the header declares (every
# tavjoin_...( in it), in the list result: the names that the library may
# define outside namespace tavjoin and that its shared build exports.
function(api_names header result)
  file(STRINGS ${header} declarations REGEX "tavjoin_[a-z_]+\\(")
  string(REGEX MATCHALL "tavjoin_[a-z_]+\\(" names "${declarations}")
  list(TRANSFORM names REPLACE "\\($" "")
  list(REMOVE_DUPLICATES names)
  if(NOT names)
    message(FATAL_ERROR "no names of the API in ${header}")
  endif()
  set(${result} ${names} PARENT_SCOPE)
endfunction()
