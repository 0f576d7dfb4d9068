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
# With -DSELF_TEST=ON it checks instead that it reads the symbols of ELF
# and of Mach-O alike, from lines of each.

# Whether the object file is Mach-O (macOS), where every symbol of the
# language takes one more leading underscore: its magic number, in either
# byte order, or a universal file's that holds one per processor.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)

function(is_mach_o object result)
  file(READ ${object} magic LIMIT 4 HEX)
  if(magic MATCHES "^(feedface|feedfacf|cefaedfe|cffaedfe|cafebabe)$")
    set(${result} ON PARENT_SCOPE)
  else()
    set(${result} OFF PARENT_SCOPE)
  endif()
endfunction()

# The names of nm's lines (symbols, its whole output) that stand outside
# namespace tavjoin, each as "label: name", in the list outside.
function(names_outside symbols mach_o label outside)
  set(found "")
  set(types "TtWwDdBbRrVv")
  if(mach_o)
    # Constant data and the like, in sections of their own.
    string(APPEND types "Ss")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-fA-F]* [${types}] ([^ ]+)$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    if(mach_o)
      # Without the underscore, a name of the assembler's own (ltmp0, l_.str).
      if(NOT name MATCHES "^_(.+)$")
        continue()
      endif()
      set(name ${CMAKE_MATCH_1})
    endif()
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
        list(APPEND found "${label}: ${name}")
      endif()
    elseif(name MATCHES "^_Z(Z|GVZ|GV|T[VIS])?N12_GLOBAL__N_1")
      list(APPEND found "${label}: ${name}")
    # Unmangled: C names, which ours are only where a tool fixes them (and
    # main's cold part, which GCC may split off); the compiler's and the
    # sanitizers' own begin with an underscore or a dot.
    elseif(NOT name MATCHES "^_Z" AND NOT name MATCHES "^(main(\\.cold)?|LLVMFuzzerTestOneInput|[_.].*|DW\\.ref\\..*)$")
      list(APPEND found "${label}: ${name}")
    endif()
  endforeach()
  set(${outside} "${found}" PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  # Lines of nm for names in the namespace and out of it, in ELF's form;
  # Mach-O's are the same names with one more underscore. The API's one C
  # name here is tavjoin_stream_mix.
  set(api_names tavjoin_stream_mix)
  set(inside_lines
    "0000000000000010 T _ZN7tavjoin10copy_frameElPh"
    "0000000000000000 B _ZN7tavjoin12_GLOBAL__N_19run_stopE"
    "0000000000000000 W _ZNSt6vectorIiSaIiEED2Ev"
    "0000000000000000 T main"
    "0000000000000000 T __wrap_read"
    "0000000000000000 T _ZL9__helperv"
    "0000000000000000 T tavjoin_stream_mix"
    "0000000000000000 t tavjoin_stream_mix.cold")
  set(outside_lines
    "0000000000000000 T _Z9stray_funv"
    "0000000000000000 D _ZL12stray_static"
    "0000000000000000 T _ZN12_GLOBAL__N_15strayEv"
    "0000000000000000 T stray_c_function"
    "0000000000000000 R _ZTV5Stray"
    "0000000000000000 T tavjoin_helper")
  set(failures "")
  foreach(mach_o OFF ON)
    foreach(kind inside outside)
      foreach(line IN LISTS ${kind}_lines)
        if(mach_o)
          string(REGEX REPLACE " ([^ ]+)$" " _\\1" line "${line}")
        endif()
        names_outside("${line}" ${mach_o} test found)
        if("${found}" STREQUAL "")
          set(verdict inside)
        else()
          set(verdict outside)
        endif()
        if(NOT verdict STREQUAL kind)
          list(APPEND failures "a name ${kind} taken for one ${verdict}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  # Mach-O's own: the assembler's local names, and constant data (S).
  names_outside("0000000000000000 s ltmp0\n0000000000000000 s l_.str" ON test found)
  if(found)
    list(APPEND failures "Mach-O: the assembler's local names taken for ours: ${found}")
  endif()
  names_outside("0000000000000000 S __ZL5table" ON test found)
  if(NOT found)
    list(APPEND failures "Mach-O: constant data outside the namespace passed")
  endif()
  # The magic numbers: ELF's, and Mach-O's for 64 bits as a little-endian
  # processor writes it, and a universal file's.
  string(ASCII 127 69 76 70 elf_magic)
  string(ASCII 207 250 237 254 mach_o_magic)
  string(ASCII 202 254 186 190 universal_magic)
  foreach(format elf mach_o universal)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/in_namespace_${format}.o)
    file(WRITE ${object} "${${format}_magic}rest of the file")
    is_mach_o(${object} read_as_mach_o)
    file(REMOVE ${object})
    if(format STREQUAL "elf" AND read_as_mach_o OR NOT format STREQUAL "elf" AND NOT read_as_mach_o)
      list(APPEND failures "an object file of ${format} read as Mach-O: ${read_as_mach_o}")
    endif()
  endforeach()
  if(failures)
    list(JOIN failures "\n  " listed)
    message(FATAL_ERROR "misread:\n  ${listed}")
  endif()
  return()
endif()

set(objects ${OBJECTS})
include(${CMAKE_CURRENT_LIST_DIR}/api_names.cmake)
api_names(${API_HEADER} api_names)
if(NOT objects)
  message(FATAL_ERROR "no object files to look at")
endif()
set(outside "")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} --defined-only ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not list the symbols of ${object}")
  endif()
  is_mach_o(${object} mach_o)
  names_outside("${symbols}" ${mach_o} ${object} found)
  list(APPEND outside ${found})
endforeach()
if(outside)
  list(JOIN outside "\n  " listed)
  message(FATAL_ERROR "defined outside namespace tavjoin:\n  ${listed}")
endif()
