// One channel scanned on several threads: see channel_scan.h.
#include "channel_scan.h"

#include "block_pipeline.h"
#include "implementations.h"

#include <algorithm>

namespace tavjoin {

namespace {

// Reads the range whole, or to the file's end or a failure, then finds its
// frames from every entry state: on the scanner's queue.
bool perform_scan(FileJob& job)
{
    ScanJob& scan = static_cast<ScanJob&>(job);
    Scanner& scanner = *scan.scanner;
    std::size_t count = 0;
    int error = 0;
    while (count < scan.size) {
        const ReadResult read = read_file_at(scan.file, scan.buffer + count, scan.size - count, scan.offset + count);
        count += read.count;
        error = read.error;
        if (error != 0 || read.count == 0)
            break;
    }
    scan.read = {count, error};
    unsigned char* const starts[entry_states] = {scanner.starts[0], scanner.starts[1], scanner.starts[2],
                                                  scanner.starts[3]};
    if (count > 0)
        find_frames_from_every_entry_state(scanner.find, scan.buffer, count, starts, scanner.speculate,
                                           scanner.scratch, scan.frames);
    return true;
}

// Range number index of the scan, into its buffer, on its scanner's queue.
void submit_scan(Mix& mix, Channel& channel, std::uint64_t first_offset, std::uint64_t index)
{
    ChannelScan& scan = mix.scan;
    ScanJob& job = scan.jobs[index % range_buffers];
    job.perform = perform_scan;
    job.scanner = &scan.threads[index % scan.scanners];
    job.file = channel.file;
    job.offset = first_offset + index * scan.range;
    job.size = scan.range;
    submit_file_job(job.scanner->queue, job);
}

// A chunk of a channel that clones is scanned whole before its clone, which
// is one call, and the next chunk's reads begin once it has returned: XFS
// takes the source's lock for itself to clone, so reads beside a clone wait
// for it, and it for them, which took more than twice the scan's time. The
// chunks double from one range up to this many: the first warnings come
// soon, and a refusal reads again at most one range more than was cloned
// before it.
constexpr std::uint64_t longest_chunk_ranges = 256;

bool stop_requested_of(Mix& mix)
{
    return mix.stop->requested(*mix.stop);
}

void reset_scan(Mix& mix)
{
    ChannelScan& scan = mix.scan;
    for (int i = 0; i < range_buffers; ++i) {
        scan.jobs[i].ticket = 0;
        scan.jobs[i].buffer = scan.buffers[i];
        scan.writes[i].ticket = 0;
        scan.writes[i].print.ticket = 0;
    }
    for (int i = 0; i < scan.scanners; ++i) {
        scan.threads[i].find = chosen_implementations().find_frame_starts;
        scan.threads[i].speculate = true;
    }
}

void wait_for_scans(ChannelScan& scan)
{
    for (int i = 0; i < scan.scanners; ++i)
        wait_for_file_jobs(scan.threads[i].queue);
}

// As the read that failed would have, after the bytes before it in its
// range, which the caller has handed to the queue of writes: once they are
// written, and unless a stop came before it, which the range's ask was for
// those bytes.
void end_at_failed_read(Mix& mix, Channel& channel, const ReadResult& read)
{
    if (read.count > 0 && stop_requested_of(mix))
        mix.stopped = true;
    else if (flush_destination(mix))
        channel.read_error = read.error;
}

// The channel's ranges, chunk by chunk, each scanned whole and then cloned:
// gives true where the file system refused a chunk's clone, with start the
// frames at the chunk's first byte, from which the rest is written; false
// once the mix has ended. The ranges go to the scanners in turn, at most
// two each in flight, and a range's buffer is read into again once it is
// taken. A stop is asked before each range; the ranges taken before it are
// cloned with their warnings. A read that fails ends the chunk: the whole
// ranges before it are cloned, its range's first bytes written.
bool clone_in_chunks(Mix& mix, Channel& channel, BlockStart& start)
{
    ChannelScan& scan = mix.scan;
    Destination& destination = mix.destination;
    for (std::uint64_t chunk = 0, ranges = 1;; ++chunk, ranges = std::min(2 * ranges, longest_chunk_ranges)) {
        const std::uint64_t offset = destination.written;
        const BlockStart chunk_start = start;
        for (std::uint64_t index = 0; index < std::min<std::uint64_t>(ranges, range_buffers); ++index)
            submit_scan(mix, channel, offset, index);
        std::uint64_t warnings = 0;
        std::size_t size = 0;
        ReadResult read{0, 0};
        bool stopped = false;
        std::uint64_t index = 0;
        for (; index < ranges; ++index) {
            collect_warnings(*mix.noise_sink);
            if (stop_requested_of(mix)) {
                stopped = true;
                break;
            }
            ScanJob& job = scan.jobs[index % range_buffers];
            wait_for_file_job(job.scanner->queue, job);
            read = job.read;
            if (read.error != 0)
                break;
            if (read.count > 0)
                warnings += take_block_warnings(start, job.frames[start.frame_rest]);
            size += read.count;
            if (read.count < scan.range)
                break;
            if (index + range_buffers < ranges)
                submit_scan(mix, channel, offset, index + range_buffers);
        }
        // No read is in flight while the chunk is cloned.
        wait_for_scans(scan);
        if (size > 0) {
            // A chunk's warnings may still be handed over as the next one is
            // read: the chunks take turns in two jobs.
            WriteJob& clone = scan.writes[chunk % 2];
            wait_for_file_job(mix.writes_queue, clone);
            submit_destination_job(mix, clone, perform_clone, nullptr, size, warnings, chunk_start);
            if (!wait_for_file_job(mix.writes_queue, clone))
                return false;
            if (destination.clone_source == no_file) {
                start = chunk_start;
                return true;
            }
            clone.perform = perform_warnings;
            submit_file_job(mix.writes_queue, clone);
        }
        collect_warnings(*mix.noise_sink);
        if (stopped) {
            mix.stopped = true;
            return false;
        }
        if (read.error != 0) {
            if (read.count > 0) {
                ScanJob& job = scan.jobs[index % range_buffers];
                const BlockStart range_start = start;
                const std::uint64_t range_warnings = take_block_warnings(start, job.frames[start.frame_rest]);
                submit_write(mix, scan.writes[2], job.buffer, read.count, range_warnings, range_start);
            }
            end_at_failed_read(mix, channel, read);
            return false;
        }
        if (index < ranges) {
            mix.ended_inside_frame = start.frame_rest != 0;
            return false;
        }
    }
}

// The channel's ranges from the destination's end on, each written (or
// cloned, see write_or_clone) as soon as it is taken, beside the reads of
// the next ones. A range's buffer is read into again once its block is
// written (a refused clone writes it from there), when the mixer takes the
// range after it. A stop is asked before each range, as before each block;
// a range cut short is the channel's end, or its failed read, which counts,
// as in refill_channel, only once every byte before it is written.
void write_ranges(Mix& mix, Channel& channel, BlockStart start)
{
    ChannelScan& scan = mix.scan;
    const std::uint64_t first_offset = mix.destination.written;
    for (std::uint64_t index = 0; index < range_buffers; ++index)
        submit_scan(mix, channel, first_offset, index);
    for (std::uint64_t index = 0;; ++index) {
        collect_warnings(*mix.noise_sink);
        if (file_queue_stopped(mix.writes_queue))
            return;
        if (stop_requested_of(mix)) {
            mix.stopped = true;
            return;
        }
        ScanJob& job = scan.jobs[index % range_buffers];
        wait_for_file_job(job.scanner->queue, job);
        const ReadResult read = job.read;
        if (read.count > 0) {
            const BlockStart range_start = start;
            const std::uint64_t warnings = take_block_warnings(start, job.frames[start.frame_rest]);
            submit_write(mix, scan.writes[index % range_buffers], job.buffer, read.count, warnings, range_start);
        }
        if (read.error != 0) {
            end_at_failed_read(mix, channel, read);
            return;
        }
        if (read.count < scan.range) {
            mix.ended_inside_frame = start.frame_rest != 0;
            return;
        }
        if (index > 0) {
            const std::uint64_t before = index - 1;
            if (!wait_for_file_job(mix.writes_queue, scan.writes[before % range_buffers]))
                return;
            submit_scan(mix, channel, first_offset, before + range_buffers);
        }
    }
}

}  // namespace

void start_scanners(Mix& mix, int scanners)
{
    ChannelScan& scan = mix.scan;
    scan.scanners = scanners;
    for (int i = 0; i < scanners; ++i)
        start_file_thread(scan.threads[i].queue);
}

// Where the destination's clones and the reads of the channel wait for each
// other (XFS), chunk by chunk; else (btrfs, the null device), and once the
// file system refuses, range by range, cloned or written beside the reads.
void scan_one_channel(Mix& mix, Channel& channel, BlockStart start)
{
    channel.ended = true;
    // The blocks before are written first: the ranges follow them.
    if (!wait_for_file_jobs(mix.writes_queue))
        return;
    reset_scan(mix);
    const Destination& destination = mix.destination;
    if (destination.clone_source != no_file && !destination.discards && clones_exclude_reads(destination.file) &&
        !clone_in_chunks(mix, channel, start))
        return;
    write_ranges(mix, channel, start);
}

}  // namespace tavjoin
