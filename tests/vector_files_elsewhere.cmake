# Compiles the vector files and lib/implementations.cpp for a processor
# without AVX2 or the 16-byte vectors, with TAVJOIN_AVX2 and TAVJOIN_VECTORS
# defined as CMake defines them when it builds for several processors at
# once (a universal macOS binary): the vector files must define nothing
# there, and implementations.cpp must call none of them.
#   cmake -DCXX=i686-linux-gnu-g++ -DNM=nm -DSOURCE=<source folder> -DFOLDER=<scratch> -P vector_files_elsewhere.cmake
file(MAKE_DIRECTORY ${FOLDER})
set(failures "")
foreach(file frame_starts_avx2 frame_passes_avx2 frame_starts_vectors implementations)
  set(object ${FOLDER}/${file}.o)
  execute_process(COMMAND ${CXX} -std=c++20 -O2 -Wall -Wextra -Werror -DTAVJOIN_AVX2 -DTAVJOIN_VECTORS
                          -I${SOURCE}/lib -c ${SOURCE}/lib/${file}.cpp -o ${object}
                  ERROR_VARIABLE said RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(APPEND failures "${file}.cpp does not compile:\n${said}")
    continue()
  endif()
  if(file STREQUAL "implementations")
    set(asked --undefined-only)
  else()
    set(asked --defined-only)
  endif()
  execute_process(COMMAND ${NM} ${asked} ${object} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # Code, defined or called: the constants of buffer_sizes.h may stay.
  if(symbols MATCHES "[TtWwU] [^\n]*(avx2|vectors)")
    list(APPEND failures "${file}.cpp (nm ${asked}):\n${symbols}")
  endif()
endforeach()
file(REMOVE_RECURSE ${FOLDER})
if(failures)
  list(JOIN failures "\n" listed)
  message(FATAL_ERROR "the vector files where the processor has no vectors:\n${listed}")
endif()
