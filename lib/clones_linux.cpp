// Clones on Linux: FICLONERANGE, which shares the source's blocks with the
// destination where the file system can (XFS with reflinks, btrfs) and
// refuses everywhere else (ext4, tmpfs, another file system, a device or a
// pipe), so that those keep their reads and writes. copy_file_range was not
// used: where it cannot share the blocks it copies them through the page
// cache, which beside the reads of the warnings took longer than the
// writes it replaced (doc/speed.md).
#include "file_io.h"
#include "posix_layer.h"

#include <cerrno>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tavjoin {

namespace {

// The answers of a system that cannot share these blocks: nothing changed.
bool is_refusal(int error)
{
    switch (error) {
    case EXDEV:       // another file system
    case EOPNOTSUPP:  // one that does not share blocks
    case ENOTTY:      // a file that takes no such request
    case EINVAL:      // a range off the blocks, or a file that cannot share
    case EBADF:
    case EPERM:
    case ETXTBSY:     // a swap file
    case EISDIR:
    case ENOSYS:
        return true;
    default:
        return false;
    }
}

bool is_regular(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

CloneResult clone_range(FileHandle source, FileHandle destination, std::uint64_t offset, std::size_t length)
{
    const int fd = static_cast<int>(destination);
    // A length of 0 would ask for the rest of the source.
    if (length == 0)
        return {CloneAnswer::cloned, 0};
    file_clone_range range{};
    range.src_fd = static_cast<int>(source);
    range.src_offset = offset;
    range.src_length = length;
    range.dest_offset = offset;
    if (ioctl(fd, FICLONERANGE, &range) == 0)
        return {CloneAnswer::cloned, 0};
    const int error = errno;
    // A clone that failed part-way (a full disk, an I/O error) may have
    // shared a part of the range: the destination goes back to offset.
    if (!is_refusal(error) && is_regular(fd) &&
        retry_interrupted([=] { return ftruncate(fd, static_cast<off_t>(offset)); }) != 0)
        return {CloneAnswer::failed, errno};
    // The clones before moved no position: the writes go on at offset. A
    // device or a pipe, never cloned into, refuses at 0, where nothing moves.
    if (offset > 0 && lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return {CloneAnswer::failed, errno};
    return {CloneAnswer::refused, error};
}

bool clones_exclude_reads(FileHandle destination)
{
    struct statfs system;
    return fstatfs(static_cast<int>(destination), &system) == 0 && system.f_type == XFS_SUPER_MAGIC;
}

}  // namespace tavjoin
