// The library's file layer over the Win32 file interface.
#include "file_io.h"
#include "win32_layer.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>

namespace tavjoin {

namespace {

// The record of a stop flag's wake (StopWake::waited points to it): the
// thread that reads a live channel for the flag's mix, and whether it is in
// a read, which a stop cancels. A read waiting on a pipe or a console is not
// interrupted as a POSIX one by a signal, and an anonymous pipe cannot be
// read overlapped, beside an event: the read is cancelled, and fails with
// ERROR_OPERATION_ABORTED. The stop
// cancels holding the lock, which the reading thread takes to leave its
// read: a read that ends meanwhile is not followed by a write before the
// cancel is done, and a write is never cancelled, so that what was mixed is
// written whole. The file threads' reads, of files that never wait, are
// handed no token and leave it alone: they would hide a wait of the mix's
// thread.
struct LiveRead {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE thread = nullptr;  // the last thread that read, kept open: its id stays its own
    DWORD thread_id = 0;
    bool in_read = false;
};

LiveRead* live_read_of(const StopToken& stop)
{
    return stop.wake.waited == -1 ? nullptr : reinterpret_cast<LiveRead*>(stop.wake.waited);
}

// Cancels the read of the record's thread, if it is in one. The read may be
// marked but not yet begun, which a cancel misses (ERROR_NOT_FOUND): the
// cancel is made again until it lands or the read is left.
void cancel_read(LiveRead& read)
{
    for (;;) {
        AcquireSRWLockExclusive(&read.lock);
        const bool done = !read.in_read || CancelSynchronousIo(read.thread) || GetLastError() != ERROR_NOT_FOUND;
        ReleaseSRWLockExclusive(&read.lock);
        if (done)
            return;
        Sleep(1);
    }
}

}  // namespace

// The calling thread begins a read for the token's mix, unless a stop was
// requested: then the read must not begin, since no cancel would come for
// it. Outside the anonymous namespace, as leave_read, for the tests alone
// (tests/file_io_hooks.h): a test puts a stop between the mark and the read.
bool enter_read(StopToken& stop)
{
    LiveRead* read = live_read_of(stop);
    if (read == nullptr)
        return !stop.requested(stop);
    AcquireSRWLockExclusive(&read->lock);
    const bool may_read = !stop.requested(stop);
    if (may_read && read->thread_id != GetCurrentThreadId()) {
        if (read->thread != nullptr)
            CloseHandle(read->thread);
        read->thread = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &read->thread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        read->thread_id = GetCurrentThreadId();
    }
    read->in_read = may_read;
    ReleaseSRWLockExclusive(&read->lock);
    return may_read;
}

void leave_read(StopToken& stop)
{
    LiveRead* read = live_read_of(stop);
    if (read == nullptr)
        return;
    AcquireSRWLockExclusive(&read->lock);
    read->in_read = false;
    ReleaseSRWLockExclusive(&read->lock);
}

// Outside the anonymous namespace for the tests alone (tests/file_io_hooks.h).
bool in_live_read(StopToken& stop)
{
    LiveRead* read = live_read_of(stop);
    if (read == nullptr)
        return false;
    AcquireSRWLockExclusive(&read->lock);
    const bool reading = read->in_read;
    ReleaseSRWLockExclusive(&read->lock);
    return reading;
}

int open_stop_flag(StopFlag& flag)
{
    flag.requested = stop_flag_set;
    flag.set.store(false, std::memory_order_relaxed);
    LiveRead* read = new (std::nothrow) LiveRead;
    if (read == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    flag.wake.waited = reinterpret_cast<std::intptr_t>(read);
    return 0;
}

void close_stop_flag(StopFlag& flag)
{
    LiveRead* read = live_read_of(flag);
    if (read != nullptr && read->thread != nullptr)
        CloseHandle(read->thread);
    delete read;
    flag.wake = {};
}

void request_stop(StopFlag& flag)
{
    flag.set.store(true, std::memory_order_relaxed);
    if (LiveRead* read = live_read_of(flag))
        cancel_read(*read);
}

void clear_stop_flag(StopFlag& flag)
{
    // A cancel reaches only a read under way: nothing of it is left.
    flag.set.store(false, std::memory_order_relaxed);
}

// A live file's read is marked in its token's record for the time it may
// wait, so that a stop cancels it.
ReadResult read_file(FileHandle file, unsigned char* buffer, std::size_t size, StopToken* live_stop)
{
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (live_stop != nullptr && !enter_read(*live_stop))
        return {0, 0, true};
    BOOL read = ReadFile(handle_of(file), buffer, wanted, &count, nullptr);
    if (live_stop != nullptr)
        leave_read(*live_stop);
    if (read)
        return {count, 0};
    DWORD error = GetLastError();
    // A pipe whose writer has closed reports the end of its stream this way.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return {0, 0};
    if (error == ERROR_OPERATION_ABORTED && live_stop != nullptr && live_stop->requested(*live_stop))
        return {0, 0, true};
    return {0, static_cast<int>(error)};
}

// A read with an offset in its OVERLAPPED: on a handle opened for
// synchronous reads, as every one here is, it waits for its bytes and
// leaves the position past them.
ReadResult read_file_at(FileHandle file, unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (ReadFile(handle_of(file), buffer, wanted, &count, &at))
        return {count, 0};
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF)
        return {0, 0};
    return {0, static_cast<int>(error)};
}

bool reads_can_ever_wait(FileHandle file)
{
    return GetFileType(handle_of(file)) != FILE_TYPE_DISK;
}

bool read_would_wait_now(FileHandle file)
{
    HANDLE handle = handle_of(file);
    switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE: {
        // A pipe whose writer has left fails to peek: its read ends at once.
        DWORD available = 0;
        return PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available == 0;
    }
    case FILE_TYPE_CHAR:
        return true;
    default:
        return false;
    }
}

