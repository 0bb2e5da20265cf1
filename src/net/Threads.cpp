#include "net/Threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pv::net {

namespace {

// The nice value every relative priority is measured from: the process's main thread.
int BaseNice() {
    static const int base = [] {
        errno = 0;
        int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
        return errno == 0 ? nice : 0;
    }();
    return base;
}

}  // namespace

void SetCurrentThreadPriority(ThreadPriority priority) {
    int target = BaseNice();
    switch (priority) {
        case ThreadPriority::Normal: break;
        case ThreadPriority::AboveNormal: target -= 1; break;
        case ThreadPriority::Highest: target -= 5; break;
        case ThreadPriority::TimeCritical: target -= 10; break;
    }
    target = std::clamp(target, -20, 19);
    // A thread is born with its creator's nice value, so each thread sets its own once; after
    // that only a change costs a call.
    thread_local int current = INT_MIN;
    if (target == current) return;
    // On Linux the nice value is per thread when addressed by thread id.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, target) == 0) current = target;
}

namespace {

// Threads whose work has ended wait a little for the next before they exit: a busy server
// starts a thread per connection, and making one (stack, guard page, kernel task) costs more
// than most of a short SMTP conversation. Only threads with the same stack size are reused.
constexpr size_t kMaxParkedThreads = 16;
constexpr auto kParkedThreadLife = std::chrono::seconds(5);

struct Job {
    void* (*body)(void*) = nullptr;
    void* arg = nullptr;
};

struct ParkedThread {
    size_t stackSize = 0;
    Job job;
    bool hasJob = false;
    std::condition_variable wake;
};

struct ThreadPark {
    std::mutex mutex;
    std::deque<ParkedThread*> parked;  // the most recently parked at the back
};

ThreadPark& Park() {
    static ThreadPark* park = new ThreadPark;  // never destroyed: parked threads outlive main
    return *park;
}

struct PooledStart {
    Job job;
    size_t stackSize = 0;
};

void* PooledThreadMain(void* arg) {
    auto* start = static_cast<PooledStart*>(arg);
    Job job = start->job;
    const size_t stackSize = start->stackSize;
    delete start;
    ThreadPark& park = Park();
    for (;;) {
        job.body(job.arg);
        // Whatever the last work made of the thread's priority does not pass to the next.
        SetCurrentThreadPriority(ThreadPriority::Normal);
        ParkedThread me;
        me.stackSize = stackSize;
        std::unique_lock lock(park.mutex);
        if (park.parked.size() >= kMaxParkedThreads) return nullptr;
        park.parked.push_back(&me);
        me.wake.wait_for(lock, kParkedThreadLife, [&] { return me.hasJob; });
        if (!me.hasJob) {
            park.parked.erase(std::find(park.parked.begin(), park.parked.end(), &me));
            return nullptr;
        }
        job = me.job;
    }
}

}  // namespace

bool StartDetachedThread(void* (*body)(void*), void* arg, size_t stackSize) {
    {
        ThreadPark& park = Park();
        std::lock_guard lock(park.mutex);
        for (auto it = park.parked.rbegin(); it != park.parked.rend(); ++it) {
            ParkedThread* thread = *it;
            if (thread->stackSize != stackSize) continue;
            park.parked.erase(std::next(it).base());
            thread->job = Job{body, arg};
            thread->hasJob = true;
            thread->wake.notify_one();
            return true;
        }
    }
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        rc = ::pthread_attr_setstacksize(&attr, stackSize);
        if (rc != 0) {
            ::pthread_attr_destroy(&attr);
            errno = rc;
            return false;
        }
    }
    auto* start = new PooledStart{Job{body, arg}, stackSize};
    pthread_t thread;
    rc = ::pthread_create(&thread, &attr, &PooledThreadMain, start);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        errno = rc;
        return false;
    }
    return true;
}

namespace detail {

ThreadState::ThreadState(bool withQueue) {
    if (withQueue) wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ThreadState::~ThreadState() {
    Dispose(queue_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ThreadState::Dispose(std::vector<ThreadMessage>& queue) {
    for (const ThreadMessage& msg : queue) {
        if (msg.message == kWmAdoptSocket) ::close(static_cast<int>(msg.wParam));
    }
    queue.clear();
}

bool ThreadState::Post(const ThreadMessage& msg) {
    {
        std::lock_guard lock(mutex_);
        if (ended_ || wakeFd_ < 0) return false;
        queue_.push_back(msg);
    }
    const uint64_t one = 1;
    ssize_t rc;
    do {
        rc = ::write(wakeFd_, &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
    // EAGAIN means the counter is saturated: the thread is woken anyway.
    return true;
}

std::vector<ThreadMessage> ThreadState::TakeAll() {
    uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<ThreadMessage> taken;
    std::lock_guard lock(mutex_);
    taken.swap(queue_);
    return taken;
}

void ThreadState::MarkReady() {
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    cv_.notify_all();
}

void ThreadState::MarkEnded() {
    std::vector<ThreadMessage> left;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        left.swap(queue_);
    }
    cv_.notify_all();
    Dispose(left);
}

bool ThreadState::WaitReady() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_ || ended_; });
    return ready_;
}

bool ThreadState::WaitEnded(int timeoutMs) {
    std::unique_lock lock(mutex_);
    if (timeoutMs < 0) {
        cv_.wait(lock, [this] { return ended_; });
        return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ended_; });
}

bool ThreadState::Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

}  // namespace detail

bool ThreadHandle::PostThreadMessage(unsigned message, uintptr_t wParam, intptr_t lParam) const {
    return state_ && state_->Post(ThreadMessage{message, wParam, lParam});
}

bool ThreadHandle::WaitReady() const { return state_ && state_->WaitReady(); }

bool ThreadHandle::Wait(int timeoutMs) const { return !state_ || state_->WaitEnded(timeoutMs); }

bool ThreadHandle::Ended() const { return !state_ || state_->Ended(); }

}  // namespace pv::net
