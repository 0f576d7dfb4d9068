# Cross-building Tavjoin for 32-bit x86 Linux with Debian's i686 cross
# compiler. The tests run natively on an x86-64 kernel.
set(triplet i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# The i686 preset links statically (TAVJOIN_STATIC): an x86-64 system seldom
# has the 32-bit loader and libraries that its tests would need.
