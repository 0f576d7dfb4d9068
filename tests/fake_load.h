// A machine as busy as a test wants it, for the choice of the file threads:
// a fake /proc/loadavg on Linux, fake processor times on Windows. Over the
// generic POSIX layer no look at the load can be faked.
#pragma once

#include "tavjoin_test.h"

#include <algorithm>

namespace tavjoin {

#if defined(TAVJOIN_LINUX_LAYER) || defined(_WIN32)

// Free processors, as a look at the load tells: 0 for a look that tells
// nothing, and more than any machine has for all of them.
constexpr int unknown = 0;
constexpr int all_free = 1 << 16;

#ifdef TAVJOIN_LINUX_LAYER
// A /proc/loadavg that tells the free processors of the first look, and
// those of the second once it comes: the processors online less the other
// tasks that run.
class FakeLoad {
public:
    FakeLoad(int first, int second) : second_(second)
    {
        fs::create_directories(root_ / "proc");
        write(first);
        read_load_under(root_text_.c_str());
    }
    ~FakeLoad()
    {
        read_load_under("");
        fs::remove_all(root_);
    }
    void second_look_comes() { write(second_); }

private:
    void write(int free)
    {
        std::ofstream loadavg(root_ / "proc/loadavg");
        if (free == unknown) {
            loadavg << "garbled\n";
            return;
        }
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        // The count of those that run holds this run.
        loadavg << "1.00 1.00 1.00 " << std::max<long>(1, online - free + 1) << "/500 4242\n";
    }

    const fs::path root_ = fs::absolute("fake_root");
    const std::string root_text_ = root_.string();
    const int second_;
};
#else
// GetSystemTimes as the fake load gives it: the first look, a look at once
// after it (which a mix takes as it starts), and once the second look
// comes, one much later. Plain data for a plain function.
struct FedTimes {
    std::uint64_t idle, kernel, user;
};
inline FedTimes fed_looks[3];
inline bool second_look_came;
inline int fed_calls;

inline BOOL feed_times(FILETIME* idle, FILETIME* kernel, FILETIME* user)
{
    const FedTimes& times = fed_looks[second_look_came ? 2 : std::min(fed_calls, 1)];
    ++fed_calls;
    const auto put = [](std::uint64_t count, FILETIME* time) {
        *time = {static_cast<DWORD>(count), static_cast<DWORD>(count >> 32)};
    };
    put(times.idle, idle);
    put(times.kernel, kernel);
    put(times.user, user);
    return TRUE;
}

// The processors' times since the first look as they are when the free
// processors are as told over ticks of a clock, this run's own among them.
inline FedTimes after(const FedTimes& first, int free, std::uint64_t ticks)
{
    if (free == unknown)
        return first;
    const std::uint64_t processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    const std::uint64_t idle = std::min<std::uint64_t>(free - 1, processors) * ticks;
    const std::uint64_t busy = processors * ticks - idle;
    return {first.idle + idle, first.kernel + idle + busy / 2, first.user + busy - busy / 2};
}

class FakeLoad {
public:
    FakeLoad(int first, int second)
    {
        // Up a few days, on many processors: counts past 32 bits.
        fed_looks[0] = {0x5'ffff'0000, 0x8'ffff'8000, 0x2'0000'1000};
        fed_looks[1] = after(fed_looks[0], first, 156'000);
        fed_looks[2] = after(fed_looks[0], second, 10'000'000);
        second_look_came = false;
        fed_calls = 0;
        take_system_times_from(feed_times);
    }
    ~FakeLoad() { take_system_times_from(nullptr); }
    void second_look_comes() { second_look_came = true; }
};
#endif

#endif

}  // namespace tavjoin
