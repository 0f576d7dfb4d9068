# Fails when an object file of the project defines a function or a variable
# outside namespace tavjoin: every name of ours but main lives there, so
# that the mixing core can be linked beside other code without a clash.
# Allowed outside: main, the system calls' wrappers of the fault layer and
# the fuzzer's entry point (C names, fixed by their tools), and what the
# compiler, the C++ library and the sanitizers make of their own (names
# that begin with an underscore or a dot).
# The C names of the library's API (tavjoin_..., those API_HEADER declares)
# are allowed too, and no other C name of that prefix.
#   cmake -DNM=nm "-DOBJECTS=a.o;b.o" -DAPI_HEADER=tavjoin.h -P in_namespace.cmake
set(objects ${OBJECTS})
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
file(STRINGS ${API_HEADER} api_declarations REGEX "tavjoin_[a-z_]+\\(")
string(REGEX MATCHALL "tavjoin_[a-z_]+\\(" api_names "${api_declarations}")
list(TRANSFORM api_names REPLACE "\\($" "")
if(NOT api_names)
  message(FATAL_ERROR "no names of the API in ${API_HEADER}")
endif()
if(NOT objects)
  message(FATAL_ERROR "no object files to look at")
endif()
set(outside "")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} --defined-only ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not list the symbols of ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-fA-F]* [TtWwDdBbRrVv] ([^ ]+)$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    # With the suffix of a part the compiler split off (.cold) or cloned.
    string(REGEX REPLACE "\\..*$" "" unsuffixed "${name}")
    if(unsuffixed IN_LIST api_names)
      continue()
    endif()
    # Mangled: a name of the global namespace or a static one there (with
    # their local statics, guards and type data), or one of the global
    # anonymous namespace. Names that begin with two underscores are the
    # compiler's and the C++ library's.
    if(name MATCHES "^_Z(Z|GVZ|GV|T[VIS])?L?[0-9]+(.*)$")
      if(NOT CMAKE_MATCH_2 MATCHES "^__")
        list(APPEND outside "${object}: ${name}")
      endif()
    elseif(name MATCHES "^_Z(Z|GVZ|GV|T[VIS])?N12_GLOBAL__N_1")
      list(APPEND outside "${object}: ${name}")
    # Unmangled: C names, which ours are only where a tool fixes them; the
    # compiler's and the sanitizers' own begin with an underscore or a dot.
    elseif(NOT name MATCHES "^_Z" AND NOT name MATCHES "^(main|LLVMFuzzerTestOneInput|[_.].*|DW\\.ref\\..*)$")
      list(APPEND outside "${object}: ${name}")
    endif()
  endforeach()
endforeach()
if(outside)
  list(JOIN outside "\n  " listed)
  message(FATAL_ERROR "defined outside namespace tavjoin:\n  ${listed}")
endif()
