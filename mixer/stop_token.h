// How a mix is told to stop: it asks its token once a block, on its mixing
// thread, and once the token says so ends as at the end of a channel, with
// what it mixed written and its warnings handed over. Whoever runs the mix
// decides what a stop is: the tool's run hands it a flag that its stop
// signals set (catch_stops in file_io.h); a program that runs several mixes
// hands each its own.
#pragma once

#include <atomic>

namespace tavjoin {

struct StopToken {
    bool (*requested)(StopToken& token);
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

// A flag not set yet.
inline StopFlag stop_flag()
{
    return {{stop_flag_set}, false};
}

}  // namespace tavjoin