bool regular_file_at_most(FileHandle file, std::uint64_t size)
{
    LARGE_INTEGER length;
    return GetFileType(handle_of(file)) == FILE_TYPE_DISK && GetFileSizeEx(handle_of(file), &length) &&
           static_cast<std::uint64_t>(length.QuadPart) <= size;
}

namespace {

// The call that writes a file: WriteFile, unless a test has put another in
// its place, whose writes come back short or fail part-way.
using WriteFileCall = decltype(&WriteFile);
WriteFileCall write_file_call = WriteFile;

}  // namespace

// Outside the anonymous namespace, for the tests alone (tests/file_io_hooks.h).
void replace_write_file(WriteFileCall call)
{
    write_file_call = call != nullptr ? call : WriteFile;
}

WriteResult write_file(FileHandle file, const unsigned char* bytes, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        DWORD count = 0;
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - written, MAXDWORD));
        if (!write_file_call(handle_of(file), bytes + written, wanted, &count, nullptr))
            return {written, static_cast<int>(GetLastError())};
        if (count == 0)
            return {written, ERROR_WRITE_FAULT};
        written += count;
    }
    return {written, 0};
}

// NUL is not told apart: every block to it is written, as before.
bool discards_writes(FileHandle)
{
    return false;
}

// ReFS shares blocks (FSCTL_DUPLICATE_EXTENTS_TO_FILE), NTFS does not, and
// neither is built: every block is written.
CloneResult clone_range(FileHandle, FileHandle, std::uint64_t, std::size_t)
{
    return {CloneAnswer::refused, ERROR_NOT_SUPPORTED};
}

bool clones_exclude_reads(FileHandle)
{
    return false;
}

// The console's control events come on a thread of the system's own, which
// cancels the mixing thread's wait itself: no thread of the run takes them.
void hold_stop_signals() {}
void release_stop_signals() {}

// The processors that a hard CPU rate cap lets a job keep busy, of
// processors in all, or 0 without one. The rate is in hundredths of a
// percent of all the system's processors; a weighted share sets no limit.
// Outside the anonymous namespace below for the tests alone
// (tests/file_io_hooks.h): wine caps no job.
int processors_of_cpu_rate(const JOBOBJECT_CPU_RATE_CONTROL_INFORMATION& rate, std::uint64_t processors)
{
    constexpr DWORD hard_cap = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    if ((rate.ControlFlags & hard_cap) != hard_cap)
        return 0;
    return static_cast<int>(std::max<std::uint64_t>(1, (rate.CpuRate * processors + 9999) / 10000));
}

namespace {

// The processors that the hard CPU rate cap of the process's job object
// (what a container's CPU limit sets) lets it keep busy, or 0 without one.
// A process in no job gets no answer.
int job_processor_limit()
{
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr))
        return 0;
    return processors_of_cpu_rate(rate, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

}  // namespace

int usable_processors()
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        return 1;
    const int allowed = std::popcount(static_cast<std::uint64_t>(process_mask));
    const int limit = job_processor_limit();
    return limit == 0 ? allowed : std::min(allowed, limit);
}

namespace {

std::uint64_t file_time_count(const FILETIME& time)
{
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// What look_at_load asks for the processors' times instead of
// GetSystemTimes: nothing but in the tests.
using SystemTimesCall = BOOL (*)(FILETIME* idle, FILETIME* kernel, FILETIME* user);
std::atomic<SystemTimesCall> system_times_for_tests{nullptr};

}  // namespace

// Outside the anonymous namespace, this and the two below, for the tests
// alone (tests/file_io_hooks.h): wine's times are the host's, which no test
// sets.
void take_system_times_from(SystemTimesCall call)
{
    system_times_for_tests = call;
}

LoadLook load_of_system_times(const FILETIME& idle, const FILETIME& kernel, const FILETIME& user)
{
    // The kernel's time holds the idle time.
    return {file_time_count(idle), file_time_count(kernel) + file_time_count(user)};
}

int processors_free_between(const LoadLook& earlier, const LoadLook& now, std::uint64_t processors)
{
    // The counts move once a clock tick (some 15.6 ms, or wine's 10): a look
    // in the same tick as the earlier one tells nothing.
    if (earlier.total == 0 || now.total <= earlier.total || now.idle < earlier.idle)
        return 0;
    const std::uint64_t idle = std::min(now.idle - earlier.idle, now.total - earlier.total);
    // The idle processors, and this run's own, which was busy meanwhile.
    const std::uint64_t idle_processors = idle * processors / (now.total - earlier.total);
    return static_cast<int>(std::min(processors, idle_processors + 1));
}

// Windows counts no tasks waiting to run that is cheap to ask, only where
// the processors' time went: the idle share between two looks.
LoadLook look_at_load()
{
    FILETIME idle, kernel, user;
    const SystemTimesCall call = system_times_for_tests;
    if (!(call != nullptr ? call(&idle, &kernel, &user) : GetSystemTimes(&idle, &kernel, &user)))
        return {0, 0};
    return load_of_system_times(idle, kernel, user);
}

int processors_free_since(const LoadLook& earlier)
{
    return processors_free_between(earlier, look_at_load(), GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

}  // namespace tavjoin
