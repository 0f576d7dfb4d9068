// One channel scanned on several threads: see channel_scan.h.
#include "channel_scan.h"

#include "block_pipeline.h"
#include "implementations.h"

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

bool stop_requested_of(Mix& mix)
{
    return mix.stop->requested(*mix.stop);
}

}  // namespace

void start_scanners(Mix& mix, int scanners)
{
    ChannelScan& scan = mix.scan;
    scan.scanners = scanners;
    for (int i = 0; i < scanners; ++i)
        start_file_thread(scan.threads[i].queue);
}

// The ranges go to the scanners in turn, two each in flight: a range's
// buffer is read into again once its block is written (a refused clone
// writes it from there), when the mixer takes the range after it. A stop
// is asked before each range, as before each block; a range cut short is
// the channel's end, or its failed read, which counts, as in
// refill_channel, only once every byte before it is written.
void scan_one_channel(Mix& mix, Channel& channel, BlockStart start)
{
    ChannelScan& scan = mix.scan;
    channel.ended = true;
    // The blocks before are written first: the ranges follow them.
    if (!wait_for_file_jobs(mix.writes_queue))
        return;
    const std::uint64_t first_offset = mix.destination.written;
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
            // As the read that failed would have, after the bytes before it
            // in the range: once they are written, and unless a stop came
            // before it, which the range's ask above was for those bytes.
            if (read.count > 0 && stop_requested_of(mix))
                mix.stopped = true;
            else if (flush_destination(mix))
                channel.read_error = read.error;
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

}  // namespace tavjoin
