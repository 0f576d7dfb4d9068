// The processors a run may use, on any POSIX system: those online, as
// sysconf counts them. No affinity mask or CPU quota is asked for, which
// each system keeps in its own way (see processors_linux.cpp). How many are
// free comes from the load average (getloadavg: the BSDs, macOS and glibc
// have it).
#include "file_io.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

namespace tavjoin {

int usable_processors()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp<long>(online, 1, INT_MAX));
}

// No portable call tells how many tasks run at this moment, as Linux's
// /proc/loadavg does: the load average of the last minute stands for them.
// It is an average, and it lags: the work that has run for a while counts,
// the work started with this run (a batch of mixes started at once) not yet.
// This run's own share is not taken out of it: at the start of a mix the
// average has not seen the mix, though it may have seen the one before it in
// a batch's slot, which this run takes over. A function of its own for the
// tests (tests/file_io_hooks.h), which hand it loads.
int processors_free_under(double one_minute_load, int online)
{
    // A negative load is one the system did not tell, and NaN none at all.
    if (online < 1 || !(one_minute_load >= 0))
        return 0;
    const double others = std::round(std::min(one_minute_load, static_cast<double>(INT_MAX)));
    return static_cast<int>(std::max(1.0, online - others));
}

LoadLook look_at_load()
{
    return {0, 0};
}

int processors_free_since(const LoadLook&)
{
    double load = -1;
    if (getloadavg(&load, 1) != 1)
        load = -1;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return processors_free_under(load, static_cast<int>(std::min<long>(online, INT_MAX)));
}

}  // namespace tavjoin
