# Cross-building Tavjoin for 32-bit ARM Linux (hard float) with Debian's
# arm-linux-gnueabihf cross compiler. The tests run under qemu-user.
set(triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
