// FailureThrottle: failed logins counted per key with a block that grows while the failures go
// on: the one counter behind the login throttle (per client address, CLoginThrottle) and the
// command robot (per mailbox name), each with its own policy.
//
// The contract:
//   - the first kFreeFailures failures of a key cost nothing;
//   - every further failure blocks the key for firstBlock, doubled with each failure after
//     that, up to maxBlock; while a key is blocked its logins are not even tried;
//   - a success forgets the key, and so does a quiet spell of forgetAfter after the last
//     failure's block has ended;
//   - with reportEvery set, a failure that starts a block, or comes reportEvery after the last
//     report while the key stays blocked, is marked to be reported (one log line, not one per
//     guess), with the failures since that last report;
//   - at most maxKeys keys are remembered: when a new key arrives at the bound, the key whose
//     last failure is oldest is forgotten, so a flood of invented names costs bounded memory.
// Times come from the caller (a steady clock in use, any instant in tests). Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace pv::auth {

class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Policy {
        int freeFailures = 3;
        std::chrono::seconds firstBlock{60};
        std::chrono::seconds maxBlock{3600};
        std::chrono::seconds forgetAfter{24 * 3600};
        size_t maxKeys = 1024;
        std::chrono::seconds reportEvery{0};  // 0: nothing is marked for reporting
    };

    // What a failure did.
    struct Outcome {
        int failures = 0;                  // counted for the key now
        std::chrono::seconds block{0};     // the block it starts, zero while failures are free
        bool report = false;               // see reportEvery
        int sinceReport = 0;               // failures since the last report (0: none before)
    };

    explicit FailureThrottle(Policy policy) : policy_(policy) {}

    // How long the key stays blocked from now; zero when it may try.
    std::chrono::seconds BlockedFor(const std::string& key, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(key);
        if (it == keys_.end() || it->second.blockedUntil <= now) return std::chrono::seconds(0);
        return std::chrono::ceil<std::chrono::seconds>(it->second.blockedUntil - now);
    }

    // Counts a failure (one tried while the key is blocked counts too, and lengthens the block).
    Outcome Fail(const std::string& key, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        auto it = Find(key, now);
        if (it == keys_.end()) {
            if (keys_.size() >= policy_.maxKeys) ForgetOldest();
            it = keys_.emplace(key, Entry{}).first;
        }
        Entry& entry = it->second;
        const bool wasBlocked = entry.blockedUntil > now;
        entry.lastFailure = now;
        Outcome outcome;
        outcome.failures = ++entry.failures;
        if (entry.failures <= policy_.freeFailures) return outcome;
        const int doublings = std::min(entry.failures - policy_.freeFailures - 1, 30);
        auto block = policy_.firstBlock * (1LL << doublings);
        if (block > policy_.maxBlock) block = policy_.maxBlock;
        entry.blockedUntil = now + block;
        outcome.block = std::chrono::duration_cast<std::chrono::seconds>(block);
        if (policy_.reportEvery.count() > 0 && (!wasBlocked || now - entry.reportedAt >= policy_.reportEvery)) {
            outcome.report = true;
            outcome.sinceReport = entry.reportedFailures > 0 ? entry.failures - entry.reportedFailures : 0;
            entry.reportedAt = now;
            entry.reportedFailures = entry.failures;
        }
        return outcome;
    }

    // Failures counted for the key now (0 once forgotten).
    int Failures(const std::string& key, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        auto it = Find(key, now);
        return it == keys_.end() ? 0 : it->second.failures;
    }

    void Succeed(const std::string& key) {
        std::lock_guard lock(mutex_);
        keys_.erase(key);
    }

    // Forgets every key (what a restart does).
    void Clear() {
        std::lock_guard lock(mutex_);
        keys_.clear();
    }

    size_t Size() {
        std::lock_guard lock(mutex_);
        return keys_.size();
    }

private:
    struct Entry {
        int failures = 0;
        Clock::time_point lastFailure{};
        Clock::time_point blockedUntil{};
        Clock::time_point reportedAt{};
        int reportedFailures = 0;
    };
    using Keys = std::map<std::string, Entry>;

    // The key's entry, forgotten (and end()) once a quiet spell has followed its block.
    Keys::iterator Find(const std::string& key, Clock::time_point now) {
        auto it = keys_.find(key);
        if (it == keys_.end()) return it;
        const Clock::time_point quietSince = std::max(it->second.lastFailure, it->second.blockedUntil);
        if (now - quietSince > policy_.forgetAfter) {
            keys_.erase(it);
            return keys_.end();
        }
        return it;
    }

    void ForgetOldest() {
        auto oldest = keys_.begin();
        for (auto it = keys_.begin(); it != keys_.end(); ++it) {
            if (it->second.lastFailure < oldest->second.lastFailure) oldest = it;
        }
        if (oldest != keys_.end()) keys_.erase(oldest);
    }

    const Policy policy_;
    std::mutex mutex_;
    Keys keys_;
};

}  // namespace pv::auth
