// Faults injected from the outside: a capture that cannot get memory, a launch from a thread
// with a tiny stack or with no child stack at all, a thread cancelled while it launches,
// allocations failing one by one while a handle is built and while it launches, a closed
// descriptor passed on, and a launch under valgrind. Each runs in the fault program (faults.cpp),
// whose report on standard output is compared here; a crash or std::terminate there shows as a
// missing "done" line and the number of the signal, a hang as this test's timeout.
#include "support.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace corvane;

const char* faults() {
    return CORVANE_FAULTS;
}

// What the fault program said and how it ended.
struct Report {
    std::string out;
    std::string err;
    int code = -1;

    std::string describe() const {
        std::string s =
            "report:\n" + out + "standard error:\n" + err + "return code " + std::to_string(code);
        // The fault program exits with 0, 1 or 2 by itself; more is the signal that ended it.
        if (code > 2)
            s += std::string(" (signal ") + strsignal(code) + ")";
        return s;
    }
};

Report run(std::vector<std::string> args) {
    Popen p(std::move(args), output{PIPE}, error{PIPE});
    std::pair<Buffer, Buffer> res = p.communicate();
    return Report{support::text(res.first), support::text(res.second), p.retcode()};
}

Report run_faults(std::vector<std::string> args) {
    args.insert(args.begin(), faults());
    return run(std::move(args));
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The full path of a program found on PATH, empty when there is none.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// A row of a table: its name and the fault program's arguments.
struct Case {
    std::string name;
    std::vector<std::string> args;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "faults";
    for (const std::string& a : c.args)
        *os << ' ' << a;
}

class InjectedFault : public support::ProcessTest, public ::testing::WithParamInterface<Case> {};

// One stream's capture fails for want of memory while the child is blocked writing 20 MB to it
// and the other stream stays open and idle: the failure reaches the caller as std::bad_alloc,
// the failed stream is drained so the child can finish (exit 0) and the other reader sees its
// end, no reader thread is left, no descriptor is left open and the child is collected.
const Case capture_cases[] = {
    {"OutputOfTwoStreams", {"capture", "1", "2"}},
    {"ErrorOfThreeStreams", {"capture", "2", "3"}},
};

class CaptureFailure : public InjectedFault {};

TEST_P(CaptureFailure, ReachesTheCallerWithoutWaitingForTheOtherStream) {
    Report r = run_faults(GetParam().args);
    EXPECT_EQ(r.out, "caught bad_alloc\n"
                     "wait 0\n"
                     "threads 1\n"
                     "fds kept\n"
                     "no child left\n"
                     "done\n")
        << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Streams, CaptureFailure, ::testing::ValuesIn(capture_cases),
                         support::case_name<Case>);

// A launch, with and without a hook, from a thread whose stack is 32 KiB: the launch may not
// take the child's stack out of the caller's. The child exits 7.
const Case stack_cases[] = {
    {"WithoutHook", {"small-stack", "plain"}},
    {"WithHook", {"small-stack", "hook"}},
};

class SmallStack : public InjectedFault {};

TEST_P(SmallStack, LaunchFitsInAThreadOf32KiB) {
    Report r = run_faults(GetParam().args);
    EXPECT_EQ(r.out, "wait 7\n"
                     "no child left\n"
                     "done\n")
        << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Hooks, SmallStack, ::testing::ValuesIn(stack_cases),
                         support::case_name<Case>);

// A cancel that is pending when the launch starts (the thread cancelled itself), or that
// arrives while the parent waits for the hook's child: the launch completes, and the thread
// ends as cancelled at the wait that follows. The process lives on; the child, started and
// exited 0, is reaped by its pid.
const Case cancel_cases[] = {
    {"PendingBeforeTheLaunch", {"cancel-self"}},
    {"SentWhileTheHookRuns", {"cancel-hook"}},
};

class Cancellation : public InjectedFault {};

TEST_P(Cancellation, ActsAtTheWaitAfterTheLaunch) {
    Report r = run_faults(GetParam().args);
    EXPECT_EQ(r.out, "thread cancelled\n"
                     "wait did not return\n"
                     "child reaped, status 0\n"
                     "no child left\n"
                     "done\n")
        << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Moments, Cancellation, ::testing::ValuesIn(cancel_cases),
                         support::case_name<Case>);

using AllocationFailure = support::ProcessTest;

// A deferred handle with three pipes is built while the first, second, ... allocation fails:
// each attempt raises std::bad_alloc or builds the handle, and leaves exactly the descriptors
// that were open before its options made the pipes.
TEST_F(AllocationFailure, BuildingAHandleLeaksNoDescriptor) {
    Report r = run_faults({"alloc-countdown"});
    std::vector<std::string> got = lines(r.out);
    ASSERT_GE(got.size(), 2u) << r.describe();
    EXPECT_EQ(got.back(), "done") << r.describe();
    got.pop_back();
    for (size_t i = 0; i < got.size(); ++i) {
        std::string n = std::to_string(i + 1);
        std::string outcome = i + 1 < got.size() ? "bad_alloc" : "built";
        EXPECT_EQ(got[i], "allocation " + n + ": " + outcome + ", fds kept") << r.describe();
    }
    EXPECT_EQ(r.code, 0) << r.describe();
}

// Every allocation of a launch fails in turn, the first to the 150th (beyond the last one the
// launch makes): each attempt raises std::bad_alloc or ends as the launch does without the
// fault, and leaves no descriptor open and no child uncollected, whether the failure comes
// before the child exists or after it has reported.
struct CountdownCase {
    std::string name;
    std::vector<std::string> args;
    std::string unfaulted; // the outcome without a failing allocation
};

void PrintTo(const CountdownCase& c, std::ostream* os) {
    *os << c.name;
}

const CountdownCase countdown_cases[] = {
    {"OverridesAndAPipe", {"launch-countdown", "overrides"}, "wait 0"},
    {"RefusingHook",
     {"launch-countdown", "hook-refuses"},
     "CalledProcessError: the hook refuses to go on"},
};

class LaunchAllocation : public support::ProcessTest,
                         public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(LaunchAllocation, RaisesBadAllocAndLeavesNothingBehind) {
    const CountdownCase& c = GetParam();
    Report r = run_faults(c.args);
    std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 151u) << r.describe();
    EXPECT_EQ(got.back(), "done") << r.describe();
    size_t failed = 0;
    for (size_t i = 0; i < 150; ++i) {
        const std::string head = "allocation " + std::to_string(i + 1) + ": ";
        const std::string tail = ", fds kept, no child left";
        const bool raised = got[i] == head + "bad_alloc" + tail;
        failed += raised;
        if (!raised) {
            EXPECT_EQ(got[i], head + c.unfaulted + tail) << r.describe();
        }
    }
    EXPECT_GT(failed, 0u) << r.describe();
    EXPECT_EQ(got[149], "allocation 150: " + c.unfaulted + ", fds kept, no child left")
        << "the launch makes more than 150 allocations\n"
        << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Launches, LaunchAllocation, ::testing::ValuesIn(countdown_cases),
                         support::case_name<CountdownCase>);

