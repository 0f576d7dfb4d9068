// The one place that chooses the implementations of the fast paths, once per
// run, the way SIMD libraries do: a plain struct of function pointers, filled
// as the program starts. The mixer calls through it and knows no
// implementation by name; the portable files know nothing of the vector
// ones, and the vector files call only the portable helpers they share.
//
// AVX2 runs when the build has it (x86-64 with TAVJOIN_AVX2, without
// TAVJOIN_PORTABLE) and the processor and the operating system support it;
// else the 16-byte vectors where the build has them (x86-64 and arm64
// without TAVJOIN_PORTABLE); else the portable paths. Each pointer is called
// once per block or per run of passes, never per frame, so the indirect call
// costs nothing that shows.
#pragma once

#include "frame_starts.h"

// CMakeLists.txt builds the vector files, and defines TAVJOIN_AVX2 and
// TAVJOIN_VECTORS, by the processor it builds for (CMAKE_SYSTEM_PROCESSOR),
// which a build for several at once does not split: a universal macOS
// binary compiles each file once for x86-64 and once for arm64. The
// compiler's own target decides here, for every file that includes this
// one first: there the vector files compile to nothing, and nothing calls
// them.
#if defined(TAVJOIN_AVX2) && !defined(__x86_64__)
#undef TAVJOIN_AVX2
#endif
#if defined(TAVJOIN_VECTORS) && !(defined(__x86_64__) || defined(__aarch64__))
#undef TAVJOIN_VECTORS
#endif

#include <cstddef>
#include <span>

namespace tavjoin {

struct Channel;
struct Destination;

struct Implementations {
    const char* name;
    // Where the frames of a block start: see find_frame_starts_portable.
    BlockFrames (*find_frame_starts)(const unsigned char* block, std::size_t size, unsigned entry_state,
                                     unsigned char* starts, bool& speculate, FinderScratch& scratch);
    // Two or three channels: as many passes as can run with no check; false
    // when none can (see run_frame_passes_portable).
    bool (*run_fast_passes)(Destination& destination, Channel* const channels[], int count);
    // One channel: the finder takes less time than the read of its block,
    // so the mixer reads too, and no thread reads ahead (choose_file_threads).
    bool finder_outruns_reads;
    // Blocks shorter than this (a stream's short pieces) are found faster
    // exactly than by guessing, whatever the hint says.
    std::size_t exact_below;
};

// Every implementation of the build that this processor runs, in the order
// of choice: the first is the run's, the portable one is last. The tests run
// each of them on the same inputs.
std::span<const Implementations> usable_implementations();

// The implementations the mixer calls: the first usable one, unless a test
// chose another (before the mix, on the mixing thread).
const Implementations& chosen_implementations();
void choose_implementations(const Implementations& implementations);

#ifdef TAVJOIN_AVX2
// What the AVX2 files are compiled for. Every processor with AVX2 also
// counts bits in one instruction, so avx2_usable asks for AVX2 alone.
#define TAVJOIN_AVX2_TARGET __attribute__((target("avx2,popcnt")))

// Whether the processor and the operating system support AVX2.
bool avx2_usable();
// frame_starts_avx2.cpp
BlockFrames find_frame_starts_avx2(const unsigned char* block, std::size_t size, unsigned entry_state,
                                   unsigned char* starts, bool& speculate, FinderScratch& scratch);
// frame_passes_avx2.cpp: two and three channels four frames at a time.
bool run_frame_passes_avx2(Destination& destination, Channel* const channels[], int count);
#endif

#ifdef TAVJOIN_VECTORS
// frame_starts_vectors.cpp
BlockFrames find_frame_starts_vectors(const unsigned char* block, std::size_t size, unsigned entry_state,
                                      unsigned char* starts, bool& speculate, FinderScratch& scratch);
#endif

}  // namespace tavjoin
