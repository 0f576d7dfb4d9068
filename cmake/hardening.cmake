# The code generation of every target, in one place: the optimisation of the
# builds that ship, the hardening of every binary, and the flags that keep
# the build folder out of them. Included by CMakeLists.txt before any target.

# One optimisation level for every build that ships: the x86-64 packages come
# from Release, those of the cross targets from RelWithDebInfo (the build
# whose suite ran). With -O2 three channels took up to a fifth longer than
# with -O3 (bench/run.sh). Only where the packager set nothing: a cache
# value other than CMake's own default is theirs, and kept.
set(shipping_flags_RELEASE "-O3 -DNDEBUG")
set(shipping_flags_RELWITHDEBINFO "-O3 -g -DNDEBUG")
foreach(config RELEASE RELWITHDEBINFO)
  string(STRIP "${CMAKE_CXX_FLAGS_${config}_INIT}" cmake_default)
  if(CMAKE_CXX_FLAGS_${config} STREQUAL cmake_default)
    set(CMAKE_CXX_FLAGS_${config} "${shipping_flags_${config}}")
  endif()
endforeach()

# The mixing loops at -O3 whatever the build type and the flags a packager
# gives (dh's build type None, -O2 from dpkg-buildflags or Fedora's
# %optflags): at -O2 three channels took 1.45 times as long (doc/speed.md).
# A file's own options come after every flag of the build, so this -O3
# outranks theirs; where the build's last level is -O3 already, nothing is
# added. A Debug build keeps the level it asks for, for the debugger.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(build_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
set(build_optimisation "")
if(build_flags MATCHES ".*(^| )(-O[^ ]*)")
  set(build_optimisation ${CMAKE_MATCH_2})
endif()
if(NOT build_optimisation STREQUAL "-O3")
  set(hot_files lib/frame_copier.cpp lib/block_pipeline.cpp lib/frame_passes.cpp lib/frame_passes_avx2.cpp
                lib/frame_starts.cpp lib/frame_starts_vectors.cpp lib/frame_starts_avx2.cpp lib/stream.cpp)
  set_property(SOURCE ${hot_files} APPEND PROPERTY COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
endif()

# A canary in every function with an array or an address taken; asked at
# the link as well, where mingw-w64 needs it for its libssp.
add_compile_options(-fstack-protector-strong)
add_link_options(-fstack-protector-strong)

# The C library's checked variants of calls whose buffer size the compiler
# knows, at level 2 at least; it needs optimisation, and it hides from
# AddressSanitizer the calls that it checks, so the sanitizer builds go
# without. A higher level that the flags ask for (a distribution's
# -D_FORTIFY_SOURCE=3, Fedora's -Wp,-D_FORTIFY_SOURCE=3) or that the
# compiler defines itself when it optimises is kept: the last one named wins.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(fortify_level 0)
  if(build_flags MATCHES ".*_FORTIFY_SOURCE=([0-9]+)")
    set(fortify_level ${CMAKE_MATCH_1})
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -O2 -dM -E -x c++ - INPUT_FILE /dev/null
                    OUTPUT_VARIABLE predefined ERROR_QUIET)
    if(predefined MATCHES "#define _FORTIFY_SOURCE ([0-9]+)")
      set(fortify_level ${CMAKE_MATCH_1})
    endif()
  endif()
  if(fortify_level LESS 2)
    set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
  endif()
endif()

# No path of the source or build folder in a binary (debug information,
# __FILE__), so that any folder builds the same bytes: both become ".", so
# that a debugger started in the source folder finds the sources. The last
# map that matches wins, and the build folder may lie inside the source one.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")

if(WIN32)
  # ASLR with 64-bit addresses, DEP; and no link time in the PE header.
  add_link_options(LINKER:--dynamicbase,--high-entropy-va,--nxcompat,--no-insert-timestamp)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The hardening of GNU/Linux binaries (another system asks its own).
  # Windows probes every large stack frame already; Linux needs it asked.
  add_compile_options(-fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
    add_compile_options(-fcf-protection)
  endif()
  # Position independent, so that the system loads it at a random address:
  # the executables' own code as -fPIE, the libraries' (whose objects the
  # shared library is linked from too, and the tool from the static one)
  # as -fPIC; the executables linked as PIEs, a static build as a static
  # PIE, which relocates itself. -pie beside -static-pie would make the
  # binary dynamic again. Hidden (CMakeLists.txt), the library's own names
  # bind inside it as a PIE's do.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(executable "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
  if(TAVJOIN_STATIC)
    add_link_options("$<${executable}:-static-pie>")
  else()
    add_link_options("$<${executable}:-pie>")
  endif()
  # Relocations made read-only, all of them resolved at start.
  add_link_options(LINKER:-z,relro,-z,now)
endif()