using MissingChildStack = support::ProcessTest;

// After a first launch (which proves that a child shares the caller's memory), a thread that
// cannot map a stack for its child forks instead: a failed exec still raises, and a child that
// runs still gives its code.
TEST_F(MissingChildStack, ForkedLaunchStillReportsAFailure) {
    Report r = run_faults({"no-child-stack"});
    EXPECT_EQ(r.out, std::string("first launch, wait 0\n"
                                 "CalledProcessError: execve failed : ") +
                         std::strerror(ENOENT) +
                         "\n"
                         "wait 7\n"
                         "fds kept\n"
                         "no child left\n"
                         "done\n")
        << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

using WriteFailure = support::ProcessTest;

// The input's first write fails: communicate raises, and resuming it afterwards sends the input
// it was first given, even though the caller has overwritten its own copy since.
TEST_F(WriteFailure, ResumedExchangeSendsTheInputItWasGiven) {
    Report r = run_faults({"resume-after-write-error"});
    EXPECT_EQ(r.out, std::string("OSError: fwrite error : ") + std::strerror(ENOSPC) +
                         "\n"
                         "input delivered\n"
                         "wait 0\n"
                         "done\n")
        << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

// A closed descriptor is passed on, and the launch gives its number to a descriptor of its own:
// an end of the report pipe, or the parent's end of a stream pipe. The child must not receive
// that descriptor: the launch fails as for any descriptor that is not open.
const Case stale_cases[] = {
    {"ReportPipeReadEnd", {"stale-pass-fd", "report-read"}},
    {"ReportPipeWriteEnd", {"stale-pass-fd", "report-write"}},
    {"InputPipeParentEnd", {"stale-pass-fd", "input"}},
    {"OutputPipeParentEnd", {"stale-pass-fd", "output"}},
};

class StalePassedFd : public InjectedFault {};

TEST_P(StalePassedFd, FailsTheLaunchAsAClosedDescriptor) {
    Report r = run_faults(GetParam().args);
    EXPECT_EQ(r.out, std::string("CalledProcessError: fcntl failed : ") + std::strerror(EBADF) +
                         "\n"
                         "fds kept\n"
                         "no child left\n"
                         "done\n")
        << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Numbers, StalePassedFd, ::testing::ValuesIn(stale_cases),
                         support::case_name<Case>);

using UnderValgrind = support::ProcessTest;

// Under valgrind a shared-memory launch runs as a plain fork: the child's memory is its own, so
// only the report pipe can tell the parent that the exec failed.
TEST_F(UnderValgrind, ReportsAFailedExec) {
    std::string valgrind = on_path("valgrind");
    if (valgrind.empty())
        GTEST_SKIP() << "valgrind is not on PATH";
    // The fault program replaces operator new for its other scenarios; valgrind replaces it as
    // well, but not every operator delete, and would report frees it calls mismatched.
    Report r = run({valgrind, "--quiet", "--error-exitcode=99", "--show-mismatched-frees=no",
                    faults(), "exec-missing"});
    EXPECT_EQ(r.out, std::string("CalledProcessError: execve failed : ") + std::strerror(ENOENT) +
                         "\n"
                         "no child left\n"
                         "done\n")
        << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

} // namespace
