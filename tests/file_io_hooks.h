// What the tests call in the real layers, the library's and the tool's,
// beyond file_io.h and tool_files.h: parts of a layer given names of their
// own, so that a test can hand them what the system would not give it. Fake
// files of the control groups stand for a container's quota; a fake
// /proc/loadavg, or on Windows fake processor times, or a load average handed
// to the generic POSIX layer, for a machine as busy as a test wants it; a
// job's CPU rate for the job object that wine cannot cap; the console's
// events are called directly, since wine gives none to a process without a
// console; a test's call stands for WriteFile, whose writes no file under
// wine cuts short or fails part-way. And the tool's own mix, whose record
// tells which file threads a run started.
#pragma once

#include "file_io.h"
#include "mix_state.h"
#include "tool_files.h"

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavjoin {

#ifdef TAVJOIN_LINUX_LAYER
// processors_linux.cpp: the processors the CPU quota of this process's
// control group lets it keep busy (cgroup v2 cpu.max, v1 cpu.cfs_quota_us
// over cpu.cfs_period_us, the least of the group's and of every group above
// it), or 0 without a quota. Every file it reads (/proc/self/cgroup,
// /proc/self/mountinfo and the groups') is looked for under root: "" on a
// real run, a folder of fake files in the tests.
int cgroup_processor_limit(const char* root);

// processors_linux.cpp: usable_processors, with the files of the control
// groups looked for under root.
int usable_processors_under(const char* root);

// processors_linux.cpp: of online processors, those that the tasks that run
// or wait to run now leave free (the fourth field of root's /proc/loadavg,
// "running/total", counts the caller), at least 1; 0 when the file is
// missing or garbled.
int processors_free_now(const char* root, int online);

// processors_linux.cpp: from now on processors_free_since reads root's
// /proc/loadavg; "" for the system's again. Set while no mix runs.
void read_load_under(const char* root);
#endif

#ifdef TAVJOIN_GENERIC_POSIX_LAYER
// processors_posix.cpp: of online processors, those that a load average of
// the last minute leaves free (online less the load, rounded), at least 1;
// 0 for a load that is negative (not told) or not a number.
int processors_free_under(double one_minute_load, int online);
#endif

#ifdef _WIN32
// file_io_win32.cpp, but for the two of the console, which are the tool's
// (tool_files_win32.cpp): handle_console_control and console_piece_length.

// The handler of the console's control events (Ctrl-C, Ctrl-Break, the
// closing of the console), which the system calls on a thread of its own
// once catch_stops has run. Gives whether it took the event.
bool handle_console_control(unsigned long event);

// The calling thread marks itself in a live read for the token's mix and
// leaves it, as read_file does around ReadFile: a test may put a stop
// between the mark and the read. enter_read gives false, marking nothing,
// once the token asks to stop.
bool enter_read(StopToken& stop);
void leave_read(StopToken& stop);

// Whether a thread is marked in a live read for the token's mix now.
bool in_live_read(StopToken& stop);

// How much of the UTF-16 text, from at, goes to the console in one write:
// older consoles refuse long writes, and the two halves of a surrogate pair
// stay in one piece.
std::size_t console_piece_length(const wchar_t* text, std::size_t length, std::size_t at);

// Puts the call in the place of WriteFile, which every write of a file
// (and of the console, where it is not a console window) makes from then
// on, on whatever thread: a test makes writes come back short or fail
// part-way, which no file of wine's does at will. nullptr puts WriteFile
// back.
using WriteFileCall = decltype(&WriteFile);
void replace_write_file(WriteFileCall call);

// The processors that a job object's CPU rate control lets its processes
// keep busy, of processors in all: a hard cap of rate.CpuRate hundredths of
// a percent of them, rounded up and at least one; 0 for a weighted share or
// no control at all.
int processors_of_cpu_rate(const JOBOBJECT_CPU_RATE_CONTROL_INFORMATION& rate, std::uint64_t processors);

// What look_at_load makes of the system's idle, kernel and user times since
// boot (GetSystemTimes).
LoadLook load_of_system_times(const FILETIME& idle, const FILETIME& kernel, const FILETIME& user);

// The processors free between two looks, of processors in all: those idle
// meanwhile, on average, and this run's own, at most all; 0 when the looks
// tell nothing (no earlier look, the same clock tick, a garbled count).
int processors_free_between(const LoadLook& earlier, const LoadLook& now, std::uint64_t processors);

// From now on look_at_load asks call for the times instead of the system;
// nullptr for the system again. Set while no mix runs.
void take_system_times_from(BOOL (*call)(FILETIME* idle, FILETIME* kernel, FILETIME* user));
#endif

// run.cpp: the mix of the tool's one context, as the last run_tavjoin left
// it (after a run that mixed).
const Mix& tool_mix();

}  // namespace tavjoin
