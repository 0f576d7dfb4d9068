# Fails unless the shared library exports exactly the calls that the header
# declares: no call missing (hidden by a lost TAVJOIN_API), and no other
# name (a helper of ours, the C++ library's template code) that a program
# could come to depend on. An ELF library's dynamic symbols as nm lists
# them; a DLL's export table as objdump prints it.
#   cmake -DLIBRARY=libtavjoin.so -DNM=nm -DAPI_HEADER=tavjoin.h -P exported_names.cmake
#   cmake -DLIBRARY=libtavjoin.dll -DOBJDUMP=objdump -DAPI_HEADER=tavjoin.h -P exported_names.cmake
include(${CMAKE_CURRENT_LIST_DIR}/api_names.cmake)
api_names(${API_HEADER} expected)

if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  # The names follow their ordinals: "\t[   0] tavjoin_error_code".
  set(line_pattern "^\t\\[ *[0-9]+\\] ([^ ]+)$")
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  # With the version of the symbol, where it has one (name@@VERSION).
  set(line_pattern "^[0-9a-fA-F]* [A-Za-z] ([^ @]+)(@.*)?$")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not list the names that ${LIBRARY} exports")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "${line_pattern}")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
set(failures "")
if(missing)
  list(JOIN missing "\n  " listed)
  list(APPEND failures "calls of the header that ${LIBRARY} does not export:\n  ${listed}")
endif()
if(extra)
  list(JOIN extra "\n  " listed)
  list(APPEND failures "names that ${LIBRARY} exports beside the header's calls:\n  ${listed}")
endif()
if(failures)
  list(JOIN failures "\n" listed)
  message(FATAL_ERROR "${listed}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY} exports the header's ${count} calls and nothing else")
