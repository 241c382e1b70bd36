// The process set and the job runner: members collected once each in the order they end, output
// streamed byte-exact, input fed, member deadlines, removal while others run, the caller's event
// loop, a descriptor limit below the member count, a caller's own SIGCHLD handler and children,
// and run_all's order, parallelism, check and fail_fast.
#include "support.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvane::CompletedProcess;
using corvane::Popen;
using corvane::ProcessSet;
using support::ProcessTest;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string P = support::probe();

Args sleeper() {
    return {P, "sleep", "100000"};
}

class ProcessSetTest : public ProcessTest {};

// Members killed one by one in a shuffled order come back in that order, each once; the set is
// then exhausted, and erasing every member leaves no descriptor behind (the fixture checks).
TEST_F(ProcessSetTest, ReturnsEachMemberOnceInTheOrderTheyEnd) {
    ProcessSet set;
    std::vector<Popen*> order;
    for (int i = 0; i < 100; ++i)
        order.push_back(&set.add(sleeper()));
    EXPECT_EQ(set.size(), 100u);
    size_t seen = 0;
    for (Popen& p : set) {
        EXPECT_GT(p.pid(), 0);
        EXPECT_EQ(p.pidfd(), -1); // the set holds it
        ++seen;
    }
    EXPECT_EQ(seen, 100u);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (Popen* p : order) {
        p->kill(SIGTERM);
        EXPECT_EQ(set.wait_next(), p);
        EXPECT_EQ(p->term_signal(), SIGTERM);
    }
    EXPECT_EQ(set.wait_next(), nullptr);
    EXPECT_EQ(set.try_next(), nullptr);
    EXPECT_EQ(set.size(), 100u);
    for (Popen* p : order)
        set.erase(*p);
    EXPECT_TRUE(set.empty());
}

