// Deadlines: wait, communicate, check_output and wait_any within a limit; what TimeoutExpired
// carries; an exchange that goes on after its deadline without losing or repeating a byte; and
// that a blocking wait sleeps instead of spinning.
#include "waiting.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using support::probe;
using support::timeout_of;

std::string probe_command(const std::string& args) {
    return std::string(probe()) + " " + args;
}

// The pid on the first line of what probe grandchild wrote; 0 when there is none.
pid_t grandchild_pid(const std::string& output) {
    return static_cast<pid_t>(std::atol(output.c_str()));
}

// ---- wait within a limit ----

struct WaitLimitCase {
    const char* name;
    std::function<int(Popen&)> wait; // calls wait with a limit of its own duration type
    std::chrono::nanoseconds limit;  // as TimeoutExpired reports it
    const char* seconds;             // as the message prints it
};

void PrintTo(const WaitLimitCase& c, std::ostream* os) {
    *os << c.name;
}

const WaitLimitCase wait_limit_cases[] = {
    {"Milliseconds", [](Popen& p) { return p.wait(200ms); }, 200ms, "0.2"},
    {"FractionalSeconds", [](Popen& p) { return p.wait(std::chrono::duration<double>(0.25)); },
     250ms, "0.25"},
    {"Microseconds", [](Popen& p) { return p.wait(150000us); }, 150ms, "0.15"},
    {"Zero", [](Popen& p) { return p.wait(0ms); }, 0ns, "0"},
    {"Negative", [](Popen& p) { return p.wait(-5s); }, 0ns, "0"},
};

class WaitLimit : public support::ProcessTest,
                  public ::testing::WithParamInterface<WaitLimitCase> {};

