# Fails when the tool built over the generic POSIX layer imports a call that
# Linux alone has, as the Linux layer does: the proof, on Linux, that the
# build chose the generic files and that they stay portable.
#   cmake -DNM=nm -DBINARY=Tavjoin -P no_calls_of_linux.cmake
execute_process(COMMAND ${NM} -D --undefined-only ${BINARY} OUTPUT_VARIABLE imports RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not list what ${BINARY} imports")
endif()
# CPU_COUNT is __sched_cpucount in glibc.
foreach(call eventfd sched_getaffinity __sched_cpucount)
  if(imports MATCHES "[ \n]${call}(@|\n)")
    message(SEND_ERROR "${BINARY} calls ${call}, which Linux alone has")
  endif()
endforeach()
