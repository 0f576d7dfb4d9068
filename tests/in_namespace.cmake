# Fails when an object file of the project defines a function or a variable
# outside namespace tavjoin: every name of ours but main lives there, so
# that the mixing core can be linked beside other code without a clash.
# Allowed outside: main, the system calls' wrappers of the fault layer and
# the fuzzer's entry point (C names, fixed by their tools), and what the
# compiler makes of its own (static initialisers, local labels).
#   cmake -DNM=nm "-DOBJECTS=a.o;b.o" -P in_namespace.cmake
set(objects ${OBJECTS})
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
    # Mangled: a name of the global namespace, a static one there, or one of
    # its anonymous namespace (with their local statics, guards, type data).
    if(name MATCHES "^_Z(Z|GVZ|GV|T[VIS])?(L?[0-9]|N12_GLOBAL__N_1)" AND
       NOT name MATCHES "^_Z[0-9]+__static_initialization_and_destruction_")
      list(APPEND outside "${object}: ${name}")
    elseif(NOT name MATCHES "^_Z" AND
           NOT name MATCHES "^(main|LLVMFuzzerTestOneInput|__wrap_.*|__tcf_[0-9]+|_GLOBAL__sub_I_.*|\\..*|DW\\.ref\\..*)$")
      list(APPEND outside "${object}: ${name}")
    endif()
  endforeach()
endforeach()
if(outside)
  list(JOIN outside "\n  " listed)
  message(FATAL_ERROR "defined outside namespace tavjoin:\n  ${listed}")
endif()
