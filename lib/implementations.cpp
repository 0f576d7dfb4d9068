#include "implementations.h"

#include "frame_passes.h"

namespace tavjoin {

#ifdef TAVJOIN_AVX2
// GCC's and Clang's check asks the operating system too: it fails when the
// system does not save the AVX registers. It may run before the library's
// own start-up code has looked at the processor, so it looks first.
bool avx2_usable()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

namespace {

struct UsableImplementations {
    Implementations list[3];
    std::size_t count = 0;
};

UsableImplementations find_usable_implementations()
{
    UsableImplementations usable;
#ifdef TAVJOIN_AVX2
    if (avx2_usable())
        usable.list[usable.count++] = {"AVX2", find_frame_starts_avx2, run_frame_passes_avx2, true,
                                        channel_buffer_size / 4};
#endif
#ifdef TAVJOIN_VECTORS
    // The passes of two and three channels step from frame to frame, each
    // step waiting for a load; the AVX2 groups shorten that chain with byte
    // shuffles from tables, which SSE2 does not have: the portable passes
    // stay.
    usable.list[usable.count++] = {"16-byte vectors", find_frame_starts_vectors, run_frame_passes_portable, false, 0};
#endif
    usable.list[usable.count++] = {"portable", find_frame_starts_portable, run_frame_passes_portable, false, 0};
    return usable;
}

// Found as the program starts: constants of the file rather than of a
// function, which would need the C++ library's guard against two threads at
// once.
const UsableImplementations usable = find_usable_implementations();
const Implementations* chosen = &usable.list[0];

}  // namespace

std::span<const Implementations> usable_implementations()
{
    return {usable.list, usable.count};
}

const Implementations& chosen_implementations()
{
    return *chosen;
}

void choose_implementations(const Implementations& implementations)
{
    chosen = &implementations;
}

}  // namespace tavjoin