// The child never reads the input it is given, so nothing but the deadline ends the wait.
TEST_P(WaitLimit, ThrowsWhileChildRunsAndLeavesItRunning) {
    const WaitLimitCase& c = GetParam();
    Popen p({probe(), "sleep", "600000"}, input{PIPE});
    ASSERT_EQ(p.send("go\n", 3), 3);
    std::optional<TimeoutExpired> e = timeout_of([&] { (void)c.wait(p); });
    ASSERT_TRUE(e);
    const std::string command = probe_command("sleep 600000");
    EXPECT_EQ(std::string(e->what()),
              "Command '" + command + "' timed out after " + c.seconds + " seconds");
    EXPECT_EQ(e->command(), command);
    EXPECT_EQ(e->timeout(), c.limit);
    EXPECT_EQ(e->output(), "");
    EXPECT_EQ(e->error(), "");
    // The handle stays usable: the child runs on until it is ended.
    EXPECT_TRUE(support::still_running(p.pid()));
    EXPECT_FALSE(p.try_wait().has_value());
    p.kill(SIGKILL);
    EXPECT_EQ(p.wait(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, WaitLimit, ::testing::ValuesIn(wait_limit_cases),
                         support::case_name<WaitLimitCase>);

struct EndedCase {
    const char* name;
    std::function<int(Popen&)> wait;
    bool ended_first; // the child has ended (uncollected) before the call
};

void PrintTo(const EndedCase& c, std::ostream* os) {
    *os << c.name;
}

const EndedCase ended_cases[] = {
    // A limit too large for the clock saturates; it must not wrap into the past.
    {"LargestLimit", [](Popen& p) { return p.wait(std::chrono::hours::max()); }, false},
    {"LargestNanoseconds", [](Popen& p) { return p.wait(std::chrono::nanoseconds::max()); }, false},
    {"TenMinutes", [](Popen& p) { return p.wait(10min); }, false},
    {"ZeroOnEndedChild", [](Popen& p) { return p.wait(0ms); }, true},
    {"NegativeOnEndedChild", [](Popen& p) { return p.wait(-1s); }, true},
};

class WaitLimitMet : public support::ProcessTest,
                     public ::testing::WithParamInterface<EndedCase> {};

TEST_P(WaitLimitMet, ReturnsCodeOfChildThatEndsInTime) {
    const EndedCase& c = GetParam();
    Popen p({probe(), "exit", "4"});
    if (c.ended_first)
        support::wait_ended(p.pid());
    EXPECT_EQ(c.wait(p), 4);
    EXPECT_EQ(p.retcode(), 4);
    EXPECT_EQ(p.pidfd(), -1);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, WaitLimitMet, ::testing::ValuesIn(ended_cases),
                         support::case_name<EndedCase>);

// ---- communicate within a limit ----

class CommunicateLimit : public support::ProcessTest {};

TEST_F(CommunicateLimit, EndsExchangeWithChildThatWritesWithoutEnd) {
    Popen p({probe(), "drip", "20", "0"}, output{PIPE}, error{PIPE});
    support::wait_readable(fileno(p.output()));
    support::wait_readable(fileno(p.error()));
    std::optional<TimeoutExpired> e = timeout_of([&] { (void)p.communicate(nullptr, 0, 200ms); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()),
              "Command '" + probe_command("drip 20 0") + "' timed out after 0.2 seconds");
    EXPECT_EQ(e->timeout(), 200ms);
    // What had arrived by the deadline, byte-exact.
    ASSERT_FALSE(e->output().empty());
    ASSERT_FALSE(e->error().empty());
    EXPECT_EQ(e->output(), support::spew_pattern(e->output().size(), 'a'));
    EXPECT_EQ(e->error(), support::spew_pattern(e->error().size(), 'A'));
    EXPECT_TRUE(support::still_running(p.pid()));

    p.kill(SIGKILL);
    std::pair<Buffer, Buffer> res = p.communicate(nullptr, 0);
    const std::string out = res.first.str();
    const std::string err = res.second.str();
    EXPECT_GE(out.size(), e->output().size());
    EXPECT_GE(err.size(), e->error().size());
    EXPECT_EQ(out, support::spew_pattern(out.size(), 'a'));
    EXPECT_EQ(err, support::spew_pattern(err.size(), 'A'));
    EXPECT_EQ(p.retcode(), SIGKILL);
    EXPECT_EQ(p.term_signal(), SIGKILL);
}

TEST_F(CommunicateLimit, EndsExchangeWithChildThatNeverReadsItsInput) {
    const std::string data = support::numbered_bytes(size_t{1} << 20); // far more than a pipe
    for (bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "input alone" : "input and output");
        Popen p = alone ? Popen({probe(), "sleep", "600000"}, input{PIPE})
                        : Popen({probe(), "sleep", "600000"}, input{PIPE}, output{PIPE});
        std::optional<TimeoutExpired> e =
            timeout_of([&] { (void)p.communicate(data.data(), data.size(), 200ms); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->timeout(), 200ms);
        EXPECT_EQ(e->output(), "");
        EXPECT_EQ(e->error(), "");
        EXPECT_TRUE(support::still_running(p.pid()));

        // The rest of the input meets a closed pipe once the child is gone: quietly, no SIGPIPE.
        p.kill(SIGKILL);
        std::pair<Buffer, Buffer> res = p.communicate(nullptr, 0);
        EXPECT_EQ(res.first.length, 0u);
        EXPECT_EQ(p.retcode(), SIGKILL);
    }
}

// Half a mebibyte held by stdio for a child that never reads: the deadline still ends the
// exchange, and the rest of the input meets a closed pipe once the child is gone.
TEST_F(CommunicateLimit, EndsExchangeWhoseInputStdioHolds) {
    const std::string data = support::numbered_bytes(size_t{512} << 10);
    for (bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "input alone" : "input and output");
        Popen p = alone ? Popen({probe(), "sleep", "600000"}, input{PIPE}, bufsize{1 << 20})
                        : Popen({probe(), "sleep", "600000"}, input{PIPE}, output{PIPE},
                                bufsize{1 << 20});
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), p.input()), data.size());
        std::optional<TimeoutExpired> e =
            timeout_of([&] { (void)p.communicate(nullptr, 0, 200ms); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->timeout(), 200ms);
        EXPECT_TRUE(support::still_running(p.pid()));

        p.kill(SIGKILL);
        std::pair<Buffer, Buffer> res = p.communicate(nullptr, 0);
        EXPECT_EQ(res.first.length, 0u);
        EXPECT_EQ(p.retcode(), SIGKILL);
    }
}

