// Copying frames from channel files to the destination file.
//
// Bytes move through fixed buffers in large blocks, but every result is the
// one a copy of one byte per read and per write would give: a frame cut by
// the end of its channel is copied as far as it goes, and the noise warning
// of a frame is due as soon as its noise byte is asked for.
#pragma once

#include "block_pipeline.h"
#include "file_io.h"
#include "mix_state.h"

namespace tavjoin {

// The results of copy_frame. An enumeration over int with the values 0 and
// 1 fixed, so that a result still reads as the integer status it stands
// for wherever one is compared or passed on.
enum CopyFrameResult : int {
    frame_copied = 0,
    stream_ended = 1,
};

// Copies the source's next frame into the mix's destination, which must have
// room for max_frame_length bytes: this is the careful path, which goes one
// byte at a time, reads the next block when the buffer is used up, and
// handles a frame cut by the end of the channel. Gives stream_ended when the
// frame could not be finished: the source ran out or failed to read (its
// read_error tells which), or the destination failed to write (its
// write_error). What was copied of the frame stays.
CopyFrameResult copy_frame(Mix& mix, Channel& source);

// What whoever runs a mix hands it beside its files.
struct MixSetup {
    NoiseSink* noise_sink;  // takes the noise frames of what the mix writes, in order
    StopToken* stop;        // asked once a block, and waited beside on a live channel
    int thread_cap;         // at most this many file threads; -1 for no cap (see thread_cap_setting)
    // Bytes a range of one scanned channel (channel_scan.h), 1 to
    // longest_scan_range: the tests move the ranges' borders by it.
    std::size_t scan_range = longest_scan_range;
};

// Wires and runs a mix of the open channel files (one to max_channels) into
// the open destination file: starts the mix's destination and channels, and
// mixes, one frame of each channel in turn, until the first channel that
// runs out (a copy_frame that would give stream_ended) or a stop. Gives back
// once all it mixed is written and its warnings are handed over, and its
// file threads have ended; the results are in the mix (each channel's
// read_error, the destination's write_error, whether a stop ended it,
// stopped, and ended_inside_frame). It touches nothing outside
// the mix and the files: mixes of other files may run at once on other
// threads, each with its own Mix.
void mix_files(Mix& mix, const MixSetup& setup, FileHandle destination, const FileHandle channels[], int count);

}  // namespace tavjoin
