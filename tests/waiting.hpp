// Helpers of the tests of deadlines, stopping and live output: waiting for a descriptor or a
// child without touching what it waits for, the probe's byte patterns, the process's CPU time,
// and adopting orphaned grandchildren so that a test can see how they ended.
#pragma once

#include "support.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace support {

// Blocks until fd has data (or its end) to read, reading nothing; a child that never writes
// fails through the test timeout.
inline void wait_readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, -1) == -1 && errno == EINTR) {
    }
}

// Blocks until every writer of the pipe fd reads from has closed it; its data stays unread.
inline void wait_hangup(int fd) {
    pollfd pfd{fd, 0, 0}; // no events asked: only the hangup wakes it
    while (::poll(&pfd, 1, -1) == -1 && errno == EINTR) {
    }
}

// Blocks until the child has ended, without collecting it.
inline void wait_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
}

// Whether our child pid has not ended yet; asks without collecting it.
inline bool still_running(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
        return false;
    return info.si_pid == 0;
}

// How a collected child ended: "exit N" or "signal N".
inline std::string ending(int status) {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Collects one child of this process (an adopted grandchild too) and tells how it ended.
inline std::string reap(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r == -1 && errno == EINTR);
    if (r != pid)
        return std::string("waitpid: ") + std::strerror(errno);
    return ending(status);
}

// What probe spew and drip write: base + i % 26 for byte i of a stream.
inline std::string spew_pattern(size_t n, char base) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(base + static_cast<char>(i % 26));
    return s;
}

// Bytes that differ from their neighbours at every offset up to 251, so that a lost, repeated
// or reordered stretch of input shows in its echo.
inline std::string numbered_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) % 251);
    return s;
}

// CPU time used by this process (every thread, user and system), children not included.
inline std::chrono::microseconds cpu_time() {
    rusage ru{};
    (void)::getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& tv) {
        return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

// While it lives, a child's orphaned descendants become this process's children instead of
// init's, so that a test can collect a grandchild and see how it ended.
class Adopter {
public:
    Adopter() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    Adopter(const Adopter&) = delete;
    Adopter& operator=(const Adopter&) = delete;
    ~Adopter() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

// The TimeoutExpired that f throws; empty (with a failure recorded) when it throws none.
template <typename F>
std::optional<corvane::TimeoutExpired> timeout_of(F&& f) {
    try {
        f();
    } catch (const corvane::TimeoutExpired& e) {
        return e;
    }
    ADD_FAILURE() << "no TimeoutExpired was thrown";
    return std::nullopt;
}

} // namespace support
