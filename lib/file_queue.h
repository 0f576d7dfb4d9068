// Reading ahead and writing behind: a queue of file jobs that one thread
// performs, one after the other, in the order they were submitted, while the
// mixer goes on. The jobs (reads into a channel's buffers, writes of the
// destination's with their noise warnings) are the mixer's own; the queue only
// runs them. It calls the operating system through the file layer alone, and
// without its thread (one usable processor, or a system that cannot start
// one) it performs each job at once, in the caller, with the same results.
//
// A job that fails stops the queue: every job after it is dropped, never
// performed, so that nothing follows a failed write on the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tavjoin {

struct FileJob {
    // Performs the job on the queue's thread; false stops the queue.
    bool (*perform)(FileJob& job);
    // Done once the queue has performed (or dropped) this many jobs; 0, done
    // at once, for a job not submitted since its queue started.
    std::uint64_t ticket;
};

// Room for every job of a run at once: no job is ever in the queue twice.
constexpr std::size_t file_queue_capacity = 32;

// Submitted by one thread at a time and performed by the queue's own: the
// mixer's thread submits the reads and writes, the writes thread the
// console's jobs (the warnings of each block it wrote). Each side waits for
// the other by looking first and sleeps only after a while (see wait_until).
struct FileQueue {
    FileJob* jobs[file_queue_capacity];
    std::atomic<std::uint64_t> submitted_count;
    std::atomic<std::uint64_t> performed;      // jobs performed or dropped
    std::atomic<bool> stopped;                 // a job failed: the later ones are dropped
    std::atomic<bool> ending;                  // the thread ends once every job is done
    std::mutex lock;                           // held to fall asleep, and taken to wake
    std::condition_variable submitted_signal;  // for the thread: a job waits, or the run ends
    std::condition_variable finished_signal;   // for the mixer: a job is done
    bool threaded;  // jobs run on the thread, else at once in submit_file_job
    std::thread thread;
};

// Makes the queue empty and running, its jobs performed at once in
// submit_file_job. The jobs submitted to it before must be started again (a
// ticket of 0).
void start_file_queue(FileQueue& queue);

// Starts the queue's thread; gives false, and leaves the queue performing
// jobs at once, when the system cannot start one.
bool start_file_thread(FileQueue& queue);

// Waits for every job submitted, then ends the thread (if one runs).
void stop_file_thread(FileQueue& queue);

void submit_file_job(FileQueue& queue, FileJob& job);

// Waits until the job is done. Gives false once the queue has stopped, at
// that job or at any job before or since.
bool wait_for_file_job(FileQueue& queue, FileJob& job);

// Waits until every job submitted before the call, by any thread, is done:
// a write's data is on its way to the disk and its warnings are printed.
// Gives false once the queue has stopped.
bool wait_for_file_jobs(FileQueue& queue);

// Whether a job has failed, without waiting for any.
bool file_queue_stopped(FileQueue& queue);

}  // namespace tavjoin
