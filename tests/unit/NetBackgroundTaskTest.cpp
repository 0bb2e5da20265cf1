// Background tasks: stop requests, self-deletion and the bounded wait at shutdown; the reuse of
// finished threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "net/BackgroundTask.h"

using namespace std::chrono_literals;
using pv::net::CBackgroundTask;
using pv::net::ThreadHandle;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sweeps once per period until asked to stop, as the spooler does.
class SweepingTask : public CBackgroundTask {
public:
    explicit SweepingTask(std::shared_ptr<std::atomic<int>> sweeps) : sweeps_(std::move(sweeps)) {}
    ~SweepingTask() override { StopAndWait(); }

protected:
    void Run() override {
        while (!WaitForStop(20)) ++*sweeps_;
    }

private:
    std::shared_ptr<std::atomic<int>> sweeps_;
};

// A robot-like task: does its job once and deletes itself.
class OneShotTask : public CBackgroundTask {
public:
    explicit OneShotTask(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed_(std::move(destroyed)) {}
    ~OneShotTask() override { *destroyed_ = true; }

protected:
    void Run() override {}

private:
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

// Stuck in something that ignores the stop request, as a dial in progress does.
class StuckTask : public CBackgroundTask {
public:
    explicit StuckTask(std::shared_future<void> release) : release_(std::move(release)) {}

protected:
    void Run() override { release_.wait_for(10s); }

private:
    std::shared_future<void> release_;
};

}  // namespace

TEST(NetBackgroundTask, RunsUntilStoppedAndStopsPromptly) {
    auto sweeps = std::make_shared<std::atomic<int>>(0);
    SweepingTask task(sweeps);
    ThreadHandle thread = task.Start(false);
    ASSERT_TRUE(thread.Valid());
    std::this_thread::sleep_for(150ms);
    EXPECT_GT(sweeps->load(), 1);
    EXPECT_FALSE(thread.Ended());

    const auto start = Clock::now();
    EXPECT_TRUE(task.StopAndWait(1000));
    EXPECT_LT(MsSince(start), 500);
    const int final = sweeps->load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(sweeps->load(), final);
}

TEST(NetBackgroundTask, SelfDeletingTaskIsGoneWhenItsThreadEnds) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto* task = new OneShotTask(destroyed);
    ThreadHandle thread = task->Start(true);
    ASSERT_TRUE(thread.Valid());
    ASSERT_TRUE(thread.Wait(2000));
    EXPECT_TRUE(destroyed->load());
}

TEST(NetBackgroundTask, ShutdownWaitForABlockedTaskEndsAfterOneSecond) {
    std::promise<void> release;
    StuckTask task(release.get_future().share());
    ThreadHandle thread = task.Start(false);
    ASSERT_TRUE(thread.Valid());

    const auto start = Clock::now();
    EXPECT_FALSE(task.StopAndWait(1000));
    const long long waited = MsSince(start);
    EXPECT_GE(waited, 950);
    EXPECT_LT(waited, 1600);

    release.set_value();
    EXPECT_TRUE(thread.Wait(2000));
}

// A thread whose work ended takes the next work of its stack size, and what the last work made
// of its priority is undone first.
TEST(NetThreads, AFinishedThreadTakesTheNextWorkAtNormalPriority) {
    struct Seen {
        std::promise<std::pair<long, int>> result;
        bool raise = false;
    };
    auto body = [](void* arg) -> void* {
        auto* seen = static_cast<Seen*>(arg);
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
        if (seen->raise) pv::net::SetCurrentThreadPriority(pv::net::ThreadPriority::Highest);
        seen->result.set_value({::syscall(SYS_gettid), nice});
        return nullptr;
    };
    constexpr size_t kOddStack = 200 * 1024;  // a size no other thread of this process uses
    Seen first{{}, true};
    auto firstResult = first.result.get_future();
    ASSERT_TRUE(pv::net::StartDetachedThread(body, &first, kOddStack));
    const auto [firstTid, firstNice] = firstResult.get();
    std::this_thread::sleep_for(100ms);  // it parks
    Seen second;
    auto secondResult = second.result.get_future();
    ASSERT_TRUE(pv::net::StartDetachedThread(body, &second, kOddStack));
    const auto [secondTid, secondNice] = secondResult.get();
    EXPECT_EQ(secondTid, firstTid);
    EXPECT_EQ(secondNice, firstNice);
}