// Each member's two streams reach their own sinks whole and in order, while the set writes each
// member a different input; lines() cuts them into lines.
TEST_F(ProcessSetTest, StreamsEveryMemberByteExactAndFeedsInput) {
    ProcessSet set;
    std::mt19937 rng(11);
    std::vector<std::string> inputs, outs(6);
    for (size_t i = 0; i < outs.size(); ++i) {
        std::string in((i + 1) * 150000 + i, '\0');
        for (char& c : in)
            c = static_cast<char>(rng());
        inputs.push_back(in);
    }
    std::map<Popen*, size_t> which;
    for (size_t i = 0; i < outs.size(); ++i) {
        Popen& p = set.add({P.c_str(), "echo"}, corvane::input_text(inputs[i]),
                           corvane::on_output([&outs, i](std::string_view c) {
                               outs[i].append(c.data(), c.size());
                           }));
        which[&p] = i;
    }
    std::vector<std::string> lines;
    std::string err;
    bool err_ended = false;
    Popen& t = set.add(
        {P.c_str(), "trickle", "5", "one\ntw", "o\n", "three"},
        corvane::on_output(corvane::lines([&lines](std::string_view l) { lines.emplace_back(l); })),
        corvane::on_error([&](std::string_view c) {
            err_ended = err_ended || c.empty();
            err.append(c.data(), c.size());
        }));
    while (Popen* p = set.wait_next()) {
        EXPECT_EQ(p->retcode(), 0);
        if (p != &t) {
            EXPECT_TRUE(outs[which[p]] == inputs[which[p]]) << "member " << which[p];
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(err_ended);
    EXPECT_EQ(err, "");
}

// feed and close_input write to a member that waits for its input; a member's timeout kills and
// collects it at its deadline while the others go on.
TEST_F(ProcessSetTest, FeedsInputAndKillsAMemberAtItsDeadline) {
    ProcessSet set;
    std::string got;
    Popen& echo =
        set.add({P.c_str(), "echo"}, corvane::input{corvane::PIPE},
                corvane::on_output([&got](std::string_view c) { got.append(c.data(), c.size()); }));
    Popen& late = set.add(sleeper(), corvane::timeout{50ms});
    Popen& calm = set.add(sleeper());
    set.feed(echo, "abc");
    set.feed(echo, "def");
    set.close_input(echo);
    EXPECT_THROW(set.feed(echo, "more"), std::invalid_argument);
    std::set<Popen*> ended;
    ended.insert(set.wait_next());
    ended.insert(set.wait_next());
    EXPECT_EQ(ended, (std::set<Popen*>{&echo, &late}));
    EXPECT_EQ(got, "abcdef");
    EXPECT_TRUE(set.timed_out(late));
    EXPECT_EQ(late.term_signal(), SIGKILL);
    EXPECT_FALSE(set.timed_out(echo));
    EXPECT_THROW(set.wait_next(30ms), corvane::TimeoutExpired);
    try {
        (void)set.wait_next(1ms);
        ADD_FAILURE() << "no timeout";
    } catch (const corvane::TimeoutExpired& e) {
        EXPECT_EQ(e.command(), "wait_next");
    }
    calm.kill(SIGKILL);
    EXPECT_EQ(set.wait_next(), &calm);
}

// A removed member is the caller's again, still running; a member may be erased from its own
// sink; a handle started outside joins with its sinks; misuse throws.
TEST_F(ProcessSetTest, RemovesAddsAndRefusesMisuse) {
    ProcessSet set;
    Popen& a = set.add(sleeper());
    Popen& b = set.add(sleeper());
    Popen taken = set.remove(a);
    EXPECT_FALSE(set.contains(a));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(taken.try_wait().has_value());
    taken.kill(SIGKILL);
    EXPECT_EQ(taken.wait(), SIGKILL);

    Popen outside({P.c_str(), "trickle", "1", "x", "y"}, corvane::output{corvane::PIPE});
    std::string got;
    std::optional<Popen> back;
    Popen* joined =
        &set.add(std::move(outside), corvane::on_output([&](std::string_view c) {
                     got.append(c.data(), c.size());
                     if (c.empty())
                         back.emplace(set.remove(*joined)); // its own member, from its own sink
                 }));
    while (!back) {
        struct pollfd pfd = {set.fileno(), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, -1), 1);
        EXPECT_EQ(set.try_next(), nullptr);
    }
    EXPECT_EQ(got, "xy");
    EXPECT_EQ(back->wait(), 0);
    EXPECT_EQ(set.size(), 1u);

    Popen deferred({P.c_str(), "exit", "0"}, corvane::defer_spawn{true});
    EXPECT_THROW(set.add(std::move(deferred)), std::invalid_argument);
    Popen stranger({P.c_str(), "exit", "0"});
    EXPECT_THROW(set.remove(stranger), std::invalid_argument);
    EXPECT_THROW(set.feed(b, "x"), std::invalid_argument); // its input is not a pipe
    (void)stranger.wait();

    bool once = false;
    Popen& c = set.add({P.c_str(), "trickle", "1", "x"},
                       corvane::on_output([&set, &once](std::string_view) {
                           if (!once) {
                               once = true;
                               (void)set.try_next();
                           }
                       }));
    EXPECT_THROW(while (set.wait_next() != &c){}, std::logic_error);
    b.kill(SIGKILL);
    std::set<Popen*> rest;
    while (Popen* p = set.wait_next())
        rest.insert(p);
    EXPECT_EQ(rest, (std::set<Popen*>{&b, &c}));
}

// A member launched without waiting for its exec reports a failed exec from wait_next, and is
// then returned once like any other member; the others go on.
TEST_F(ProcessSetTest, ReportsAnOverlappedLaunchThatFailedFromWaitNext) {
    ProcessSet set;
    Popen& bad = set.add({"/nonexistent/program"}, corvane::overlap_exec{true});
    Popen& good = set.add({P.c_str(), "exit", "5"}, corvane::overlap_exec{true});
    std::set<Popen*> ended;
    bool thrown = false;
    for (;;) {
        try {
            Popen* p = set.wait_next();
            if (p == nullptr)
                break;
            EXPECT_TRUE(ended.insert(p).second);
        } catch (const corvane::CalledProcessError& e) {
            EXPECT_FALSE(thrown);
            thrown = true;
            EXPECT_EQ(e.errno_value(), ENOENT);
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(ended, (std::set<Popen*>{&bad, &good}));
    EXPECT_EQ(good.retcode(), 5);
    // run_all raises it too, once the other jobs are stopped and collected (the fixture checks).
    const std::vector<Args> jobs = {sleeper(), {"/nonexistent/program"}, sleeper()};
    EXPECT_THROW(corvane::run_all(jobs, 3, corvane::overlap_exec{true}),
                 corvane::CalledProcessError);
}

// By default a member launches without waiting for its exec, so that a failed one is reported by
// wait_next, and inherits none of the caller's descriptors; run_all's jobs alike. The options
// given say otherwise.
TEST_F(ProcessSetTest, MembersLaunchWithoutWaitingAndInheritNothingByDefault) {
    const int open_fd = ::fcntl(0, F_DUPFD, 3); // inheritable
    ASSERT_NE(open_fd, -1);
    std::string with_it = "0 1 2";
    for (int fd : support::open_fds())
        if (fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            with_it += " " + std::to_string(fd);
    with_it += "\n";
    {
        ProcessSet set;
        std::string closed_out, kept_out;
        set.add({P.c_str(), "fds"}, corvane::on_output([&](std::string_view c) {
                    closed_out.append(c.data(), c.size());
                }));
        set.add(
            {P.c_str(), "fds"}, corvane::close_fds{false},
            corvane::on_output([&](std::string_view c) { kept_out.append(c.data(), c.size()); }));
        Popen* bad = nullptr;
        EXPECT_NO_THROW(bad = &set.add({"/nonexistent/program"}));
        int failures = 0;
        size_t ended = 0;
        for (;;) {
            try {
                if (set.wait_next() == nullptr)
                    break;
                ++ended;
            } catch (const corvane::CalledProcessError& e) {
                ++failures;
                EXPECT_EQ(e.errno_value(), ENOENT);
            }
        }
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(ended, 3u);
        EXPECT_THROW(bad->wait(), corvane::CalledProcessError);
        EXPECT_EQ(closed_out, "0 1 2\n");
        EXPECT_EQ(kept_out, with_it);
    }
    const std::vector<Args> jobs = {{P, "fds"}};
    EXPECT_EQ(corvane::run_all(jobs, 1, corvane::output{corvane::PIPE})[0].output, "0 1 2\n");
    EXPECT_EQ(
        corvane::run_all(jobs, 1, corvane::output{corvane::PIPE}, corvane::close_fds{false})[0]
            .output,
        with_it);
    (void)::close(open_fd);
}

// The caller's own loop: poll on fileno(), then try_next until it returns null, with output and
// deadlines served through the one descriptor.
TEST_F(ProcessSetTest, RunsFromTheCallersPollLoop) {
    ProcessSet set;
    std::string out;
    for (int i = 0; i < 5; ++i)
        set.add({P.c_str(), "trickle", "2", "a", "b"},
                corvane::on_output([&out](std::string_view c) { out.append(c.data(), c.size()); }));
    set.add(sleeper(), corvane::timeout{30ms});
    size_t ended = 0;
    while (ended < 6) {
        struct pollfd pfd = {set.fileno(), POLLIN, 0};
        ASSERT_NE(::poll(&pfd, 1, -1), -1);
        while (Popen* p = set.try_next()) {
            (void)p;
            ++ended;
        }
    }
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 'a'), 5);
}

// With a soft descriptor limit below the member count, members beyond it go without a process
// descriptor and are still collected, each with its own code, without touching another child.
TEST_F(ProcessSetTest, WorksWithFewerDescriptorsThanMembers) {
    const std::string faults = support::with_closed({}, [](std::ostringstream& fault) {
        struct rlimit old;
        (void)getrlimit(RLIMIT_NOFILE, &old);
        struct rlimit low = old;
        low.rlim_cur = 48;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
            fault << "setrlimit failed; ";
            return;
        }
        {
            ProcessSet set;
            std::map<Popen*, int> code;
            for (int i = 0; i < 120; ++i)
                code[&set.add({P.c_str(), "exit", std::to_string(i % 50).c_str()})] = i % 50;
            std::set<Popen*> seen;
            while (Popen* p = set.wait_next()) {
                if (!seen.insert(p).second)
                    fault << "a member came back twice; ";
                if (p->retcode() != code[p])
                    fault << "member code " << p->retcode() << " not " << code[p] << "; ";
            }
            if (seen.size() != 120)
                fault << seen.size() << " members ended; ";
        }
        (void)setrlimit(RLIMIT_NOFILE, &old);
    });
    EXPECT_EQ(faults, "");
}

// The caller's own SIGCHLD handler collects the caller's own children by pid while the set
// collects its members: each sees every end of its own.
pid_t own_children[10];
volatile sig_atomic_t own_status[10];
volatile sig_atomic_t handler_calls = 0;

void reap_own(int) {
    const int saved = errno;
    handler_calls = handler_calls + 1;
    for (int i = 0; i < 10; ++i) {
        int st = 0;
        if (own_children[i] > 0 && ::waitpid(own_children[i], &st, WNOHANG) == own_children[i]) {
            own_status[i] = WEXITSTATUS(st);
            own_children[i] = 0;
        }
    }
    errno = saved;
}

TEST_F(ProcessSetTest, LeavesTheCallersChildrenAndHandlerAlone) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = reap_own;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    (void)pthread_sigmask(SIG_BLOCK, &chld, &saved); // the handler sees the pids filled in
    for (int i = 0; i < 10; ++i) {
        own_status[i] = -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::usleep(static_cast<useconds_t>(i) * 3000);
            ::_exit(100 + i);
        }
        own_children[i] = pid;
    }
    (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    {
        ProcessSet set;
        std::map<Popen*, int> code;
        for (int i = 0; i < 20; ++i)
            code[&set.add({P.c_str(), "exit", std::to_string(i).c_str()})] = i;
        size_t n = 0;
        while (Popen* p = set.wait_next()) {
            EXPECT_EQ(p->retcode(), code[p]);
            EXPECT_FALSE(p->status_lost());
            ++n;
        }
        EXPECT_EQ(n, 20u);
    }
    for (int tries = 0; tries < 5000; ++tries) {
        bool all = true;
        for (int i = 0; i < 10; ++i)
            all = all && own_status[i] != -1;
        if (all)
            break;
        ::usleep(1000);
    }
    struct sigaction now = {};
    ASSERT_EQ(sigaction(SIGCHLD, &old, &now), 0);
    EXPECT_EQ(now.sa_handler, reap_own); // never replaced
    EXPECT_GT(handler_calls, 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(own_status[i], 100 + i) << "own child " << i;
}

// run_all on 40 jobs, one failing, K at a time: results in command order, the output of each
// captured, and with fail_fast no job started after the failure (200 jobs in the stress suite).
struct RunAllCase {
    size_t k;
    bool fail_fast;
    std::string name;
};

std::ostream& operator<<(std::ostream& os, const RunAllCase& c) {
    return os << c.name;
}

class RunAll : public ProcessTest, public ::testing::WithParamInterface<RunAllCase> {};

TEST_P(RunAll, KeepsCommandOrderAndStopsWhenAsked) {
    const RunAllCase& c = GetParam();
    std::vector<Args> jobs;
    for (int i = 0; i < 40; ++i)
        jobs.push_back(i == 12 ? Args{P, "exit", "3"} : Args{"/bin/echo", std::to_string(i)});
    std::vector<CompletedProcess> r =
        corvane::run_all(jobs, corvane::max_parallel{c.k}, corvane::output{corvane::PIPE},
                         corvane::fail_fast{c.fail_fast});
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(r[12].returncode, 3);
    bool unstarted = false; // those never started follow all the others
    size_t stopped = 0;
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(r[i].args, jobs[i]);
        if (i == 12)
            continue;
        if (c.fail_fast && c.k > 1 && r[i].signaled) {
            // Running beside the failing job when it failed, whatever its place (jobs end in any
            // order): stopped. At most K - 1 ran beside it.
            EXPECT_EQ(r[i].returncode, SIGKILL) << i;
            ++stopped;
        } else if (!c.fail_fast || i < 12) {
            EXPECT_EQ(r[i].returncode, 0) << i;
            EXPECT_EQ(r[i].output, std::to_string(i) + "\n");
        } else if (unstarted || r[i].returncode == -1) {
            unstarted = true;
            EXPECT_EQ(r[i].returncode, -1) << i;
            EXPECT_EQ(r[i].output, "");
        }
    }
    EXPECT_LT(stopped, c.k);
    if (c.fail_fast && c.k == 1) {
        EXPECT_EQ(r[13].returncode, -1);
    }
    jobs.resize(24);
    jobs[20] = Args{P, "exit", "4"};
    try {
        (void)corvane::run_all(jobs, corvane::max_parallel{c.k}, corvane::check{true},
                               corvane::fail_fast{c.fail_fast}, corvane::output{corvane::DEVNULL});
        ADD_FAILURE() << "no CalledProcessError";
    } catch (const corvane::CalledProcessError& e) {
        // The first in command order; with fail_fast the first to fail, which with several at
        // once may be either.
        if (c.fail_fast && c.k > 1)
            EXPECT_TRUE(e.returncode() == 3 || e.returncode() == 4) << e.returncode();
        else
            EXPECT_EQ(e.returncode(), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parallel, RunAll,
    ::testing::Values(RunAllCase{1, false, "k1"}, RunAllCase{1, true, "k1_fail_fast"},
                      RunAllCase{4, false, "k4"}, RunAllCase{4, true, "k4_fail_fast"},
                      RunAllCase{64, false, "k64"}, RunAllCase{64, true, "k64_fail_fast"}),
    support::case_name<RunAllCase>);

// A job's timeout kills it alone; check raises it as TimeoutExpired; bad arguments are refused.
TEST_F(ProcessSetTest, RunAllTimesOutJobsAndRefusesBadArguments) {
    const std::vector<Args> jobs = {{P, "exit", "0"}, sleeper(), {P, "exit", "0"}};
    std::vector<CompletedProcess> r =
        corvane::run_all(jobs, corvane::max_parallel{3}, corvane::timeout{100ms});
    EXPECT_EQ(r[0].returncode, 0);
    EXPECT_TRUE(r[1].signaled);
    EXPECT_EQ(r[1].returncode, SIGKILL);
    EXPECT_EQ(r[2].returncode, 0);
    EXPECT_THROW(corvane::run_all(jobs, corvane::max_parallel{2}, corvane::timeout{100ms},
                                  corvane::check{true}),
                 corvane::TimeoutExpired);
    EXPECT_THROW(corvane::run_all(jobs, corvane::max_parallel{0}), std::invalid_argument);
    const std::vector<std::string> strings = {"/bin/echo a", "/nonexistent/program"};
    EXPECT_THROW(corvane::run_all(strings, corvane::max_parallel{2}), corvane::CalledProcessError);
    r = corvane::run_all(std::vector<std::string>{"/bin/echo x y"}, 1,
                         corvane::input_text("ignored"), corvane::output{corvane::PIPE});
    EXPECT_EQ(r[0].output, "x y\n");
    EXPECT_EQ(r[0].args, (Args{"/bin/echo", "x", "y"}));
    // Each job gets the input text, and a piped input without text is closed.
    const std::vector<Args> echoes(3, Args{P, "echo"});
    r = corvane::run_all(echoes, 2, corvane::input_text("same"), corvane::output{corvane::PIPE});
    for (const CompletedProcess& one : r)
        EXPECT_EQ(one.output, "same");
    r = corvane::run_all(echoes, 2, corvane::input{corvane::PIPE}, corvane::output{corvane::PIPE});
    EXPECT_EQ(r[2].output, "");
}

} // namespace
