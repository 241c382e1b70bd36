// A launch that does not wait for the child's exec (overlap_exec): its failures thrown later with
// the usual text, pipes and exchanges, handles moved or destroyed before the outcome, the
// descriptor that tells the outcome, and the caller's errno across it.
#include "support.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using corvane::CalledProcessError;
using corvane::overlap_exec;
using corvane::Popen;
using support::case_name;
using support::ProcessTest;
using support::TempDir;

const std::string P = support::probe();

// Gives the message the tests compare in full: for "execve failed" and ENOENT, the text, then " :
// ", then the system's own wording for ENOENT.
std::string report(const char* text, int err) {
    return std::string(text) + " : " + std::strerror(err);
}

// Passes only when this process has no children at all: waitpid gives 0 for one still running and
// a pid for one that ended uncollected. Clearing errno first keeps a stale ECHILD from satisfying
// the second check.
void expect_no_child() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was not collected";
    EXPECT_EQ(errno, ECHILD);
}

// ---------------------------------------------------------------------------------------------
// Failures, thrown by the first call that needs the child
// ---------------------------------------------------------------------------------------------

struct LateFailure {
    // GoogleTest finds this by argument lookup and prints the row's name in failure messages
    // instead of its raw bytes.
    friend void PrintTo(const LateFailure& row, std::ostream* os) { *os << row.name; }
    const char* name;
    std::function<Popen(const TempDir&)> launch;
    // Runs twice on the same handle, so it has to be a call that can be repeated after it has
    // thrown.
    std::function<void(Popen&)> first_call;
    std::function<std::string()> expected;
    const char* step;
};

class OverlapFailure : public ProcessTest, public ::testing::WithParamInterface<LateFailure> {
protected:
    // The 0644 file serves two rows: with no execute bit it makes execve fail with EACCES, and as
    // a working directory it makes chdir fail with ENOTDIR.
    void SetUp() override {
        ProcessTest::SetUp();
        support::write_file(dir / "plain", "plain\n", 0644);
    }
    TempDir dir;
};

TEST_P(OverlapFailure, ThrowsTheLaunchFailureAtTheFirstCallAndAfter) {
    const LateFailure& c = GetParam();
    Popen p = c.launch(dir); // never throws the child's failure
    // The second round checks that the failure is kept: a handle that threw it once and then
    // forgot it would reach ADD_FAILURE. Text and step must match both times.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            c.first_call(p);
            ADD_FAILURE() << "the failed launch was not reported";
        } catch (const CalledProcessError& e) {
            EXPECT_EQ(e.what(), c.expected());
            EXPECT_EQ(e.step(), std::string(c.step));
        }
    }
    // Once the failure has been thrown, the report descriptor must be gone and the child
    // collected, without any further call on the handle.
    EXPECT_EQ(p.launch_report_fd(), -1);
    expect_no_child();
}

