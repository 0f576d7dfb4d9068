// One channel scanned on several threads. With one channel the destination
// is the channel's bytes, whole: where they are cloned, or go to the null
// device, the channel is read only for its warnings, and the read and the
// frame finder are the whole run. Then, where the choice of threads finds
// processors free, scanners read the channel's ranges at their offsets, side
// by side, and find each range's frames from every state it may be entered
// in; the mixer takes the ranges in order, picks each one's frames by the
// state the one before ended in, and hands it to the queue of writes as a
// block: its clone (or its write, once the file system refuses) and then its
// warnings. Where a clone and the reads wait for each other (XFS), a chunk of
// ranges is scanned whole, then cloned at once with no read beside it. Every
// result is the one the block loop gives.
#pragma once

#include "mix_state.h"

namespace tavjoin {

// Mixes the rest of the mix's one channel, from the bytes written so far,
// whose last block left the frames at start, with the scanners chosen:
// gives once the channel has ended, its end, a failed read, a failed write
// or a stop, with all it took handed to the queue of writes.
void scan_one_channel(Mix& mix, Channel& channel, BlockStart start);

// Starts the chosen scanners' threads (start_file_threads' second choice).
void start_scanners(Mix& mix, int scanners);

}  // namespace tavjoin
