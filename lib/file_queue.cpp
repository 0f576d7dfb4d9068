#include "file_queue.h"

#include "file_io.h"

namespace tavjoin {

namespace {

// How many times a side looks for the other's news before it sleeps: some
// 3.5 us on the AMD EPYC where it was measured (35 ns a pause). Side by side
// with 0, 30, 300, 1000 and 3000 looks, on five idle processors and on two
// busy ones, the wall times of two and three channels did not move beyond
// the noise, but the processor time grew with every longer look: 1000
// looks (35 us) cost a quarter more of it on three noisy channels, 3000 half
// as much again; none at all was no faster. It never yields: on a
// processor that has other work, a yield can give a whole time slice away,
// and the side waited for may be the one that needs it.
constexpr int looks_before_sleeping = 100;

// Tells the processor that this is a wait loop: it spends less power and
// lets the other hardware thread of its core run.
inline void pause_processor()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
    asm volatile("yield");
#endif
}

// Waits until ready() holds: first by looking, then asleep on the signal.
template <typename Ready>
void wait_until(FileQueue& queue, std::condition_variable& signal, Ready ready)
{
    for (int look = 0; look < looks_before_sleeping; ++look) {
        if (ready())
            return;
        pause_processor();
    }
    std::unique_lock<std::mutex> held(queue.lock);
    signal.wait(held, ready);
}

// Called after the news is stored. The lock is taken and let go first, so
// that a side about to sleep either sees the news or is already asleep when
// the signal comes; a signal nobody waits for costs no system call.
void wake(FileQueue& queue, std::condition_variable& signal)
{
    { std::lock_guard<std::mutex> held(queue.lock); }
    signal.notify_all();
}

// Performs the job, or drops it once the queue has stopped. The release of
// performed carries the job's results, and stopped, to the side that waits.
void perform_file_job(FileQueue& queue, FileJob& job)
{
    if (!queue.stopped.load(std::memory_order_relaxed) && !job.perform(job))
        queue.stopped.store(true, std::memory_order_relaxed);
    queue.performed.store(queue.performed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool done_with(FileQueue& queue, std::uint64_t ticket)
{
    return queue.performed.load(std::memory_order_acquire) >= ticket;
}

void serve(FileQueue& queue)
{
    for (;;) {
        // performed is this thread's own: only submitted_count and ending
        // are news.
        const std::uint64_t next = queue.performed.load(std::memory_order_relaxed);
        wait_until(queue, queue.submitted_signal, [&queue, next] {
            return queue.submitted_count.load(std::memory_order_acquire) > next ||
                   queue.ending.load(std::memory_order_acquire);
        });
        if (queue.submitted_count.load(std::memory_order_acquire) == next)
            return;
        perform_file_job(queue, *queue.jobs[next % file_queue_capacity]);
        wake(queue, queue.finished_signal);
    }
}

}  // namespace

void start_file_queue(FileQueue& queue)
{
    queue.submitted_count = 0;
    queue.performed = 0;
    queue.stopped = false;
    queue.ending = false;
    queue.threaded = false;
}

bool start_file_thread(FileQueue& queue)
{
    // The thread never takes a stop: it would leave the mixer's thread
    // waiting on a live channel.
    hold_stop_signals();
    // Whatever the start throws (std::system_error, or std::bad_alloc for
    // the thread's state) leaves the run as it is without the thread.
    try {
        queue.thread = std::thread(serve, std::ref(queue));
    } catch (...) {
        release_stop_signals();
        return false;
    }
    release_stop_signals();
    queue.threaded = true;
    return true;
}

void stop_file_thread(FileQueue& queue)
{
    if (!queue.threaded)
        return;
    queue.ending.store(true, std::memory_order_release);
    wake(queue, queue.submitted_signal);
    queue.thread.join();
    queue.threaded = false;
}

void submit_file_job(FileQueue& queue, FileJob& job)
{
    const std::uint64_t sequence = queue.submitted_count.load(std::memory_order_relaxed);
    // Never so in the mixer, whose jobs all fit; the ring must not overrun.
    wait_until(queue, queue.finished_signal,
               [&queue, sequence] { return queue.performed.load(std::memory_order_acquire) + file_queue_capacity > sequence; });
    job.ticket = sequence + 1;
    queue.jobs[sequence % file_queue_capacity] = &job;
    queue.submitted_count.store(sequence + 1, std::memory_order_release);
    if (!queue.threaded) {
        perform_file_job(queue, job);
        return;
    }
    wake(queue, queue.submitted_signal);
}

bool wait_for_file_job(FileQueue& queue, FileJob& job)
{
    wait_until(queue, queue.finished_signal, [&queue, &job] { return done_with(queue, job.ticket); });
    return !queue.stopped.load(std::memory_order_acquire);
}

bool wait_for_file_jobs(FileQueue& queue)
{
    // Acquire: the jobs it waits for may come from another thread than the
    // caller (the console's from the writes thread), and every
    // submit_file_job that happened before this call must count, whoever
    // made it.
    const std::uint64_t last = queue.submitted_count.load(std::memory_order_acquire);
    wait_until(queue, queue.finished_signal, [&queue, last] { return done_with(queue, last); });
    return !queue.stopped.load(std::memory_order_acquire);
}

bool file_queue_stopped(FileQueue& queue)
{
    return queue.stopped.load(std::memory_order_acquire);
}

}  // namespace tavjoin
