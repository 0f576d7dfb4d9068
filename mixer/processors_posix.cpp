// The processors a run may use, on any POSIX system: those online, as
// sysconf counts them. No affinity mask or CPU quota is asked for, which
// each system keeps in its own way (see processors_linux.cpp).
#include "file_io.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

namespace tavjoin {

int usable_processors()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp<long>(online, 1, INT_MAX));
}

// No portable call tells how busy the machine is now (getloadavg gives
// averages over minutes): the choice of threads is made without it.
LoadLook look_at_load()
{
    return {0, 0};
}

int processors_free_since(const LoadLook&)
{
    return 0;
}

}  // namespace tavjoin
