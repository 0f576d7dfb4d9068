// The one place that chooses the implementations of the fast paths, once per
// run, the way SIMD libraries do: a plain struct of function pointers, filled
// as the program starts. The mixer calls through it and knows no
// implementation by name; the portable files know nothing of the AVX2 ones,
// and the AVX2 files call only the portable helpers they share.
//
// AVX2 runs when the build has it (x86-64 without TAVJOIN_PORTABLE) and the
// processor and the operating system support it; else the portable paths run.
// Each pointer is called once per block or per run of passes, never per frame,
// so the indirect call costs nothing that shows.
#pragma once

#include "frame_starts.h"

#include <cstddef>

struct Channel;
struct Destination;

struct Implementations {
    // Where the frames of a block start: see find_frame_starts_portable.
    BlockFrames (*find_frame_starts)(const unsigned char* block, std::size_t size, unsigned entry_state,
                                     unsigned char* starts, bool& speculate);
    // Two or three channels: as many passes as can run with no check; false
    // when none can (see run_frame_passes_portable).
    bool (*run_fast_passes)(Destination& destination, Channel* const channels[], int count);
};

const Implementations& chosen_implementations();

#ifdef TAVJOIN_AVX2
// Whether the processor and the operating system support AVX2.
bool avx2_usable();
// frame_starts_avx2.cpp
BlockFrames find_frame_starts_avx2(const unsigned char* block, std::size_t size, unsigned entry_state,
                                   unsigned char* starts, bool& speculate);
// frame_groups_avx2.cpp: two and three channels four frames at a time.
bool run_frame_groups_avx2(Destination& destination, Channel* const channels[], int count);
#endif
