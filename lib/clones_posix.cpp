// Clones over the generic POSIX layer: none. The systems it is for share
// blocks by calls of their own (macOS's clonefile takes whole files), so
// every block is written.
#include "file_io.h"

#include <cerrno>

namespace tavjoin {

CloneResult clone_range(FileHandle, FileHandle, std::uint64_t, std::size_t)
{
    return {CloneAnswer::refused, ENOSYS};
}

bool clones_exclude_reads(FileHandle)
{
    return false;
}

}  // namespace tavjoin
