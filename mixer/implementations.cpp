#include "implementations.h"

#include "frame_passes.h"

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

Implementations choose_implementations()
{
#ifdef TAVJOIN_AVX2
    if (avx2_usable())
        return {find_frame_starts_avx2, run_frame_groups_avx2};
#endif
    return {find_frame_starts_portable, run_frame_passes_portable};
}

// Chosen as the program starts: a constant of the file rather than of the
// function, which would need the C++ library's guard against two threads
// at once.
const Implementations chosen = choose_implementations();

}  // namespace

const Implementations& chosen_implementations()
{
    return chosen;
}
