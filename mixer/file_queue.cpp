#include "file_queue.h"

#include "file_io.h"

#include <chrono>

namespace {

// How long a side waits by looking before it sleeps. Waking a thread that
// sleeps takes tens of microseconds on a virtual machine, a good part of the
// time a block takes to write; most waits here are shorter than this. While
// it looks, it yields the processor to any other thread that could run.
constexpr std::chrono::microseconds spin_time{100};

// Waits until ready() holds: first by looking, then asleep on the signal,
// which the other side gives only when it sees someone asleep.
template <typename Ready>
void wait_until(FileQueue& queue, std::condition_variable& signal, Ready ready)
{
    if (ready())
        return;
    const auto spin_end = std::chrono::steady_clock::now() + spin_time;
    do {
        if (ready())
            return;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < spin_end);
    std::unique_lock<std::mutex> held(queue.lock);
    ++queue.sleepers;
    signal.wait(held, ready);
    --queue.sleepers;
}

void wake(FileQueue& queue, std::condition_variable& signal)
{
    if (queue.sleepers.load() == 0)
        return;
    // Taken and let go, so that a side about to sleep either sees the news
    // or is already asleep when the signal comes.
    { std::lock_guard<std::mutex> held(queue.lock); }
    signal.notify_all();
}

// Performs the job, or drops it once the queue has stopped.
void run(FileQueue& queue, FileJob& job)
{
    if (!queue.stopped.load(std::memory_order_relaxed) && !job.perform(job))
        queue.stopped.store(true, std::memory_order_relaxed);
    queue.performed.store(queue.performed.load(std::memory_order_relaxed) + 1);
}

void serve(FileQueue& queue)
{
    for (;;) {
        wait_until(queue, queue.submitted, [&queue] {
            return queue.performed.load() < queue.submitted_count.load() || queue.ending.load();
        });
        const std::uint64_t next = queue.performed.load(std::memory_order_relaxed);
        if (next == queue.submitted_count.load())
            return;
        run(queue, *queue.jobs[next % file_queue_capacity]);
        wake(queue, queue.finished);
    }
}

}  // namespace

void start_file_queue(FileQueue& queue)
{
    queue.submitted_count = 0;
    queue.performed = 0;
    queue.stopped = false;
    queue.ending = false;
    queue.sleepers = 0;
    queue.threaded = false;
}

bool file_threads_pay(int channel_count)
{
    // Two and three channels keep the mixer busy as long as their reads and
    // writes take, so a second processor already takes those off it. One
    // channel's mixing is only the finder, and its reader and writer each
    // want a processor: on two they took turns with the mixer, and the run
    // came out a fifth faster or slower from one run to the next.
    return usable_processors() >= (channel_count == 1 ? 3 : 2);
}

bool console_thread_pays()
{
    return usable_processors() > 1;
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
    queue.ending = true;
    wake(queue, queue.submitted);
    queue.thread.join();
    queue.threaded = false;
}

void submit(FileQueue& queue, FileJob& job)
{
    const std::uint64_t sequence = queue.submitted_count.load(std::memory_order_relaxed);
    // Never so in the mixer, whose jobs all fit; the ring must not overrun.
    wait_until(queue, queue.finished,
               [&queue, sequence] { return queue.performed.load() + file_queue_capacity > sequence; });
    job.ticket = sequence + 1;
    queue.jobs[sequence % file_queue_capacity] = &job;
    if (!queue.threaded) {
        queue.submitted_count.store(sequence + 1);
        run(queue, job);
        return;
    }
    queue.submitted_count.store(sequence + 1);
    wake(queue, queue.submitted);
}

bool wait_for(FileQueue& queue, FileJob& job)
{
    wait_until(queue, queue.finished, [&queue, &job] { return queue.performed.load() >= job.ticket; });
    return !queue.stopped.load();
}

bool wait_for_all(FileQueue& queue)
{
    // Acquire: the jobs it waits for may come from another thread than the
    // caller (the console's from the writes thread), and every submit that
    // happened before this call must count, whoever made it.
    const std::uint64_t last = queue.submitted_count.load(std::memory_order_acquire);
    wait_until(queue, queue.finished, [&queue, last] { return queue.performed.load() >= last; });
    return !queue.stopped.load();
}

bool file_queue_stopped(FileQueue& queue)
{
    return queue.stopped.load();
}
