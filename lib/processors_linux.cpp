// The processors a run may use, on Linux: the affinity mask
// (sched_getaffinity) and the CPU quota of the process's control group, read
// from /proc and the cgroup files as language runtimes read them; and how
// many of the machine's are free now (/proc/loadavg). Built instead of
// processors_posix.cpp on Linux, unless TAVJOIN_GENERIC_POSIX.
#include "file_io.h"
#include "posix_layer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace tavjoin {

namespace {

// Paths as the control groups' files give them: folder names can be long.
constexpr std::size_t path_room = PATH_MAX;

// Opens a file of the control groups, or of /proc, to read it; -1 on failure.
int open_to_read(const char* path)
{
    return retry_interrupted([path] { return open(path, O_RDONLY | O_CLOEXEC); });
}

// Reads a small file whole into text (at most room - 1 bytes) and ends it
// with a NUL; false when it cannot be read. The kernel gives these files in
// whole lines, so a read that gives less than it was asked for is the end.
bool read_small_file(const char* path, char* text, std::size_t room)
{
    const int fd = open_to_read(path);
    if (fd < 0)
        return false;
    std::size_t length = 0;
    for (;;) {
        const std::size_t wanted = room - 1 - length;
        const ssize_t count = retry_interrupted([&] { return read(fd, text + length, wanted); });
        if (count <= 0)
            break;
        length += static_cast<std::size_t>(count);
        if (static_cast<std::size_t>(count) < wanted || length == room - 1)
            break;
    }
    close(fd);
    text[length] = '\0';
    return length > 0;
}

// How many processors a quota of quota microseconds a period of period
// keeps busy: ceil(quota / period); 0 for no quota.
int processors_of_quota(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((quota + period - 1) / period, INT_MAX));
}

// Room for a group's folder under the root of the tests, with a file name.
constexpr std::size_t folder_room = 3 * path_room + 32;

// Reads the file of that name in the folder (a group's), which it gives back
// as it was.
bool read_group_file(char* folder, const char* name, char* text, std::size_t room)
{
    const std::size_t length = std::strlen(folder);
    std::snprintf(folder + length, folder_room - length, "/%s", name);
    const bool read = read_small_file(folder, text, room);
    folder[length] = '\0';
    return read;
}

// The limit set in one group's folder: cpu.max ("50000 100000", or "max
// 100000" for none) on cgroup v2, cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us on v1. 0 for none.
int group_limit(char* folder, bool v2)
{
    char quota[64], period[64];
    if (v2) {
        if (!read_group_file(folder, "cpu.max", quota, sizeof quota) || std::strncmp(quota, "max", 3) == 0)
            return 0;
        char* quota_end;
        const long long microseconds = std::strtoll(quota, &quota_end, 10);
        return processors_of_quota(microseconds, std::strtoll(quota_end, nullptr, 10));
    }
    if (!read_group_file(folder, "cpu.cfs_quota_us", quota, sizeof quota))
        return 0;
    const long long microseconds = std::strtoll(quota, nullptr, 10);
    if (microseconds <= 0 || !read_group_file(folder, "cpu.cfs_period_us", period, sizeof period))
        return 0;
    return processors_of_quota(microseconds, std::strtoll(period, nullptr, 10));
}

