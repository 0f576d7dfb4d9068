#include "implementations.h"

#include "frame_passes.h"

#ifdef TAVJOIN_AVX2
// GCC's and Clang's check asks the operating system too: it fails when the
// system does not save the AVX registers.
bool avx2_usable()
{
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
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

}  // namespace

const Implementations& chosen_implementations()
{
    static const Implementations chosen = choose_implementations();
    return chosen;
}
