// The file queue on its own: jobs that note when they run, with and without
// the queue's thread.
#include "file_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavjoin {

namespace {

// A job that notes its number when performed, fails when told to, and,
// when held, waits until let go: a write that takes its time.
struct NotingJob : FileJob {
    int number = 0;
    bool fails = false;
    std::atomic<bool>* held = nullptr;
    std::vector<int>* performed = nullptr;
};

bool perform_noting(FileJob& job)
{
    NotingJob& noting = static_cast<NotingJob&>(job);
    while (noting.held != nullptr && noting.held->load())
        std::this_thread::yield();
    noting.performed->push_back(noting.number);
    return !noting.fails;
}

struct QueueRun {
    FileQueue queue;
    std::vector<int> performed;
    std::vector<NotingJob> jobs;

    QueueRun(int count, bool threaded) : jobs(static_cast<std::size_t>(count))
    {
        start_file_queue(queue);
        if (threaded) {
            EXPECT_TRUE(start_file_thread(queue));
        }
        for (int i = 0; i < count; ++i) {
            jobs[i].perform = perform_noting;
            jobs[i].ticket = 0;
            jobs[i].number = i;
            jobs[i].performed = &performed;
        }
    }

    ~QueueRun() { stop_file_thread(queue); }

    void submit_all()
    {
        for (NotingJob& job : jobs)
            submit_file_job(queue, job);
    }
};

std::string mode_name(bool threaded)
{
    return threaded ? "with its thread" : "without a thread";
}

// Waited for in any order, the jobs are performed once each, in the order
// they were submitted.
TEST(FileQueue, PerformsJobsInTheOrderSubmittedWhateverOrderTheyAreWaitedFor)
{
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(mode_name(threaded));
        QueueRun run(12, threaded);
        // Held back, so that every job is submitted before the first one ends.
        std::atomic<bool> held{threaded};
        run.jobs[0].held = &held;
        run.submit_all();
        held = false;
        for (int i : {11, 3, 0, 7, 5, 11, 1, 2, 4, 6, 8, 9, 10})
            EXPECT_TRUE(wait_for_file_job(run.queue, run.jobs[i]));
        EXPECT_TRUE(wait_for_file_jobs(run.queue));
        EXPECT_EQ(run.performed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }
}

// A job that fails in the middle of the queue: those before it were
// performed, none after it is, and every wait from then on says so.
TEST(FileQueue, DropsEveryJobAfterOneThatFails)
{
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(mode_name(threaded));
        QueueRun run(10, threaded);
        run.jobs[4].fails = true;
        run.submit_all();
        EXPECT_FALSE(wait_for_file_job(run.queue, run.jobs[9]));
        EXPECT_FALSE(wait_for_file_job(run.queue, run.jobs[2]));
        EXPECT_FALSE(wait_for_file_jobs(run.queue));
        EXPECT_TRUE(file_queue_stopped(run.queue));
        EXPECT_EQ(run.performed, (std::vector<int>{0, 1, 2, 3, 4}));

        // Submitted later, a job is dropped as well.
        NotingJob late;
        late.perform = perform_noting;
        late.ticket = 0;
        late.number = 10;
        late.performed = &run.performed;
        submit_file_job(run.queue, late);
        EXPECT_FALSE(wait_for_file_job(run.queue, late));
        EXPECT_EQ(run.performed.size(), 5u);
    }
}

// A stop while jobs are in flight (the first or the last one held back):
// waiting for all of them, or ending the thread, performs every one first.
TEST(FileQueue, StopsOnlyOnceTheJobsInFlightArePerformed)
{
    for (int held_job : {0, 5}) {
        for (bool end_thread : {false, true}) {
            SCOPED_TRACE(std::string(end_thread ? "ending the thread" : "waiting for all") + ", job " +
                         std::to_string(held_job) + " held back");
            QueueRun run(6, true);
            std::atomic<bool> held{true};
            run.jobs[held_job].held = &held;
            run.submit_all();
            std::thread letting_go([&held] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                held = false;
            });
            if (end_thread)
                stop_file_thread(run.queue);
            else
                EXPECT_TRUE(wait_for_file_jobs(run.queue));
            EXPECT_EQ(run.performed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
            letting_go.join();
        }
    }
}

