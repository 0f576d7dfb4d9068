// How a mix is told to stop: it asks its token once a block, on its mixing
// thread, and once the token says so ends as at the end of a channel, with
// what it mixed written and its warnings handed over (Mix::stopped then
// says so). A wait of the mix on a live channel (a pipe, a terminal) waits
// beside the token's wake too, so that a stop ends it at once. Whoever runs
// the mix decides what a stop is: the tool's run hands it a flag that its
// stop signals set (catch_stops in file_io.h); a program that runs several
// mixes hands each its own, made by open_stop_flag and set by request_stop.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavjoin {

// What a stop makes ready to end the waits of its mix on live channels,
// made and kept by the file layer (open_stop_flag): on POSIX systems the
// descriptor the waits poll beside the channel and the one a stop writes
// (on Linux one eventfd), on Windows the record of the read that a stop
// cancels. -1 where none was made: the token then ends its mix at the next
// block, but no wait.
struct StopWake {
    std::intptr_t waited = -1;
    std::intptr_t rung = -1;
};

struct StopToken {
    bool (*requested)(StopToken& token);
    StopWake wake = {};
};

// A token that another thread, or a signal handler, sets once.
struct StopFlag : StopToken {
    // Lock-free, so that a signal handler may set it.
    std::atomic<bool> set;
};
static_assert(std::atomic<bool>::is_always_lock_free);

inline bool stop_flag_set(StopToken& token)
{
    return static_cast<StopFlag&>(token).set.load(std::memory_order_relaxed);
}

// A flag not set yet, without a wake: open_stop_flag (file_io.h) makes one.
inline StopFlag stop_flag()
{
    return {{stop_flag_set, {}}, false};
}

}  // namespace tavjoin