// The lesser of two limits, where 0 is none.
int least_limit(int a, int b)
{
    return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

// The least limit of the group in folder and of every group above it that
// the mount shows (folder's first mount_length bytes). Cuts folder.
int hierarchy_limit(char* folder, std::size_t mount_length, bool v2)
{
    int limit = 0;
    for (;;) {
        limit = least_limit(limit, group_limit(folder, v2));
        std::size_t length = std::strlen(folder);
        if (length <= mount_length)
            return limit;
        char* last_slash = std::strrchr(folder, '/');
        std::size_t cut = last_slash == nullptr ? 0 : static_cast<std::size_t>(last_slash - folder);
        folder[std::max(cut, mount_length)] = '\0';
    }
}

// Where a hierarchy of control groups is mounted: what /proc/self/mountinfo
// says of it. Paths unescaped (the file writes a space as \040).
struct GroupMount {
    bool found;
    char root[path_room];  // the group shown at the mount point
    char point[path_room];
};

// Copies the field that starts at from and ends at a space or the line's
// end, unescaping \ooo; gives where it ended, or nullptr when it does not fit.
const char* copy_field(const char* from, const char* line_end, char* to, std::size_t room)
{
    std::size_t length = 0;
    while (from < line_end && *from != ' ') {
        char c = *from++;
        if (c == '\\' && line_end - from >= 3) {
            c = static_cast<char>((from[0] - '0') * 64 + (from[1] - '0') * 8 + (from[2] - '0'));
            from += 3;
        }
        if (length + 1 >= room)
            return nullptr;
        to[length++] = c;
    }
    to[length] = '\0';
    return from;
}

// Whether the comma-separated list, which ends at the first space or at
// end, holds word.
bool list_holds(const char* list, const char* end, const char* word)
{
    const std::size_t word_length = std::strlen(word);
    while (list < end && *list != ' ') {
        const char* item_end = list;
        while (item_end < end && *item_end != ',' && *item_end != ' ' && *item_end != ':')
            ++item_end;
        if (static_cast<std::size_t>(item_end - list) == word_length && std::strncmp(list, word, word_length) == 0)
            return true;
        if (item_end == end || *item_end != ',')
            return false;
        list = item_end + 1;
    }
    return false;
}

// Fills the mounts of cgroup v2 and of v1's cpu controller from one line of
// mountinfo: "id parent major:minor root point options [tags] - type
// source super-options".
void note_mount(const char* line, const char* end, GroupMount& v1, GroupMount& v2)
{
    const char* separator = nullptr;
    for (const char* at = line; at + 3 <= end; ++at)
        if (at[0] == ' ' && at[1] == '-' && at[2] == ' ') {
            separator = at;
            break;
        }
    if (separator == nullptr)
        return;
    const char* type = separator + 3;
    GroupMount* mount = nullptr;
    if (end - type > 8 && std::strncmp(type, "cgroup2 ", 8) == 0) {
        mount = &v2;
    } else if (end - type > 7 && std::strncmp(type, "cgroup ", 7) == 0) {
        const char* source_end = static_cast<const char*>(std::memchr(type + 7, ' ', end - (type + 7)));
        if (source_end != nullptr && list_holds(source_end + 1, end, "cpu"))
            mount = &v1;
    }
    if (mount == nullptr || mount->found)
        return;
    const char* field = line;
    for (int skipped = 0; skipped < 3 && field != nullptr; ++skipped) {
        field = static_cast<const char*>(std::memchr(field, ' ', end - field));
        if (field != nullptr)
            ++field;
    }
    if (field == nullptr)
        return;
    const char* root_end = copy_field(field, end, mount->root, sizeof mount->root);
    if (root_end == nullptr || root_end == end ||
        copy_field(root_end + 1, end, mount->point, sizeof mount->point) == nullptr)
        return;
    mount->found = true;
}

// Reads mountinfo a piece at a time, in a buffer of fixed size (the file
// can be long in a container); a line too long for it is skipped.
void find_group_mounts(const char* path, GroupMount& v1, GroupMount& v2)
{
    const int fd = open_to_read(path);
    if (fd < 0)
        return;
    char text[8192];
    std::size_t kept = 0;
    bool skipping = false;
    for (;;) {
        const ssize_t count = retry_interrupted([&] { return read(fd, text + kept, sizeof text - kept); });
        if (count <= 0)
            break;
        const char* line = text;
        const char* end = text + kept + count;
        while (const char* line_end = static_cast<const char*>(std::memchr(line, '\n', end - line))) {
            if (!skipping)
                note_mount(line, line_end, v1, v2);
            skipping = false;
            line = line_end + 1;
        }
        kept = static_cast<std::size_t>(end - line);
        if (kept == sizeof text) {
            skipping = true;
            kept = 0;
        }
        std::memmove(text, line, kept);
    }
    close(fd);
}

// The limit of the group whose path (from /proc/self/cgroup) ends at
// path_end, in the hierarchy mounted there, with everything under root.
int limit_of(const char* root, const GroupMount& mount, const char* path, const char* path_end, bool v2)
{
    if (!mount.found)
        return 0;
    // The path is the group as the mount's root sees it: the part below
    // that root is what lies under the mount point.
    const std::size_t root_length = std::strcmp(mount.root, "/") == 0 ? 0 : std::strlen(mount.root);
    const std::size_t path_length = static_cast<std::size_t>(path_end - path);
    if (path_length < root_length || std::strncmp(path, mount.root, root_length) != 0 ||
        (path_length > root_length && path[root_length] != '/'))
        return 0;
    char folder[folder_room];
    int mount_length = std::snprintf(folder, sizeof folder, "%s%s", root, mount.point);
    int length = std::snprintf(folder, sizeof folder, "%s%s%.*s", root, mount.point,
                               static_cast<int>(path_length - root_length), path + root_length);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof folder)
        return 0;
    // A mount point of "/" and a group path of "/" make "//": the mount's own folder.
    while (length > mount_length && folder[length - 1] == '/')
        folder[--length] = '\0';
    return hierarchy_limit(folder, static_cast<std::size_t>(mount_length), v2);
}

}  // namespace