// The child has exited; its grandchild holds both pipes, so the streams never end on their own.
TEST_F(CommunicateLimit, EndsWaitForPipesHeldByGrandchild) {
    support::Adopter adopter;
    Popen p({probe(), "grandchild", "0", "600000"}, output{PIPE}, error{PIPE});
    support::wait_ended(p.pid());
    std::optional<TimeoutExpired> e = timeout_of([&] { (void)p.communicate(nullptr, 0, 200ms); });
    ASSERT_TRUE(e);
    const pid_t grandchild = grandchild_pid(e->output());
    ASSERT_GT(grandchild, 1) << e->output();
    EXPECT_EQ(e->output(), std::to_string(grandchild) + "\n");
    EXPECT_EQ(e->error(), "");

    ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
    EXPECT_EQ(support::reap(grandchild), "signal 9");
    std::pair<Buffer, Buffer> res = p.communicate(nullptr, 0);
    EXPECT_EQ(res.first.str(), std::to_string(grandchild) + "\n");
    EXPECT_EQ(p.retcode(), 0);
}

// ---- an exchange that goes on after its deadlines ----

struct ResumeCase {
    const char* name;
    bool relay;       // the child echoes its input; otherwise it writes without input
    bool error_piped; // otherwise standard error goes to /dev/null (one stream)
    bool final_limited;
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

const ResumeCase resume_cases[] = {
    {"EchoedInputThenNoLimit", true, true, false},
    {"EchoedInputThenLimit", true, true, true},
    {"TwoStreamsThenNoLimit", false, true, false},
    {"OneStreamThenLimit", false, false, true},
};

class Resumption : public support::ProcessTest, public ::testing::WithParamInterface<ResumeCase> {};

// The child takes at least 750 ms (16 chunks, 50 ms apart), so that both 100 ms calls expire.
TEST_P(Resumption, KeepsEveryByteAcrossSuccessiveTimeouts) {
    const ResumeCase& c = GetParam();
    // Four pipes' worth: at the first deadline most of it is still unwritten.
    std::string caller_input = c.relay ? support::numbered_bytes(256 * 1024) : std::string();
    const std::string expect_out = c.relay ? caller_input : support::spew_pattern(16 * 1000, 'a');
    const std::string expect_err =
        !c.error_piped ? std::string()
                       : (c.relay ? caller_input : support::spew_pattern(16 * 1000, 'A'));
    auto start = [&]() -> Popen {
        if (c.relay)
            return Popen({probe(), "relay", "50"}, input{PIPE}, output{PIPE}, error{PIPE});
        if (c.error_piped)
            return Popen({probe(), "drip", "50", "16"}, output{PIPE}, error{PIPE});
        return Popen({probe(), "drip", "50", "16"}, output{PIPE}, error{"/dev/null"});
    };
    Popen p = start();

    size_t seen_out = 0;
    size_t seen_err = 0;
    for (int round = 0; round < 2; ++round) {
        std::optional<TimeoutExpired> e = timeout_of([&] {
            if (round == 0)
                (void)p.communicate(c.relay ? caller_input.data() : nullptr, caller_input.size(),
                                    100ms);
            else
                (void)p.communicate(nullptr, 0, 100ms);
        });
        ASSERT_TRUE(e) << "round " << round;
        EXPECT_EQ(e->timeout(), 100ms);
        // What has arrived so far is the start of the whole, and it only grows.
        ASSERT_LE(e->output().size(), expect_out.size());
        ASSERT_LE(e->error().size(), expect_err.size());
        EXPECT_TRUE(e->output() == expect_out.substr(0, e->output().size()))
            << "round " << round << ": the output so far is not the start of the whole";
        EXPECT_TRUE(e->error() == expect_err.substr(0, e->error().size()))
            << "round " << round << ": the error so far is not the start of the whole";
        EXPECT_GE(e->output().size(), seen_out);
        EXPECT_GE(e->error().size(), seen_err);
        seen_out = e->output().size();
        seen_err = e->error().size();
        if (round == 0) {
            // The caller's bytes need not outlive the call that took them.
            std::fill(caller_input.begin(), caller_input.end(), '\xff');
            std::string().swap(caller_input);
            // Input given again is refused, with or without a limit; the exchange goes on.
            EXPECT_THROW((void)p.communicate("x", 1, 100ms), std::invalid_argument);
            EXPECT_THROW((void)p.communicate("x", 1), std::invalid_argument);
        }
    }
    std::pair<Buffer, Buffer> res =
        c.final_limited ? p.communicate(nullptr, 0, 10min) : p.communicate(nullptr, 0);
    EXPECT_EQ(res.first.length, expect_out.size());
    EXPECT_EQ(res.second.length, expect_err.size());
    EXPECT_TRUE(res.first.view() == expect_out) << "output lost, repeated or reordered";
    EXPECT_TRUE(res.second.view() == expect_err) << "error lost, repeated or reordered";
    EXPECT_EQ(p.retcode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, Resumption, ::testing::ValuesIn(resume_cases),
                         support::case_name<ResumeCase>);

class ResumptionAfterStreams : public support::ProcessTest {};

// The streams end long before the child does: the deadline then falls on the wait alone, and a
// later call returns what the streams gave.
TEST_F(ResumptionAfterStreams, GoesOnWhenOnlyTheWaitIsLeft) {
    Popen p({probe(), "detach", "600000"}, input{PIPE}, output{PIPE}, error{PIPE});
    support::wait_hangup(fileno(p.output()));
    support::wait_hangup(fileno(p.error()));
    std::optional<TimeoutExpired> e = timeout_of([&] { (void)p.communicate("in", 2, 200ms); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->output(), "out");
    EXPECT_EQ(e->error(), "err");
    EXPECT_THROW((void)p.communicate("x", 1, 100ms), std::invalid_argument);
    EXPECT_THROW((void)p.communicate("x", 1), std::invalid_argument);

    p.terminate();
    std::pair<Buffer, Buffer> res = p.communicate(nullptr, 0, 10min);
    EXPECT_EQ(res.first.str(), "out");
    EXPECT_EQ(res.second.str(), "err");
    EXPECT_EQ(p.retcode(), SIGTERM);
}

// Every TimeoutExpired of one exchange carries what was captured from its start, also one that
// falls on the wait alone after an earlier one did.
TEST_F(ResumptionAfterStreams, LaterTimeoutCarriesWhatTheStreamsGave) {
    Popen p({probe(), "detach", "600000"}, output{PIPE}, error{PIPE});
    support::wait_hangup(fileno(p.output()));
    support::wait_hangup(fileno(p.error()));
    std::optional<TimeoutExpired> first =
        timeout_of([&] { (void)p.communicate(nullptr, 0, 200ms); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->output(), "out");
    std::optional<TimeoutExpired> again =
        timeout_of([&] { (void)p.communicate(nullptr, 0, 100ms); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->timeout(), 100ms);
    EXPECT_EQ(again->output(), "out") << "a later timeout lost the output captured so far";
    EXPECT_EQ(again->error(), "err") << "a later timeout lost the error captured so far";

    p.kill(SIGKILL);
    std::pair<Buffer, Buffer> res = p.communicate(nullptr, 0);
    EXPECT_EQ(res.first.str(), "out");
    EXPECT_EQ(res.second.str(), "err");
}

// An empty input given to an interrupted exchange is no input: the exchange goes on, whether
// its streams are still open or only the wait is left.
struct EmptyInputCase {
    const char* name;
    bool streams_ended; // the deadline fell on the wait alone
    bool limited;       // the call that goes on has a limit
};

void PrintTo(const EmptyInputCase& c, std::ostream* os) {
    *os << c.name;
}

const EmptyInputCase empty_input_cases[] = {
    {"StreamsOpen", false, false},
    {"StreamsOpenWithLimit", false, true},
    {"OnlyTheWaitLeft", true, false},
    {"OnlyTheWaitLeftWithLimit", true, true},
};

class EmptyInput : public support::ProcessTest,
                   public ::testing::WithParamInterface<EmptyInputCase> {};

TEST_P(EmptyInput, GoesOnAsWithoutInput) {
    const EmptyInputCase& c = GetParam();
    const std::string expect_out = c.streams_ended ? "out" : support::spew_pattern(16 * 1000, 'a');
    const std::string expect_err = c.streams_ended ? "err" : support::spew_pattern(16 * 1000, 'A');
    Popen p = c.streams_ended
                  ? Popen({probe(), "detach", "600000"}, input{PIPE}, output{PIPE}, error{PIPE})
                  : Popen({probe(), "drip", "50", "16"}, input{PIPE}, output{PIPE}, error{PIPE});
    if (c.streams_ended) {
        support::wait_hangup(fileno(p.output()));
        support::wait_hangup(fileno(p.error()));
    }
    std::optional<TimeoutExpired> e = timeout_of([&] { (void)p.communicate("in", 2, 100ms); });
    ASSERT_TRUE(e);
    if (c.streams_ended)
        p.terminate();
    const std::string empty;
    std::pair<Buffer, Buffer> res;
    try {
        res = c.limited ? p.communicate(empty.data(), 0, 10min) : p.communicate(std::string(""));
    } catch (const std::invalid_argument& refused) {
        ADD_FAILURE() << "an empty input was refused: " << refused.what();
        res = p.communicate();
    }
    EXPECT_TRUE(res.first.view() == expect_out) << "output lost, repeated or reordered";
    EXPECT_TRUE(res.second.view() == expect_err) << "error lost, repeated or reordered";
    EXPECT_EQ(p.retcode(), c.streams_ended ? SIGTERM : 0);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, EmptyInput, ::testing::ValuesIn(empty_input_cases),
                         support::case_name<EmptyInputCase>);

// ---- check_output with the timeout option ----

struct KillCase {
    const char* name;
    std::vector<std::string> args; // after the probe's path
    bool session;
    bool grandchild; // the output is a grandchild's pid, which must be gone too
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

const KillCase kill_cases[] = {
    {"StallingChild", {"stall"}, false, false},
    {"GroupWithRunningLeader", {"grandchild", "600000", "600000"}, true, true},
    {"GroupWhoseLeaderExited", {"grandchild", "0", "600000"}, true, true},
};

class CheckOutputLimit : public support::ProcessTest,
                         public ::testing::WithParamInterface<KillCase> {};

TEST_P(CheckOutputLimit, KillsCollectsAndThrowsWithPartialOutput) {
    const KillCase& c = GetParam();
    support::Adopter adopter;
    std::vector<std::string> args{probe()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string command;
    for (const std::string& a : args)
        command += (command.empty() ? "" : " ") + a;
    std::optional<TimeoutExpired> e = timeout_of(
        [&] { (void)check_output(args, error{PIPE}, session_leader{c.session}, timeout{300ms}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), "Command '" + command + "' timed out after 0.3 seconds");
    EXPECT_EQ(e->command(), command);
    EXPECT_EQ(e->timeout(), 300ms);
    if (!c.grandchild) {
        EXPECT_EQ(e->output(), "partial");
        EXPECT_EQ(e->error(), "E");
        return; // the fixture checks that the child was collected
    }
    const pid_t grandchild = grandchild_pid(e->output());
    ASSERT_GT(grandchild, 1) << e->output();
    EXPECT_EQ(e->output(), std::to_string(grandchild) + "\n");
    EXPECT_EQ(support::reap(grandchild), "signal 9") << "the grandchild outlived its group's kill";
}

INSTANTIATE_TEST_SUITE_P(Deadlines, CheckOutputLimit, ::testing::ValuesIn(kill_cases),
                         support::case_name<KillCase>);

class CheckOutputInTime : public support::ProcessTest {};

TEST_F(CheckOutputInTime, ChildEndingInTimeIsReportedAsWithoutTheOption) {
    Buffer b = check_output({probe(), "spew", "100000"}, error{"/dev/null"}, timeout{10min});
    EXPECT_EQ(b.str(), support::spew_pattern(100000, 'a'));
    EXPECT_THROW((void)check_output({probe(), "exit", "3"}, timeout{10min}), CalledProcessError);
}

// ---- wait_any ----

class WaitAny : public support::ProcessTest, public ::testing::WithParamInterface<bool> {};

// Each child ends when it gets a byte, so the order is the test's, not the scheduler's.
TEST_P(WaitAny, ReturnsChildrenInTheOrderTheyEnd) {
    const bool limited = GetParam();
    Popen a({probe(), "await", "1"}, input{PIPE});
    Popen b({probe(), "await", "2"}, input{PIPE});
    Popen c({probe(), "await", "3"}, input{PIPE});
    std::vector<Popen*> running{&a, &b, &c};
    for (Popen* next : {&b, &c, &a}) {
        ASSERT_EQ(next->send("x", 1), 1);
        Popen* done = limited ? wait_any(running, 10min) : wait_any(running);
        ASSERT_EQ(done, next);
        EXPECT_EQ(done->retcode(), next == &a ? 1 : next == &b ? 2 : 3);
        EXPECT_EQ(done->pidfd(), -1); // collected
        running.erase(std::find(running.begin(), running.end(), done));
    }
}

INSTANTIATE_TEST_SUITE_P(Deadlines, WaitAny, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "WithLimit" : "WithoutLimit");
                         });

class WaitAnyHandles : public support::ProcessTest {};

TEST_F(WaitAnyHandles, ReturnsCollectedHandleAtOnce) {
    Popen done({probe(), "exit", "5"});
    EXPECT_EQ(done.wait(), 5);
    Popen running({probe(), "await", "0"}, input{PIPE});
    EXPECT_EQ(wait_any({&running, &done}), &done);
    EXPECT_EQ(wait_any({&running, &done}, 10min), &done);
    EXPECT_TRUE(support::still_running(running.pid()));
    ASSERT_EQ(running.send("x", 1), 1);
    EXPECT_EQ(running.wait(), 0);
}

TEST_F(WaitAnyHandles, PassesOverHandlesWithoutChild) {
    Popen deferred({probe(), "exit", "0"}, defer_spawn{true});
    Popen ending({probe(), "await", "7"}, input{PIPE});
    ASSERT_EQ(ending.send("x", 1), 1);
    EXPECT_EQ(wait_any({nullptr, &deferred, &ending}), &ending);
    EXPECT_EQ(ending.retcode(), 7);
}

TEST_F(WaitAnyHandles, ThrowsTimeoutExpiredWhenNoneEnds) {
    Popen a({probe(), "await", "0"}, input{PIPE});
    Popen b({probe(), "await", "0"}, input{PIPE});
    std::optional<TimeoutExpired> e = timeout_of([&] { (void)wait_any({&a, &b}, 200ms); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), "Command 'wait_any' timed out after 0.2 seconds");
    EXPECT_EQ(e->timeout(), 200ms);
    EXPECT_TRUE(support::still_running(a.pid()));
    EXPECT_TRUE(support::still_running(b.pid()));
    for (Popen* p : {&a, &b}) {
        ASSERT_EQ(p->send("x", 1), 1);
        EXPECT_EQ(p->wait(), 0);
    }
}

TEST_F(WaitAnyHandles, RefusesHandlesWithoutStartedChild) {
    Popen deferred({probe(), "exit", "0"}, defer_spawn{true});
    const std::vector<std::vector<Popen*>> sets = {
        {}, {nullptr}, {&deferred}, {&deferred, nullptr}};
    for (const std::vector<Popen*>& handles : sets) {
        EXPECT_THROW((void)wait_any(handles), std::invalid_argument) << handles.size();
        EXPECT_THROW((void)wait_any(handles, 10min), std::invalid_argument) << handles.size();
    }
}

// ---- a blocking wait sleeps ----

struct BlockingCase {
    const char* name;
    std::function<void(Popen&)> call; // waits up to ten seconds for a child that takes 600 ms
};

void PrintTo(const BlockingCase& c, std::ostream* os) {
    *os << c.name;
}

const BlockingCase blocking_cases[] = {
    {"Wait", [](Popen& p) { EXPECT_EQ(p.wait(10s), 0); }},
    {"Communicate", [](Popen& p) { (void)p.communicate(nullptr, 0, 10s); }},
    {"Stream", [](Popen& p) { EXPECT_EQ(p.stream([](std::string_view) {}, {}, {}, 10s), 0); }},
    {"WaitAny", [](Popen& p) { EXPECT_EQ(wait_any({&p}, 10s), &p); }},
};

class BlockingWait : public support::ProcessTest,
                     public ::testing::WithParamInterface<BlockingCase> {};

// A wait that polls in a loop burns most of the 600 ms; one that sleeps in the kernel uses
// almost nothing. 100 ms lies an order of magnitude from both.
TEST_P(BlockingWait, UsesAlmostNoCpu) {
    Popen p({probe(), "sleep", "600"}, output{PIPE});
    const std::chrono::microseconds before = support::cpu_time();
    GetParam().call(p);
    const std::chrono::microseconds used = support::cpu_time() - before;
    EXPECT_LT(used, 100ms) << used.count() << " us of CPU for a 600 ms wait";
}

INSTANTIATE_TEST_SUITE_P(Deadlines, BlockingWait, ::testing::ValuesIn(blocking_cases),
                         support::case_name<BlockingCase>);

} // namespace
