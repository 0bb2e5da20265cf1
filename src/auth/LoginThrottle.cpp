#include "auth/LoginThrottle.h"

#include "core/Log.h"
#include "core/Metrics.h"
#include "net/Address.h"

namespace pv::auth {

CLoginThrottle& CLoginThrottle::Shared() {
    static CLoginThrottle throttle;
    return throttle;
}

bool CLoginThrottle::Refused(const std::string& address, Clock::time_point now) {
    return counter_.BlockedFor(net::AddressCountingKey(address), now).count() > 0;
}

void CLoginThrottle::Failed(const std::string& address, std::string_view surface, Clock::time_point now) {
    const std::string key = net::AddressCountingKey(address);
    CountMetric(Metric::LoginFailures);
    const FailureThrottle::Outcome outcome = counter_.Fail(key, now);
    if (!outcome.report) return;
    WriteLogLine(std::string(surface) + ": " + std::to_string(outcome.failures) + " failed logins from [" + key + "]" +
                 (outcome.sinceReport > 0 ? " (" + std::to_string(outcome.sinceReport) + " since the last line)"
                                          : std::string()) +
                 "; logins from that address are refused for the next " + std::to_string(outcome.block.count()) +
                 " s. The mailbox's owner can still log in from another address.");
}

void CLoginThrottle::Succeeded(const std::string& address) { counter_.Succeed(net::AddressCountingKey(address)); }

int CLoginThrottle::Failures(const std::string& address, Clock::time_point now) {
    return counter_.Failures(net::AddressCountingKey(address), now);
}

void CLoginThrottle::Clear() { counter_.Clear(); }

}  // namespace pv::auth