// More jobs in flight than the queue holds: submit_file_job waits for room.
TEST(FileQueue, WaitsForRoomWhenFull)
{
    const int count = static_cast<int>(3 * file_queue_capacity);
    QueueRun run(count, true);
    run.submit_all();
    EXPECT_TRUE(wait_for_file_jobs(run.queue));
    ASSERT_EQ(run.performed.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(run.performed[i], i);
}

// The queue's own thread may wait, inside a job, for a job submitted before
// it to the same queue (one thread that reads and writes: a read waits for
// the write of its slot); and a thread that did not submit the jobs may wait
// for all of them (the mixer for the warnings that the writes thread hands
// to the console's queue). Each job is held past the looks before a sleep,
// so that every wait ends asleep and must be woken.
struct WaitingJob : FileJob {
    FileQueue* queue = nullptr;
    FileJob* earlier = nullptr;
    bool earlier_done = false;
};

bool perform_waiting(FileJob& job)
{
    WaitingJob& waiting = static_cast<WaitingJob&>(job);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (waiting.earlier != nullptr)
        waiting.earlier_done = wait_for_file_job(*waiting.queue, *waiting.earlier);
    return true;
}

TEST(FileQueue, WakesWaitsFromItsOwnJobsAndFromAThreadThatDidNotSubmit)
{
    FileQueue queue;
    start_file_queue(queue);
    ASSERT_TRUE(start_file_thread(queue));
    WaitingJob jobs[6];
    for (int i = 0; i < 6; ++i) {
        jobs[i].perform = perform_waiting;
        jobs[i].ticket = 0;
        jobs[i].queue = &queue;
        jobs[i].earlier = i > 0 ? &jobs[i - 1] : nullptr;
    }
    std::atomic<bool> submitted{false};
    std::thread submitter([&] {
        for (WaitingJob& job : jobs)
            submit_file_job(queue, job);
        submitted.store(true, std::memory_order_release);
    });
    while (!submitted.load(std::memory_order_acquire))
        std::this_thread::yield();
    EXPECT_TRUE(wait_for_file_jobs(queue));
    for (int i = 1; i < 6; ++i)
        EXPECT_TRUE(jobs[i].earlier_done) << i;
    EXPECT_EQ(queue.performed.load(), 6u);
    submitter.join();
    stop_file_thread(queue);
}

// A lost wake-up is a wait that lasts for ever: a side looks, finds no news
// and is about to sleep just as the other stores it and signals. Many rounds
// of one job each, whose work ends from at once to well past the looks
// before a sleep (some 3.5 us), so that the mixer falls asleep at every
// moment around the job's end, and the queue's thread around the next
// submit. A round takes microseconds; a watchdog that sees none end for two
// seconds takes it for a lost wake-up: it wakes both sides itself, as a
// signal under the lock would, and the test fails instead of hanging.
struct WorkingJob : FileJob {
    std::chrono::nanoseconds work{0};
};

bool perform_working(FileJob& job)
{
    // Work, not a wait for another thread: its end comes when it comes.
    const auto end = std::chrono::steady_clock::now() + static_cast<WorkingJob&>(job).work;
    while (std::chrono::steady_clock::now() < end) {
    }
    return true;
}

TEST(FileQueue, LosesNoWakeUpWhenTheNewsComesAsTheOtherSideFallsAsleep)
{
    constexpr int rounds = 40000;
    constexpr int work_steps = 100;
    constexpr std::chrono::nanoseconds work_step{100};
    constexpr std::chrono::seconds longest_round{2};

    FileQueue queue;
    start_file_queue(queue);
    ASSERT_TRUE(start_file_thread(queue));
    std::atomic<int> rounds_done{0};
    std::atomic<bool> lost{false};
    std::mutex watch_lock;
    std::condition_variable watch_signal;
    bool finished = false;  // under watch_lock
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(watch_lock);
        while (!finished) {
            const int seen = rounds_done.load();
            if (watch_signal.wait_for(held, longest_round, [&] { return finished; }) || rounds_done.load() != seen)
                continue;
            // The end of the queue's thread, after the last round, is a
            // wait that may be lost as well: woken, but no round lost.
            if (seen < rounds)
                lost = true;
            { std::lock_guard<std::mutex> queue_held(queue.lock); }
            queue.submitted_signal.notify_all();
            queue.finished_signal.notify_all();
        }
    });

    WorkingJob job;
    job.perform = perform_working;
    job.ticket = 0;
    for (int round = 0; round < rounds && !lost; ++round) {
        job.work = (round % work_steps) * work_step;
        submit_file_job(queue, job);
        EXPECT_TRUE(wait_for_file_job(queue, job));
        rounds_done.store(round + 1);
    }
    stop_file_thread(queue);
    {
        std::lock_guard<std::mutex> held(watch_lock);
        finished = true;
    }
    watch_signal.notify_all();
    watchdog.join();
    EXPECT_FALSE(lost) << "a wake-up was lost after " << rounds_done.load() << " rounds";
}

}  // namespace

}  // namespace tavjoin
