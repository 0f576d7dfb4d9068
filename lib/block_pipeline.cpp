// The block pipeline: see block_pipeline.h.
#include "block_pipeline.h"

#include "channel_scan.h"
#include "frame.h"
#include "implementations.h"
#include "thread_choice.h"

#include <algorithm>

namespace tavjoin {

namespace {

bool mix_stop_requested(Mix& mix)
{
    return mix.stop->requested(*mix.stop);
}

bool perform_read(FileJob& job)
{
    ReadJob& read = static_cast<ReadJob&>(job);
    // A write that failed ends the mix: the block would never be used.
    if (!wait_for_file_job(*read.writes_queue, *read.slot_write)) {
        read.result = {0, 0};
        return true;
    }
    // Only files whose reads never wait are read ahead.
    read.result = read_file(read.file, read.buffer, channel_buffer_size, nullptr);
    return true;
}

// The noise warnings due in the first written bytes of a block that begins
// at start: frame by frame, as the one-byte copier would have given them
// before its write failed. Asked only when a write fails, so it may be slow.
std::uint64_t warnings_due_in(const unsigned char* bytes, std::size_t written, BlockStart start)
{
    std::uint64_t warnings = start.warning_due && start.frame_rest - 2 < written;
    for (std::size_t at = start.frame_rest; at < written; at += frame_length(bytes[at]))
        warnings += has_noise_field(bytes[at]) && at + frame_length(bytes[at]) - 2 < written;
    return warnings;
}

// Puts the job's bytes in the destination: cloned from the mix's one channel
// while the file system shares its blocks, else written. A clone that the
// system refuses (or undoes) is a write, and every block after it is.
WriteResult write_or_clone(Destination& destination, const WriteJob& write)
{
    if (destination.discards)
        return {write.size, 0};
    if (destination.clone_source != no_file) {
        const CloneResult clone =
            clone_range(destination.clone_source, destination.file, destination.written, write.size);
        if (clone.answer == CloneAnswer::cloned)
            return {write.size, 0};
        if (clone.answer == CloneAnswer::failed)
            return {0, clone.error};
        destination.clone_source = no_file;
    }
    return write_file(destination.file, write.bytes, write.size);
}

// Hands the noise warnings due in a job's bytes, now in the destination, to
// the console's queue. Quiet bytes have nothing to print: a job for them
// would only wake the console's thread.
void hand_warnings(Mix& mix, WriteJob& write, std::uint64_t noise_frames)
{
    if (noise_frames == 0)
        return;
    // The warnings of the slot's last block must be out before its print
    // job is used again.
    wait_for_file_job(mix.console_queue, write.print);
    write.print.perform = perform_print;
    write.print.sink = mix.noise_sink;
    write.print.noise_frames = noise_frames;
    submit_file_job(mix.console_queue, write.print);
}

}  // namespace

bool perform_print(FileJob& job)
{
    PrintJob& print = static_cast<PrintJob&>(job);
    print.sink->take(*print.sink, print.noise_frames);
    return true;
}

// Writes bytes that follow all those written before, then hands the noise
// warnings due in them to the mix's sink: on the queue of writes, which
// runs no write after one that failed. A write that failed part-way hands
// those of the bytes it wrote, as if each byte were written before the next
// was mixed.
bool perform_write(FileJob& job)
{
    WriteJob& write = static_cast<WriteJob&>(job);
    Mix& mix = *write.mix;
    Destination& destination = mix.destination;
    const WriteResult written = write_or_clone(destination, write);
    destination.written += written.count;
    destination.write_error = written.error;
    std::uint64_t noise_frames = write.noise_frames;
    if (written.error != 0 && noise_frames != 0)
        noise_frames = warnings_due_in(write.bytes, written.count, write.start);
    hand_warnings(mix, write, noise_frames);
    return destination.write_error == 0;
}

// Where the file system refuses, nothing of the chunk is in the destination
// and no byte is written: the mixer reads the chunk again to write it. The
// warnings come in a job of their own, so that the mixer, which waits for
// the clone, need not wait for them too.
bool perform_clone(FileJob& job)
{
    WriteJob& clone_job = static_cast<WriteJob&>(job);
    Mix& mix = *clone_job.mix;
    Destination& destination = mix.destination;
    const CloneResult clone =
        clone_range(destination.clone_source, destination.file, destination.written, clone_job.size);
    if (clone.answer == CloneAnswer::refused) {
        destination.clone_source = no_file;
        return true;
    }
    if (clone.answer == CloneAnswer::failed) {
        destination.write_error = clone.error;
        return false;
    }
    destination.written += clone_job.size;
    return true;
}

bool perform_warnings(FileJob& job)
{
    WriteJob& written = static_cast<WriteJob&>(job);
    hand_warnings(*written.mix, written, written.noise_frames);
    return true;
}

namespace {

void submit_read(Mix& mix, Channel& channel, int slot)
{
    ReadJob& job = channel.reads[slot];
    job.perform = perform_read;
    job.file = channel.file;
    job.buffer = channel.slots[slot];
    job.writes_queue = &mix.writes_queue;
    job.slot_write = &channel.writes[slot];
    submit_file_job(reads_ahead_queue(mix), job);
}

// A file that is read ahead: the slot just left is read into again (once
// its block is written, with one channel), and the block read into the next
// one is taken once it is there. The first block submits a read into every
// slot.
bool take_block_read_ahead(Channel& channel, Mix& mix, int slot, ReadResult& read)
{
    if (mix_stop_requested(mix)) {
        mix.stopped = true;
        return false;
    }
    if (channel.slot < 0)
        for (int i = 0; i < channel.slots_used; ++i)
            submit_read(mix, channel, i);
    else
        submit_read(mix, channel, channel.slot);
    wait_for_file_job(reads_ahead_queue(mix), channel.reads[slot]);
    read = channel.reads[slot].result;
    ++mix.threads_record.blocks_read_ahead;
    return !file_queue_stopped(mix.writes_queue);
}

// A block read only now, when its bytes are needed: from a channel that no
// thread reads ahead (one whose reads may wait, a pipe or a terminal; a
// single channel whose finder outruns its reads; any channel of a run
// without threads). With one channel, whose blocks are written from where
// they were read, the slot's last block must be written first. Before a
// read that would wait, what has been mixed goes out with its warnings: the
// mix flows with its channels, and a run stopped while it waits keeps all
// it mixed.
bool read_block_now(Channel& channel, Mix& mix, int slot, ReadResult& read)
{
    if (!wait_for_file_job(mix.writes_queue, channel.writes[slot]))
        return false;
    if (channel.live && read_would_wait_now(channel.file) && !flush_destination(mix))
        return false;
    if (mix_stop_requested(mix)) {
        mix.stopped = true;
        return false;
    }
    // A live channel waits beside the mix's token, whose stop ends the wait.
    read = read_file(channel.file, channel.slots[slot], channel_buffer_size, channel.live ? mix.stop : nullptr);
    if (read.stopped)
        mix.stopped = true;
    return true;
}

// Below: the threads that waited for the first blocks start (or not).
void start_waiting_threads(Mix& mix);

// Counts the block being taken, and notes which threads serve the mix at the
// first one taken with any running (what the tests see of the wiring): the
// queues themselves tell, wherever the threads were started.
void note_block_taken(Mix& mix)
{
    FileThreadsRecord& record = mix.threads_record;
    ++record.blocks_taken;
    if (record.started_at_block != 0 ||
        !(mix.writes_queue.threaded || mix.reads_queue.threaded || mix.console_queue.threaded ||
          mix.warnings_thread_chosen || mix.scan.scanners > 0))
        return;
    int scanners = 0;
    for (int i = 0; i < mix.scan.scanners; ++i)
        scanners += mix.scan.threads[i].queue.threaded;
    record.started_at_block = record.blocks_taken;
    record.started = {reads_ahead_queue(mix).threaded, mix.writes_queue.threaded,
                      mix.reads_ahead_with_writes && mix.writes_queue.threaded,
                      mix.console_queue.threaded || mix.warnings_thread_chosen,
                      scanners};
}

}  // namespace

// The one place where a channel takes its next block, once its buffer is
// used up. A read that fails ends the channel like the end of its file, but
// is kept as an error. Once ended, a channel is not read again: a terminal
// would wait for more. A write that failed ends every channel. A stop
// request ends the mix here, as if the channel ended: what is mixed up to
// this byte is a prefix of the whole mix, with the warnings of its frames,
// which the caller writes. It is asked last, right before the block is
// taken: a stop that comes while the mix is written before a wait must not
// be left to wait with it. The file threads that wait for the first blocks
// start here, between two blocks, with no job in flight.
bool refill_channel(Channel& channel, Mix& mix)
{
    if (channel.ended)
        return false;
    collect_warnings(*mix.noise_sink);
    if (mix.blocks_before_threads > 0 && --mix.blocks_before_threads == 0)
        start_waiting_threads(mix);
    note_block_taken(mix);
    const int slot = (channel.slot + 1) % channel.slots_used;
    ReadResult read;
    // Read ahead wherever a thread serves the reads, but never a live channel.
    const bool read_ahead = !channel.live && reads_ahead_queue(mix).threaded;
    bool went_on = read_ahead ? take_block_read_ahead(channel, mix, slot, read)
                              : read_block_now(channel, mix, slot, read);
    // A read that failed counts only after every byte mixed before it is
    // written, the destination's buffered ones too, as a copy of one byte
    // at a time would have: a write that fails stops the mix first, and the
    // read is as if never made. Only then: a read that succeeds leaves the
    // buffer to fill its block.
    if (went_on && read.error != 0)
        went_on = flush_destination(mix);
    if (!went_on || read.error != 0 || read.count == 0) {
        channel.ended = true;
        channel.read_error = went_on ? read.error : 0;
        return false;
    }
    channel.slot = slot;
    channel.buffer = channel.slots[slot];
    channel.next = 0;
    channel.end = read.count;
    channel.table_end = 0;
    return true;
}

namespace {

bool every_channel_fits_one_read(Channel* const channels[], int count)
{
    for (int i = 0; i < count; ++i)
        if (!regular_file_at_most(channels[i]->file, channel_buffer_size - 1))
            return false;
    return true;
}

bool some_channel_is_live(Channel* const channels[], int count)
{
    for (int i = 0; i < count; ++i)
        if (channels[i]->live)
            return true;
    return false;
}

// Blocks taken before the threads start: long enough for mixes started
// together to be running, and so to see each other, when the choice is made
// again; short beside the blocks of a run that the threads speed up.
constexpr int blocks_before_threads = 4;

// Starts the chosen threads and sizes the rings for them. The mix may be
// under way: every job so far was performed at once, so the rings hold
// nothing in flight, and each channel starts its ring again at its next
// block, as at its first, once its current one (in slot 0) is used up.
void start_chosen_threads(Mix& mix, const FileThreads& threads)
{
    mix.reads_ahead_with_writes = threads.reads_with_writes;
    const bool writes_threaded = threads.writes && start_file_thread(mix.writes_queue);
    const bool reads_threaded =
        threads.reads && (threads.reads_with_writes ? writes_threaded : start_file_thread(mix.reads_queue));
    if (threads.console && mix.noise_sink->collect != nullptr)
        mix.warnings_thread_chosen = true;
    else if (threads.console)
        start_file_thread(mix.console_queue);
    if (threads.scanners > 0)
        start_scanners(mix, threads.scanners);
    if (!reads_threaded && !writes_threaded)
        return;
    // Without a thread a ring's jobs are done once submitted, and one slot is
    // enough: the bytes stay in the same cache as they would before.
    const int count = mix.thread_inputs.channel_count;
    for (int i = 0; i < count; ++i) {
        mix.channels[i].slots_used = count == 1 ? channel_slots : mixed_channel_slots;
        mix.channels[i].slot = -1;
    }
    mix.destination.slots_used = writes_threaded ? destination_slots : 1;
}

// Once the first blocks are taken: the choice again, with the processors
// free by now, once. Looking again later, until processors came free, took
// a fifth more processor time in batches, for no shorter a batch
// (doc/speed.md).
void start_waiting_threads(Mix& mix)
{
    mix.blocks_before_threads = 0;
    if (mix_stop_requested(mix) || file_queue_stopped(mix.writes_queue))
        return;
    mix.thread_inputs.free_processors = processors_free_since(mix.load_look);
    // Known only now: a clone refused in the first blocks is not tried again.
    const Destination& destination = mix.destination;
    mix.thread_inputs.channel_scannable = mix.thread_inputs.channel_count == 1 && !mix.channels[0].live &&
                                          (destination.clone_source != no_file || destination.discards);
    start_chosen_threads(mix, choose_file_threads(mix.thread_inputs));
}

}  // namespace

// The choice is made from the files, the console and the processors (see
// thread_choice.h). Where it starts threads they wait for the first blocks:
// mixes started together (xargs -P, a build farm) do not see each other's
// work yet, and would each start threads on the processors the others are
// about to take.
void start_file_threads(Mix& mix, Channel* const channels[], int count, int thread_cap)
{
    mix.threads_record = {};
    ThreadChoiceInputs& inputs = mix.thread_inputs;
    inputs = {};
    inputs.channel_count = count;
    inputs.thread_cap = thread_cap;
    inputs.every_channel_fits_one_read = every_channel_fits_one_read(channels, count);
    for (int i = 0; i < count; ++i)
        channels[i]->slots_used = 1;
    mix.destination.slots_used = 1;
    mix.blocks_before_threads = 0;
    // A run of one block, or one that may start no thread, asks the system
    // for nothing more.
    if (inputs.every_channel_fits_one_read || inputs.thread_cap == 0)
        return;
    inputs.usable_processors = usable_processors();
    inputs.some_channel_live = some_channel_is_live(channels, count);
    // A thread for the warnings pays where handing them takes time.
    NoiseSink& sink = *mix.noise_sink;
    inputs.console_is_device = sink.prints_to_device != nullptr && sink.prints_to_device(sink);
    inputs.finder_outruns_reads = chosen_implementations().finder_outruns_reads;
    mix.load_look = look_at_load();
    inputs.free_processors = processors_free_since(mix.load_look);
    if (thread_count(choose_file_threads(inputs)) > 0)
        mix.blocks_before_threads = blocks_before_threads;
}

void stop_file_threads(Mix& mix)
{
    // The reads ahead that the mix did not need end too.
    stop_file_thread(mix.reads_queue);
    stop_file_thread(mix.writes_queue);
    stop_file_thread(mix.console_queue);
    for (Scanner& scanner : mix.scan.threads)
        stop_file_thread(scanner.queue);
}

void start_channel(Channel& channel, FileHandle file)
{
    channel.file = file;
    channel.buffer = channel.slots[0];
    channel.live = reads_can_ever_wait(file);
    channel.slot = -1;
    channel.slots_used = channel_slots;
    for (int i = 0; i < channel_slots; ++i) {
        channel.reads[i].ticket = 0;
        channel.writes[i].ticket = 0;
        channel.writes[i].print.ticket = 0;
    }
    channel.next = 0;
    channel.end = 0;
    channel.ended = false;
    channel.read_error = 0;
    channel.speculate = true;
    channel.table_end = 0;
}

void start_mix(Mix& mix, NoiseSink& noise_sink, StopToken& stop)
{
    mix.noise_sink = &noise_sink;
    mix.stop = &stop;
    mix.stopped = false;
    mix.ended_inside_frame = false;
    mix.warnings_thread_chosen = false;
    start_file_queue(mix.writes_queue);
    start_file_queue(mix.reads_queue);
    start_file_queue(mix.console_queue);
    for (Scanner& scanner : mix.scan.threads)
        start_file_queue(scanner.queue);
    mix.scan.scanners = 0;
    mix.reads_ahead_with_writes = false;
}

void start_destination(Destination& destination, FileHandle file)
{
    destination.file = file;
    destination.slot = 0;
    destination.slots_used = destination_slots;
    destination.buffer = destination.slots[0];
    destination.capacity = destination_buffer_size;
    destination.used = 0;
    destination.write_error = 0;
    destination.clone_source = no_file;
    destination.discards = false;
    destination.written = 0;
    destination.pending_warnings = 0;
    destination.start = {0, false};
    destination.next_start = {0, false};
    for (WriteJob& job : destination.writes) {
        job.ticket = 0;
        job.print.ticket = 0;
    }
}

bool flush_destination(Mix& mix)
{
    submit_destination_block(mix);
    const bool written = wait_for_file_jobs(mix.writes_queue);
    wait_for_file_jobs(mix.console_queue);
    collect_warnings(*mix.noise_sink);
    return written;
}

}  // namespace tavjoin
