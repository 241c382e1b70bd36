// Helpers of the stress cases: iteration scaling, a per-case watchdog, a thread-safe failure
// log, expected probe output, and a runner that executes a case in a forked copy of the process.
#pragma once

#include "support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_STRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_STRESS_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_STRESS_ASAN 1
#endif
#endif

#ifdef CORVANE_TSAN
// Some cases start threads in forked copies of a process that has a watchdog thread, which
// ThreadSanitizer refuses by default. A report ends the process at once, so that a report in a
// forked copy or a launched child shows as its exit status rather than passing unseen. (Each
// stress executable has one source file, so this definition appears once.)
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0:halt_on_error=1";
}
#endif

namespace stress {

// n random bytes, NUL included.
inline std::string random_payload(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    std::uniform_int_distribution<int> byte(0, 255);
    for (char& c : s)
        c = static_cast<char>(byte(rng));
    return s;
}

// The soak multiplier: CORVANE_SOAK=<m> (a positive number) multiplies every case's iteration
// count, and its time limit, for long runs. Unset, the suite runs at the size CI runs.
inline double soak() {
    if (const char* env = std::getenv("CORVANE_SOAK")) {
        double m = std::atof(env);
        if (m > 0)
            return m;
    }
    return 1.0;
}

// Iteration counts are written for a plain build. Sanitized builds run a quarter of them so that
// the suite stays within minutes on two cores.
inline double scale() {
#ifdef CORVANE_STRESS_SANITIZED
    return 0.25 * soak();
#else
    return soak();
#endif
}

inline int scaled(int n) {
    return std::max(1, static_cast<int>(n * scale()));
}

// A figure of what a case did (launches made, signals delivered), as a line on standard output
// ("stress total: <what> <n>", which a soak run adds up) and as a property of the test.
inline void total(const std::string& what, long n) {
    std::printf("stress total: %s %ld\n", what.c_str(), n);
    std::fflush(stdout);
    ::testing::Test::RecordProperty(what, std::to_string(n));
}

// Ends the process with a message naming the case when it does not finish in time, so that a
// hang is a failure that says where it happened rather than a silent ctest timeout.
// The constructor returns once the thread sleeps: a case that forks a copy of the process must
// not catch it inside the allocator, whose locks a sanitizer's copy would find taken.
class Watchdog {
public:
    Watchdog(std::string name, std::chrono::seconds limit)
        : case_name(std::move(name)), thread([this, limit] { run(limit); }) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return waiting; });
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    void run(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        wake.notify_all();
        if (wake.wait_for(lock, limit, [this] { return done; }))
            return;
        std::string msg = "\nstress watchdog: case " + case_name + " hung: not finished after " +
                          std::to_string(limit.count()) + " s\n";
        (void)::write(2, msg.data(), msg.size());
        std::_Exit(3);
    }

    std::string case_name;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool waiting = false;
    std::thread thread;
};

// Below the ctest timeout (120 s), so the watchdog speaks first; a soak run, which ctest's
// timeout does not fit, gets as many times longer as its multiplier.
inline std::chrono::seconds case_limit() {
    return std::chrono::seconds(static_cast<long>(100 * std::max(1.0, soak())));
}

// Descriptor and child checks of the unit suites, plus the watchdog.
class StressTest : public support::ProcessTest {
protected:
    void SetUp() override {
        support::ProcessTest::SetUp();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        watchdog.reset(
            new Watchdog(std::string(info->test_suite_name()) + "." + info->name(), case_limit()));
    }
    void TearDown() override {
        watchdog.reset();
        support::ProcessTest::TearDown();
    }
    std::unique_ptr<Watchdog> watchdog;
};

// Failures gathered from many threads; the first few are kept word for word.
class Failures {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        if (kept.size() < 20)
            kept.push_back(what);
    }
    size_t total() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    std::string summary() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const std::string& s : kept)
            out += "  " + s + "\n";
        return out;
    }

private:
    std::mutex mutex;
    size_t count = 0;
    std::vector<std::string> kept;
};

// What `probe spew n` writes: 'a'+(i%26) on standard output, 'A'+(i%26) on standard error.
inline std::string spew_bytes(size_t n, char base) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(base + static_cast<char>(i % 26));
    return s;
}

// Where two byte strings first differ, for messages that stay short.
inline std::string first_difference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

inline std::string os_text(const char* text, int err) {
    return std::string(text) + " : " + std::strerror(err);
}

// Result of a case run in a forked copy: its report, or why it did not finish.
struct Outcome {
    bool skipped = false;
    std::string failures; // empty when every check held
};

// Runs body in a forked copy of this process, so that limits and identities it changes stay
// there. body returns its failures as text, empty when all held, or "SKIP: <why>". The copy
// runs no other thread; alarm bounds it, and the parent reports an ending by signal as a hang.
inline Outcome in_subprocess(const std::string& name, const std::function<std::string()>& body,
                             unsigned deadline_s = 60) {
    Outcome res;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == -1) {
        res.failures = os_text("pipe2", errno);
        return res;
    }
    pid_t pid = ::fork();
    if (pid == -1) {
        res.failures = os_text("fork", errno);
        (void)::close(fds[0]);
        (void)::close(fds[1]);
        return res;
    }
    if (pid == 0) {
        (void)::close(fds[0]);
        (void)::alarm(deadline_s);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& e) {
            report = std::string("unexpected exception: ") + e.what();
        } catch (...) {
            report = "unexpected exception of unknown type";
        }
        (void)corvane::util::write_n(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    (void)::close(fds[1]);
    std::string report;
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fds[0], buf, sizeof buf);
        if (r > 0) {
            report.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        break;
    }
    (void)::close(fds[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) == -1 && errno == EINTR) {
    }
    if (WIFSIGNALED(st)) {
        res.failures = name + ": subprocess ended by signal " + std::to_string(WTERMSIG(st)) +
                       (WTERMSIG(st) == SIGALRM ? " (the case hung)" : "") + "\n" + report;
    } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        // A sanitizer that found a fault ends the copy with a status of its own.
        res.failures = name + ": subprocess exited with status " +
                       std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + "\n" + report;
    } else if (report.compare(0, 6, "SKIP: ") == 0) {
        res.skipped = true;
        res.failures = report.substr(6);
    } else {
        res.failures = report;
    }
    return res;
}

// Checks inside a forked copy, where GoogleTest's assertions would report to nobody.
class Checks {
public:
    // A line for the log, written at once: the copy ends without flushing stdio.
    static void note(const std::string& line) {
        std::string l = line + "\n";
        (void)corvane::util::write_n(1, l.data(), l.size());
    }
    void expect(bool ok, const std::string& what) {
        if (!ok)
            text += what + "\n";
    }
    std::string text;
};

} // namespace stress
