// Stopping a child and asking how it ended: try_wait, term_signal, terminate, stop, the
// kill_on_destroy option, the process descriptor, and calls from other threads while one thread
// waits.
#include "waiting.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using support::probe;

// Reads the line a probe wrote first (a pid, "ready"), without its newline.
std::string first_line(Popen& p) {
    std::string line;
    char c;
    while (::read(fileno(p.output()), &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// ---- try_wait ----

class TryWait : public support::ProcessTest {};

TEST_F(TryWait, EmptyWhileRunningThenTheCodeOnceEnded) {
    Popen deferred({probe(), "exit", "0"}, defer_spawn{true});
    EXPECT_FALSE(deferred.try_wait().has_value());

    Popen p({probe(), "await", "6"}, input{PIPE});
    EXPECT_FALSE(p.try_wait().has_value());
    EXPECT_FALSE(p.try_wait().has_value());
    EXPECT_TRUE(support::still_running(p.pid())) << "try_wait collected a running child";
    ASSERT_EQ(p.send("x", 1), 1);
    support::wait_ended(p.pid());
    EXPECT_EQ(p.try_wait(), std::optional<int>(6));
    EXPECT_EQ(p.try_wait(), std::optional<int>(6)); // collected: the recorded code
    EXPECT_EQ(p.retcode(), 6);
    EXPECT_EQ(p.term_signal(), 0);
    EXPECT_EQ(p.pidfd(), -1);
}

// ---- how the child ended ----

struct EndCase {
    const char* name;
    const char* mode; // probe exit N or probe kill N
    const char* number;
    int code;   // the return code
    int signal; // term_signal
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

const EndCase end_cases[] = {
    {"Exit0", "exit", "0", 0, 0},
    {"Exit1", "exit", "1", 1, 0},
    {"Exit9", "exit", "9", 9, 0}, // the code SIGKILL gives
    {"Exit15", "exit", "15", 15, 0},
    {"Exit255", "exit", "255", 255, 0},
    {"Sighup", "kill", "1", 1, SIGHUP},
    {"Sigint", "kill", "2", 2, SIGINT},
    {"Sigkill", "kill", "9", 9, SIGKILL},
    {"Sigusr1", "kill", "10", 10, SIGUSR1},
    {"Sigpipe", "kill", "13", 13, SIGPIPE},
    {"Sigterm", "kill", "15", 15, SIGTERM}, // the code exit 15 gives
};

class TermSignal : public support::ProcessTest, public ::testing::WithParamInterface<EndCase> {};

// The return code alone cannot tell exit 9 from SIGKILL; term_signal can.
TEST_P(TermSignal, TellsSignalFromExitStatus) {
    const EndCase& c = GetParam();
    Popen p({probe(), c.mode, c.number});
    EXPECT_EQ(p.term_signal(), 0) << "before the child was collected";
    EXPECT_EQ(p.wait(), c.code);
    EXPECT_EQ(p.retcode(), c.code);
    EXPECT_EQ(p.term_signal(), c.signal);
}

INSTANTIATE_TEST_SUITE_P(Stopping, TermSignal, ::testing::ValuesIn(end_cases),
                         support::case_name<EndCase>);

// ---- terminate and stop ----

struct StopCase {
    const char* name;
    bool ignores_term; // the child ignores SIGTERM
    bool session;
    std::chrono::milliseconds grace;
    int code;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

// A child that obeys gets a grace far beyond the test timeout: stop must not wait it out.
const StopCase stop_cases[] = {
    {"ObeyingChild", false, false, std::chrono::minutes(10), SIGTERM},
    {"ObeyingGroup", false, true, std::chrono::minutes(10), SIGTERM},
    {"ChildIgnoringSigterm", true, false, 200ms, SIGKILL},
    {"GroupIgnoringSigterm", true, true, 200ms, SIGKILL},
};

class Stop : public support::ProcessTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stop, EndsAndCollectsTheChild) {
    const StopCase& c = GetParam();
    Popen p({probe(), c.ignores_term ? "ignore-term" : "sleep", "600000"}, output{PIPE},
            session_leader{c.session});
    if (c.ignores_term) {
        ASSERT_EQ(first_line(p), "ready"); // SIGTERM is ignored from here on
    }
    EXPECT_EQ(p.stop(c.grace), c.code);
    EXPECT_EQ(p.retcode(), c.code);
    EXPECT_EQ(p.term_signal(), c.code);
    EXPECT_EQ(p.pidfd(), -1);
}

INSTANTIATE_TEST_SUITE_P(Stopping, Stop, ::testing::ValuesIn(stop_cases),
                         support::case_name<StopCase>);

class Stopping : public support::ProcessTest {};

TEST_F(Stopping, TerminateSendsSigterm) {
    Popen p({probe(), "sleep", "600000"});
    p.terminate();
    EXPECT_EQ(p.wait(), SIGTERM);
    EXPECT_EQ(p.term_signal(), SIGTERM);
    p.terminate(); // collected: sends nothing, throws nothing
}

TEST_F(Stopping, StopOnEndedChildGivesItsCode) {
    Popen collected({probe(), "exit", "3"});
    EXPECT_EQ(collected.wait(), 3);
    EXPECT_EQ(collected.stop(std::chrono::minutes(10)), 3);
    EXPECT_EQ(collected.term_signal(), 0);

    Popen uncollected({probe(), "exit", "5"});
    support::wait_ended(uncollected.pid());
    EXPECT_EQ(uncollected.stop(std::chrono::minutes(10)), 5);
    EXPECT_EQ(uncollected.term_signal(), 0);

    Popen deferred({probe(), "exit", "0"}, defer_spawn{true});
    EXPECT_EQ(deferred.stop(std::chrono::minutes(10)), 0);
}

// ---- kill_on_destroy ----

class KillOnDestroy : public support::ProcessTest, public ::testing::WithParamInterface<bool> {};

// The child would sleep for ten minutes: a destructor that only waited fails through the test
// timeout.
TEST_P(KillOnDestroy, KillsAndCollectsDuringUnwinding) {
    const bool session = GetParam();
    support::Adopter adopter;
    pid_t pid = -1;
    pid_t grandchild = -1;
    try {
        Popen p({probe(), "grandchild", "600000", "600000"}, output{PIPE}, session_leader{session},
                kill_on_destroy{true});
        pid = p.pid();
        grandchild = static_cast<pid_t>(std::atol(first_line(p).c_str()));
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    ASSERT_GT(pid, 0);
    ASSERT_GT(grandchild, 1);
    errno = 0;
    const pid_t left = ::waitpid(pid, nullptr, WNOHANG);
    EXPECT_EQ(left, -1) << "the destructor left its child uncollected";
    EXPECT_EQ(errno, ECHILD);
    if (left == 0) {
        (void)::kill(pid, SIGKILL);
        (void)support::reap(pid);
    }
    if (session) {
        EXPECT_EQ(support::reap(grandchild), "signal 9") << "the group outlived its handle";
    } else {
        // Outside a group of its own the grandchild is not the handle's to end.
        EXPECT_TRUE(support::still_running(grandchild));
        (void)::kill(grandchild, SIGKILL);
        EXPECT_EQ(support::reap(grandchild), "signal 9");
    }
}

INSTANTIATE_TEST_SUITE_P(Stopping, KillOnDestroy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "SessionLeader" : "Plain");
                         });

class Destruction : public support::ProcessTest {};

TEST_F(Destruction, WithoutTheOptionLeavesChildRunning) {
    pid_t plain = -1;
    pid_t declined = -1;
    {
        Popen p({probe(), "sleep", "600000"});
        Popen q({probe(), "sleep", "600000"}, kill_on_destroy{false});
        plain = p.pid();
        declined = q.pid();
    }
    for (pid_t pid : {plain, declined}) {
        EXPECT_TRUE(support::still_running(pid));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_EQ(support::reap(pid), "signal 9");
    }
}

TEST_F(Destruction, CollectedChildIsLeftAlone) {
    Popen p({probe(), "exit", "2"}, kill_on_destroy{true});
    EXPECT_EQ(p.wait(), 2);
} // the destructor has nothing to signal or collect; the fixture checks the rest

// ---- the process descriptor ----

class ProcessDescriptor : public support::ProcessTest {};

TEST_F(ProcessDescriptor, ReadableOnceChildEndsClosedOnceCollected) {
    Popen p({probe(), "await", "0"}, input{PIPE});
    const int fd = p.pidfd();
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "readable while the child runs";

    // Another child does not inherit it.
    Popen lister({probe(), "fds"}, output{PIPE});
    std::istringstream fds(lister.communicate().first.str());
    for (int open_fd; fds >> open_fd;)
        EXPECT_NE(open_fd, fd) << "the process descriptor leaked into another child";

    ASSERT_EQ(p.send("x", 1), 1);
    pfd.revents = 0;
    while (::poll(&pfd, 1, -1) == -1 && errno == EINTR) {
    }
    EXPECT_NE(pfd.revents & POLLIN, 0);
    EXPECT_EQ(p.pidfd(), fd) << "closed before the child was collected";
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.pidfd(), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "left open after the child was collected";
}

#ifdef SYS_clone3
// Starts a child of this process that takes the given pid and sleeps; -1 with errno when the
// kernel refuses (no CAP_SYS_ADMIN over the pid namespace, or the pid is taken).
pid_t start_with_pid(pid_t pid) {
    long r = support::clone_with_pid(pid);
    if (r == 0) {
        // A copy of this process: only raw system calls until SIGKILL ends it.
        for (;;) {
            struct timespec ts = {600, 0};
            (void)::syscall(SYS_nanosleep, &ts, nullptr);
        }
    }
    return static_cast<pid_t>(r);
}

// Whether sig waits, blocked, in the process's shared or thread queue.
bool signal_pending(pid_t pid, int sig) {
    std::istringstream status(support::read_file("/proc/" + std::to_string(pid) + "/status"));
    const unsigned long long bit = 1ULL << (sig - 1);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
            if ((std::strtoull(line.c_str() + 7, nullptr, 16) & bit) != 0)
                return true;
    return false;
}
#endif

// Collected behind the handle's back, the child's pid goes to another process: a signal through
// the handle must not reach it.
TEST_F(ProcessDescriptor, SignalsNeverReachReusedPid) {
#ifndef SYS_clone3
    GTEST_SKIP() << "no clone3 to start a process with a chosen pid";
#else
    Popen p({probe(), "sleep", "600000"});
    const pid_t pid = p.pid();
    ASSERT_GE(p.pidfd(), 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(support::reap(pid), "signal 9");

    // The impostor inherits SIGTERM blocked, so that one sent to it stays visible as pending.
    sigset_t term;
    sigset_t old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    const pid_t impostor = start_with_pid(pid);
    const int err = errno;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
    if (impostor == -1) {
        (void)p.wait();
        GTEST_SKIP() << "cannot start a process with a chosen pid: " << std::strerror(err);
    }
    ASSERT_EQ(impostor, pid);

    p.terminate();
    const bool reached = signal_pending(impostor, SIGTERM);
    ASSERT_EQ(::kill(impostor, SIGKILL), 0);
    EXPECT_EQ(support::reap(impostor), "signal 9");
    EXPECT_FALSE(reached) << "SIGTERM for the collected child reached the process holding its pid";
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(p.status_lost());
#endif
}

// ---- other threads ----

struct BlockedCall {
    const char* name;
    // Blocks until the child ends; returns the return code and what the streams gave.
    std::function<int(Popen&, std::string& out, std::string& err)> call;
    bool captures;
};

void PrintTo(const BlockedCall& c, std::ostream* os) {
    *os << c.name;
}

Sink append_to(std::string& s) {
    return [&s](std::string_view chunk) { s.append(chunk.data(), chunk.size()); };
}

const BlockedCall blocked_calls[] = {
    {"WaitWithLimit", [](Popen& p, std::string&, std::string&) { return p.wait(10min); }, false},
    {"Communicate",
     [](Popen& p, std::string& out, std::string& err) {
         std::pair<Buffer, Buffer> res = p.communicate();
         out = res.first.str();
         err = res.second.str();
         return p.retcode();
     },
     true},
    {"CommunicateWithLimit",
     [](Popen& p, std::string& out, std::string& err) {
         std::pair<Buffer, Buffer> res = p.communicate(nullptr, 0, 10min);
         out = res.first.str();
         err = res.second.str();
         return p.retcode();
     },
     true},
    {"Stream",
     [](Popen& p, std::string& out, std::string& err) {
         return p.stream(append_to(out), append_to(err));
     },
     true},
    {"StreamWithLimit",
     [](Popen& p, std::string& out, std::string& err) {
         return p.stream(append_to(out), append_to(err), {}, 10min);
     },
     true},
};

class KillFromThread : public support::ProcessTest,
                       public ::testing::WithParamInterface<BlockedCall> {};

TEST_P(KillFromThread, EndsTheBlockedCall) {
    const BlockedCall& c = GetParam();
    Popen p({probe(), "stall"}, output{PIPE}, error{PIPE});
    support::wait_readable(fileno(p.output())); // "E", then "partial", are written
    std::thread killer([&p] {
        std::this_thread::sleep_for(50ms); // most likely while the call blocks; either works
        p.kill(SIGKILL);
    });
    std::string out;
    std::string err;
    const int code = c.call(p, out, err);
    killer.join();
    EXPECT_EQ(code, SIGKILL);
    EXPECT_EQ(p.term_signal(), SIGKILL);
    if (c.captures) {
        EXPECT_EQ(out, "partial");
        EXPECT_EQ(err, "E");
    }
}

INSTANTIATE_TEST_SUITE_P(Stopping, KillFromThread, ::testing::ValuesIn(blocked_calls),
                         support::case_name<BlockedCall>);

class StatusFromThread : public support::ProcessTest {};

// Each of these may be asked from another thread while one waits, before and after the waiting
// thread collects the child, and while the asker collects it itself.
TEST_F(StatusFromThread, AsksWhileAnotherThreadWaits) {
    Popen p({probe(), "sleep", "100"});
    std::thread observer([&p] {
        for (;;) {
            (void)p.pidfd();
            (void)p.term_signal();
            (void)p.retcode();
            (void)p.status_lost();
            (void)p.pid();
            (void)p.poll();
            if (p.try_wait().has_value())
                return;
            std::this_thread::sleep_for(1ms);
        }
    });
    const int code = p.wait(10min);
    observer.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(p.retcode(), 0);
    EXPECT_FALSE(p.status_lost());
    EXPECT_EQ(p.pidfd(), -1);
}

// The observer takes no lock, so nothing but the handle orders its reads of the descriptor
// against the waiting thread closing it.
TEST_F(StatusFromThread, ProcessDescriptorAskedWhileAnotherThreadCollects) {
    Popen p({probe(), "sleep", "100"});
    const int fd = p.pidfd();
    ASSERT_GE(fd, 0);
    std::thread observer([&p, fd] {
        int seen;
        while ((seen = p.pidfd()) == fd) {
            (void)p.term_signal();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(seen, -1);
    });
    EXPECT_EQ(p.wait(10min), 0);
    observer.join();
}

} // namespace