// Nothing creates this path in the temporary directory, so execve gives ENOENT. The path string is
// a temporary that lives until the end of the return expression, which covers the constructor's
// use of the pointer.
Popen missing(const TempDir& d) {
    return Popen({(d / "missing").c_str()}, overlap_exec{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, OverlapFailure,
    ::testing::Values(
        LateFailure{"missing_program_at_wait", missing, [](Popen& p) { (void)p.wait(); },
                    [] { return report("execve failed", ENOENT); }, "execve"},
        LateFailure{"missing_program_at_confirm", missing, [](Popen& p) { p.confirm_launch(); },
                    [] { return report("execve failed", ENOENT); }, "execve"},
        LateFailure{"searched_name_missing_at_poll",
                    [](const TempDir&) {
                        // With no slash in it, the name is looked up along PATH, unlike the rows
                        // that give a full path; the error must still come out as a plain ENOENT.
                        return Popen({"corvane-no-such-program"}, overlap_exec{},
                                     corvane::output{corvane::PIPE});
                    },
                    [](Popen& p) { (void)p.poll(); },
                    [] { return report("execve failed", ENOENT); }, "execve"},
        LateFailure{"no_execute_bit_at_kill",
                    [](const TempDir& d) { return Popen({(d / "plain").c_str()}, overlap_exec{}); },
                    [](Popen& p) { p.kill(SIGTERM); },
                    [] { return report("execve failed", EACCES); }, "execve"},
        LateFailure{"missing_directory_at_communicate",
                    [](const TempDir& d) {
                        // The probe itself exists, so only the directory can fail. The call has a
                        // byte to send to a child that never ran, and must report the chdir
                        // failure rather than a broken pipe.
                        return Popen({P.c_str(), "echo"}, overlap_exec{},
                                     corvane::cwd{d / "missing"}, corvane::input{corvane::PIPE},
                                     corvane::output{corvane::PIPE});
                    },
                    [](Popen& p) { (void)p.communicate("x"); },
                    [] { return report("chdir failed", ENOENT); }, "chdir"},
        LateFailure{"directory_is_a_file_at_try_wait",
                    [](const TempDir& d) {
                        return Popen({P.c_str(), "exit", "0"}, overlap_exec{},
                                     corvane::cwd{d / "plain"}, corvane::close_fds{true});
                    },
                    [](Popen& p) { (void)p.try_wait(); },
                    [] { return report("chdir failed", ENOTDIR); }, "chdir"},
        // A launch attribute the overlapped child does not apply takes the usual launch, whose
        // outcome is kept for later all the same.
        LateFailure{"usual_launch_with_process_group",
                    [](const TempDir& d) {
                        return Popen({(d / "missing").c_str()}, overlap_exec{},
                                     corvane::process_group{0});
                    },
                    [](Popen& p) { (void)p.wait(std::chrono::seconds(30)); },
                    [] { return report("execve failed", ENOENT); }, "execve"}),
    case_name<LateFailure>);

// ---------------------------------------------------------------------------------------------
// Success, handles moved and destroyed before the outcome
// ---------------------------------------------------------------------------------------------

using Overlap = ProcessTest;

TEST_F(Overlap, ExchangesThroughPipesInTheGivenDirectoryAndEnvironment) {
    TempDir dir;
    // Three children are launched before any is read, so pipes, directory and environment are set
    // up while earlier launches may still be under way.
    Popen echo({P.c_str(), "echo"}, overlap_exec{}, corvane::input{corvane::PIPE},
               corvane::output{corvane::PIPE});
    Popen cwd({P.c_str(), "cwd"}, overlap_exec{}, corvane::cwd{dir.path},
              corvane::output{corvane::PIPE}, corvane::close_fds{true});
    Popen env({P.c_str(), "env", "CORVANE_OVERLAP"}, overlap_exec{},
              corvane::environment{{{"CORVANE_OVERLAP", "yes"}}}, corvane::output{corvane::PIPE},
              corvane::error{corvane::STDOUT});
    EXPECT_EQ(support::text(echo.communicate("hello\n").first), "hello\n");
    EXPECT_EQ(echo.retcode(), 0);
    EXPECT_EQ(support::text(cwd.communicate().first), dir.path + "\n");
    EXPECT_EQ(support::text(env.communicate().first), "yes");
}

// An attribute the overlapped child does not apply sends the launch the usual way: it is never
// dropped.
TEST_F(Overlap, AttributesBeyondItsStepsTakeTheUsualLaunch) {
    Popen p({P.c_str(), "sched"}, overlap_exec{}, corvane::niceness{7},
            corvane::output{corvane::PIPE});
    const std::string out = support::text(p.communicate().first);
    // rfind with start 0 is a prefix test: only the first line of the probe's output has to match,
    // and the rest is shown on failure.
    EXPECT_EQ(out.rfind("nice 7\n", 0), 0u) << out;
}

TEST_F(Overlap, StreamsOutputOfASearchedProgram) {
    std::string seen;
    Popen p({"sh", "-c", "printf abc"}, overlap_exec{}, corvane::output{corvane::PIPE});
    // The sink appends because the three bytes may arrive in more than one piece; the return value
    // is the shell's exit code.
    EXPECT_EQ(p.stream([&seen](std::string_view s) { seen.append(s.data(), s.size()); }), 0);
    EXPECT_EQ(seen, "abc");
}

TEST_F(Overlap, ReportDescriptorTurnsReadableThenCloses) {
    Popen p({P.c_str(), "exit", "3"}, overlap_exec{});
    const int fd = p.launch_report_fd();
    // A value of -1 is accepted here, since there is then no outcome left to wait for. Otherwise
    // the 30 second limit makes poll return 0, so a report that never comes fails the test instead
    // of hanging it.
    if (fd != -1) {
        struct pollfd pfd = {fd, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
    }
    p.confirm_launch();
    EXPECT_EQ(p.launch_report_fd(), -1);
    EXPECT_EQ(p.wait(), 3);
}

TEST_F(Overlap, MovedHandlesKeepTheirChildren) {
    std::vector<Popen> handles; // grows: every handle moves while its child may still start
    for (int i = 0; i < 20; ++i)
        handles.push_back(Popen({P.c_str(), "exit", std::to_string(i).c_str()}, overlap_exec{}));
    std::vector<Popen> failed;
    for (int i = 0; i < 5; ++i)
        failed.push_back(Popen({"/nonexistent/corvane"}, overlap_exec{}));
    // Child i exits with code i, so a handle that lost or swapped its child while the vector grew
    // shows a wrong number: handles[7] must give 7.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(handles[static_cast<size_t>(i)].wait(), i);
    for (Popen& p : failed)
        EXPECT_THROW(p.confirm_launch(), CalledProcessError);
}

TEST_F(Overlap, DestroyedHandlesWaitForTheOutcome) {
    // The three handles meet their destructors with no call made on them, so the outcome of the
    // launch is still unasked for: one execve failure, one chdir failure, and one child that would
    // sleep on unless killed.
    for (int i = 0; i < 10; ++i) {
        Popen failing({"/nonexistent/corvane"}, overlap_exec{});
        Popen bad_dir({P.c_str(), "exit", "0"}, overlap_exec{}, corvane::cwd{"/nonexistent"});
        Popen killed({P.c_str(), "sleep", "100000"}, overlap_exec{}, corvane::kill_on_destroy{});
    } // the failed children are collected by the destructors, the sleeper killed and collected
    expect_no_child();
}

TEST_F(Overlap, OffIsTheUsualLaunch) {
    // With the option off the constructor itself throws, and a successful launch has no report
    // descriptor even before the first call.
    EXPECT_THROW(Popen({"/nonexistent/corvane"}, overlap_exec{false}), CalledProcessError);
    Popen p({P.c_str(), "exit", "0"}, overlap_exec{false});
    EXPECT_EQ(p.launch_report_fd(), -1);
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(Overlap, RunToEndCallsAndPipelinesReportFailuresAsUsual) {
    EXPECT_EQ(
        corvane::check_output({P.c_str(), "echo"}, overlap_exec{}, corvane::input_text{"through\n"})
            .str(),
        "through\n");
    try {
        (void)corvane::check_output({"/nonexistent/corvane"}, overlap_exec{});
        ADD_FAILURE() << "check_output did not throw";
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.what(), report("execve failed", ENOENT));
    }
    // A pipeline still learns a stage's failure at its start, and stops the others.
    corvane::Pipeline pl;
    pl.add({P.c_str(), "echo"}, overlap_exec{});
    // The failing stage sits in the middle, so there is a good stage on either side of it when
    // start has to throw.
    pl.add({"/nonexistent/corvane"}, overlap_exec{});
    pl.add({P.c_str(), "echo"}, overlap_exec{}, corvane::output{corvane::PIPE});
    try {
        pl.start();
        ADD_FAILURE() << "the pipeline started";
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.what(), report("execve failed", ENOENT));
    }
}

TEST_F(Overlap, SecondThreadWaitsForTheSameOutcome) {
    for (int i = 0; i < 10; ++i) {
        Popen p({"/nonexistent/corvane"}, overlap_exec{});
        // Atomic because both threads may count their exception at the same moment.
        std::atomic<int> thrown{0};
        // The lambda catches the failure itself: an exception leaving a thread's function would
        // end the whole test program. It uses kill while the main thread uses wait, so two
        // different calls compete for one outcome.
        std::thread other([&p, &thrown] {
            try {
                p.kill(SIGTERM);
            } catch (const CalledProcessError&) {
                ++thrown;
            }
        });
        try {
            (void)p.wait();
        } catch (const CalledProcessError&) {
            ++thrown;
        }
        // The join comes before the count is read and before p, which the thread holds by
        // reference, is destroyed.
        other.join();
        EXPECT_EQ(thrown.load(), 2); // each thread learns the failure
    }
}

// The overlapped child runs beside this thread, with its thread pointer: it must never write this
// thread's errno. The sentinel is checked while failing children run, until each has reported.
TEST_F(Overlap, LeavesTheCallersErrnoAlone) {
    const int sentinel = 4242;
    for (int i = 0; i < 30; ++i) {
        std::vector<Popen> batch;
        // Set after the vector is made and before the first launch, so the check below covers the
        // constructors and the handle moves as well as the children.
        errno = sentinel;
        batch.push_back(Popen({"/nonexistent/corvane"}, overlap_exec{}));
        // A search can fail in several directories in turn, which gives the child more than one
        // failing call that could disturb errno.
        batch.push_back(Popen({"corvane-no-such-program"}, overlap_exec{})); // searched: many
        batch.push_back(Popen({P.c_str()}, overlap_exec{}, corvane::cwd{"/nonexistent"}));
        ASSERT_EQ(errno, sentinel) << "round " << i;
        for (Popen& p : batch) {
            // A handle without a descriptor has nothing left to watch, so the loop passes on to
            // the next.
            const int fd = p.launch_report_fd();
            if (fd == -1)
                continue;
            struct pollfd pfd = {fd, POLLIN, 0};
            // The raw call leaves errno to the children (a successful poll sets none anyway).
            while (::syscall(SYS_poll, &pfd, 1, 0) == 0)
                ASSERT_EQ(errno, sentinel) << "round " << i;
        }
        // Checked once more after the last report and before confirm_launch, whose own work in
        // this thread is not held to the sentinel.
        ASSERT_EQ(errno, sentinel) << "round " << i;
        for (Popen& p : batch)
            EXPECT_THROW(p.confirm_launch(), CalledProcessError);
    }
}

} // namespace
