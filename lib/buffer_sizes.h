// The sizes of the mixer's buffers and of the pieces its fast paths work in,
// in one place. The fuzzer's build (TAVJOIN_SMALL_BUFFERS) makes them all
// small, so that its short inputs cross every one of their ends many times.
#pragma once

#include <cstddef>

namespace tavjoin {

// Every warning is the same line, so many are printed with one write from a
// block that holds the line over and over (warnings_per_block of them): a
// large block, since noisy channels have millions of warnings and each write
// costs a system call.
//
// The AVX2 groups work out their table for groups_table_span bytes at a
// time, so that it is still in the nearest caches when the groups are run
// from it.
//
// A repair walk of the vector finders may cross repair_walk_limit frames
// before the block is run exactly instead; their exact run takes segments of
// at most its longest_exact_segment.
#ifdef TAVJOIN_SMALL_BUFFERS
constexpr std::size_t channel_buffer_size = 64;
constexpr std::size_t destination_buffer_size = 96;
constexpr std::size_t warnings_per_block = 3;
constexpr std::size_t groups_table_span = 32;             // short inputs cross spans too
constexpr int repair_walk_limit = 4;                      // short blocks reach the exact run too
constexpr std::size_t avx2_longest_exact_segment = 40;     // two tiles, and the streams cross pieces
constexpr std::size_t vectors_longest_exact_segment = 48;  // three rows of lanes; the streams cross pieces
#else
constexpr std::size_t channel_buffer_size = 256 * 1024;
constexpr std::size_t destination_buffer_size = 512 * 1024;
constexpr std::size_t warnings_per_block = 8192;
constexpr std::size_t groups_table_span = 8 * 1024;
constexpr int repair_walk_limit = 16;
constexpr std::size_t avx2_longest_exact_segment = 8 * 1024;
constexpr std::size_t vectors_longest_exact_segment = 16 * 1024;
#endif

}  // namespace tavjoin
