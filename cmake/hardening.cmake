# The code generation of every target, in one place: the optimisation of the
# builds that ship, the hardening of every binary, and the flags that keep
# the build folder out of them. Included by CMakeLists.txt before any target.

# One optimisation level for every build that ships: the x86-64 packages come
# from Release, those of the cross targets from RelWithDebInfo (the build
# whose suite ran). With -O2 three channels took up to a fifth longer than
# with -O3 (bench/run.sh).
set(CMAKE_CXX_FLAGS_RELEASE "-O3 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O3 -g -DNDEBUG")

# A canary in every function with an array or an address taken; asked at
# the link as well, where mingw-w64 needs it for its libssp.
add_compile_options(-fstack-protector-strong)
add_link_options(-fstack-protector-strong)

# The C library's checked variants of calls whose buffer size the compiler
# knows; it needs optimisation, and it hides from AddressSanitizer the calls
# that it checks, so the sanitizer builds go without.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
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
  # a static build as a static PIE, which relocates itself. -pie beside
  # -static-pie would make the binary dynamic again.
  add_compile_options(-fPIE)
  if(TAVJOIN_STATIC)
    add_link_options(-static-pie)
  else()
    add_link_options(-pie)
  endif()
  # Relocations made read-only, all of them resolved at start.
  add_link_options(LINKER:-z,relro,-z,now)
endif()