// The processors the CPU quota of this process's control group lets it keep
// busy, or 0 without a quota; every file looked for under root. Outside the
// anonymous namespace above for the tests alone (tests/file_io_hooks.h), as is
// usable_processors_under.
int cgroup_processor_limit(const char* root)
{
    char path[path_room];
    char groups[4096];
    std::snprintf(path, sizeof path, "%s/proc/self/cgroup", root);
    if (!read_small_file(path, groups, sizeof groups))
        return 0;
    // Two paths of PATH_MAX each, too much for a small stack: the thread's
    // own, since mixes on several threads may each ask at once.
    thread_local GroupMount v1, v2;
    v1.found = v2.found = false;
    std::snprintf(path, sizeof path, "%s/proc/self/mountinfo", root);
    find_group_mounts(path, v1, v2);
    // Lines "id:controllers:path": "0::path" for v2, a list holding "cpu"
    // for v1's cpu controller. A system may have both (a hybrid one).
    int limit = 0;
    for (const char* line = groups; *line != '\0';) {
        const char* line_end = std::strchr(line, '\n');
        if (line_end == nullptr)
            line_end = line + std::strlen(line);
        const char* controllers = static_cast<const char*>(std::memchr(line, ':', line_end - line));
        const char* path_start =
            controllers == nullptr ? nullptr
                                   : static_cast<const char*>(std::memchr(controllers + 1, ':', line_end - controllers - 1));
        if (path_start != nullptr) {
            ++controllers;
            if (path_start == controllers && std::strncmp(line, "0:", 2) == 0)
                limit = least_limit(limit, limit_of(root, v2, path_start + 1, line_end, true));
            else if (list_holds(controllers, path_start, "cpu"))
                limit = least_limit(limit, limit_of(root, v1, path_start + 1, line_end, false));
        }
        line = *line_end == '\0' ? line_end : line_end + 1;
    }
    return limit;
}

int usable_processors_under(const char* root)
{
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) != 0)
        return 1;
    return least_limit(CPU_COUNT(&usable), cgroup_processor_limit(root));
}

int usable_processors()
{
    return usable_processors_under("");
}

int processors_free_now(const char* root, int online)
{
    char path[path_room];
    char load[128];
    std::snprintf(path, sizeof path, "%s/proc/loadavg", root);
    if (online < 1 || !read_small_file(path, load, sizeof load))
        return 0;
    // "0.52 0.58 0.59 4/278 12686": three averages, then running/total.
    const char* field = load;
    for (int skipped = 0; skipped < 3; ++skipped) {
        field = std::strchr(field, ' ');
        if (field == nullptr)
            return 0;
        ++field;
    }
    long long running = 0;
    const char* digit = field;
    for (; *digit >= '0' && *digit <= '9'; ++digit)
        running = std::min<long long>(running * 10 + (*digit - '0'), INT_MAX);
    // The caller runs: a count of none, or no total after it, is garbled.
    if (digit == field || *digit != '/' || running < 1 || digit[1] < '0' || digit[1] > '9')
        return 0;
    return static_cast<int>(std::max<long long>(1, online - (running - 1)));
}

namespace {

// Where processors_free_since finds /proc/loadavg: "" but in the tests.
std::atomic<const char*> load_root{""};

}  // namespace

// Outside the anonymous namespace for the tests alone (tests/file_io_hooks.h).
void read_load_under(const char* root)
{
    load_root = root;
}

LoadLook look_at_load()
{
    return {0, 0};
}

// The host's count, also in a container: a control group's cpu.stat and
// cpu.pressure give only totals, which tell the time between two looks and
// not this moment (doc/speed.md). The other tasks may run on any of the
// host's processors, not only on those this run may use: under taskset on 4
// of a busy host's 64, those 4 may well be free.
int processors_free_since(const LoadLook&)
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return processors_free_now(load_root, static_cast<int>(std::min<long>(online, INT_MAX)));
}

}  // namespace tavjoin
