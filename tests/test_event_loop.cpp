// Operations driven by the test's own poll loop: communicate byte-exact both ways, stream to
// sinks, wait, a deadline that expires and an exchange that goes on afterwards (by another
// operation or by the blocking call), several handles in one loop, and misuse.
#include "waiting.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// The loop a caller writes: one poll over every unfinished operation's interests, then a step
// of each. Returns the first exception a step throws, or null.
std::exception_ptr run_loop(const std::vector<Operation*>& ops) {
    // Each round collects descriptors and the nearest timeout, sleeps in poll, then steps the
    // operations. It ends when none is unfinished or when a step throws.
    for (;;) {
        // Rebuilt in each round, because an operation's interests change as its streams close.
        std::vector<pollfd> fds;
        int timeout = -1;
        bool left = false;
        for (Operation* op : ops) {
            if (op->done())
                continue;
            left = true;
            for (const Interest& i : op->interests())
                fds.push_back({i.fd, i.events, 0});
            const int t = op->poll_timeout();
            // For poll, -1 means no limit, so it can't take part in a plain minimum. Timeouts of
            // -1, 50 and 20 give 20.
            if (t != -1 && (timeout == -1 || t < timeout))
                timeout = t;
        }
        if (!left)
            return nullptr;
        // With no descriptor and no timeout, poll would sleep until a signal came, so the failure
        // is recorded before the call.
        EXPECT_FALSE(fds.empty() && timeout == -1) << "nothing to wake the loop";
        (void)::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
        // Operations are stepped whether or not their own descriptors woke the poll. This lets
        // deadlines and retries be noticed after a timeout.
        try {
            for (Operation* op : ops)
                if (!op->done())
                    (void)op->step();
        } catch (...) {
            return std::current_exception();
        }
    }
}

// Turns the returned exception back into a throw, so that tests of one operation can catch it by
// type.
void run_loop(Operation& op) {
    std::exception_ptr e = run_loop(std::vector<Operation*>{&op});
    if (e)
        std::rethrow_exception(e);
}

// The same seed gives the same bytes, so a failure can be repeated.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        // Unsigned arithmetic wraps modulo 2^32. From seed 0 the first state is 1013904223, whose
        // top byte is 0x3C; the top byte is used because the low bits of such a generator repeat
        // after short periods.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

using EventLoop = support::ProcessTest;

TEST_F(EventLoop, CommunicatesMebibytesEachWayByteExact) {
    // One mebibyte is more than a pipe holds by default on Linux, so writing it all before reading
    // would block both sides. The exchange must interleave the two.
    const std::string data = noise(size_t{1} << 20, 7);
    Popen p({support::probe(), "echo"}, input{PIPE}, output{PIPE});
    Operation op = begin_communicate(p, data);
    run_loop(op);
    EXPECT_EQ(op.returncode(), 0);
    std::pair<Buffer, Buffer> res = op.result();
    // The length is asserted first, and the bytes are then compared inside EXPECT_TRUE so that a
    // mismatch doesn't print a mebibyte.
    ASSERT_EQ(res.first.length, data.size());
    EXPECT_TRUE(support::text(res.first) == data) << "the echoed bytes differ";
    EXPECT_EQ(res.second.length, 0u);
}

TEST_F(EventLoop, CapturesBothStreamsAndTheReturnCode) {
    // The 64-byte buffer is larger than the five bytes written below, so they stay in stdio until
    // the exchange begins.
    Popen p({support::probe(), "split", "7"}, input{PIPE}, output{PIPE}, error{PIPE}, bufsize{64});
    FILE* in = p.input();
    ASSERT_NE(std::fputs("held ", in), EOF); // what stdio holds goes first
    Operation op = begin_communicate(p, "given");
    run_loop(op);
    EXPECT_EQ(op.returncode(), 7);
    std::pair<Buffer, Buffer> res = op.result();
    EXPECT_EQ(support::text(res.first), "out:held given");
    EXPECT_EQ(support::text(res.second), "err:held given");
    EXPECT_TRUE(op.step()) << "a finished operation stays finished";
    EXPECT_THROW(op.result(), std::logic_error) << "the result is handed over once";
}

TEST_F(EventLoop, StreamsEveryChunkToItsSink) {
    Popen p({support::probe(), "spew", "300000"}, output{PIPE}, error{PIPE});
    std::string out, err;
    int out_ends = 0, err_ends = 0;
    Operation op = begin_stream(
        p,
        [&](std::string_view v) {
            out += v;
            // An empty view marks the end of a stream. Adding the bool counts those marks, and the
            // test expects exactly one for each stream.
            out_ends += v.empty();
        },
        [&](std::string_view v) {
            err += v;
            err_ends += v.empty();
        });
    run_loop(op);
    EXPECT_EQ(op.returncode(), 0);
    EXPECT_EQ(out.size(), 300000u);
    EXPECT_EQ(err.size(), 300000u);
    EXPECT_EQ(out[27], 'b');
    EXPECT_EQ(err[27], 'B');
    EXPECT_EQ(out_ends, 1);
    EXPECT_EQ(err_ends, 1);
    // The bytes went to the sinks, so there is no captured result to hand over.
    EXPECT_THROW(op.result(), std::logic_error);
}

TEST_F(EventLoop, WaitsThroughTheProcessDescriptor) {
    Popen p({support::probe(), "sleep", "50"});
    Operation op = begin_wait(p);
    ASSERT_FALSE(op.done());
    // The handle may have no process descriptor, and both ways of waiting are accepted.
    if (p.pidfd() != -1) {
        ASSERT_EQ(op.interests().size(), 1u);
        EXPECT_EQ(op.interests()[0].what, Watch::process);
        EXPECT_NE(op.interests()[0].fd, p.pidfd()) << "the operation watches its own copy";
        EXPECT_EQ(op.poll_timeout(), -1);
    } else {
        EXPECT_GE(op.poll_timeout(), 0) << "without a descriptor the loop is told when to retry";
    }
    run_loop(op);
    EXPECT_EQ(op.returncode(), 0);
    EXPECT_TRUE(op.interests().empty());

    Popen killed({support::probe(), "kill", "9"});
    Operation k = begin_wait(killed);
    run_loop(k);
    EXPECT_EQ(k.returncode(), 9);
    EXPECT_EQ(killed.term_signal(), 9);
    // The status was already taken by the first wait, so the second reports 0 and not 9 again.
    Operation again = begin_wait(killed);
    EXPECT_TRUE(again.step()) << "a collected child has nothing left to wait for";
    EXPECT_EQ(again.returncode(), 0);
}

TEST_F(EventLoop, WaitsWithoutAProcessDescriptorByRetrying) {
    Popen p({support::probe(), "sleep", "100"});
    // With no descriptor number free, the operation gets no copy of the process descriptor.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Leaves a few numbers below the new limit, which the loop of opens then uses up.
    low.rlim_cur = static_cast<rlim_t>(support::open_fds().back() + 8);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) { // valgrind keeps the limit to itself
        // The child is ended and collected before the test is skipped, so that it doesn't outlive
        // the test.
        p.kill(SIGKILL);
        (void)p.wait();
        GTEST_SKIP() << "the descriptor limit cannot be lowered here";
    }
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;)
        fillers.push_back(fd);
    std::optional<Operation> op;
    // An exception is held back here so that the fillers are closed and the limit restored first;
    // the missing operation is reported afterwards.
    try {
        op.emplace(begin_wait(p));
    } catch (...) {
    }
    for (int fd : fillers)
        (void)::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(op.has_value());
    EXPECT_TRUE(op->interests().empty());
    int steps = 0;
    // There is no descriptor to watch, so the loop sleeps for the time the operation asks for and
    // tries again, counting the failed tries.
    while (!op->step()) {
        ASSERT_GE(op->poll_timeout(), 0) << "a wait without descriptors says when to retry";
        (void)::poll(nullptr, 0, op->poll_timeout());
        ++steps;
    }
    EXPECT_EQ(op->returncode(), 0);
    EXPECT_LT(steps, 60) << "the retries grow apart instead of spinning";
}

TEST_F(EventLoop, DeadlineExpiresAndTheExchangeGoesOn) {
    Popen p({support::probe(), "stall"}, output{PIPE}, error{PIPE});
    support::wait_readable(fileno(p.output())); // "E" is written first: both are there
    Operation op = begin_communicate(p, std::string_view(), 100ms);
    try {
        run_loop(op);
        FAIL() << "the deadline did not expire";
    } catch (const TimeoutExpired& e) {
        EXPECT_EQ(e.output(), "partial");
        EXPECT_EQ(e.error(), "E");
    }
    // An expired operation can't be resumed; the exchange goes on through a new one.
    EXPECT_THROW(op.step(), std::logic_error);
    // Input can't be added to an exchange already under way, and on the next line neither can it
    // be turned into a stream.
    EXPECT_THROW(begin_communicate(p, "more"), std::invalid_argument);
    EXPECT_THROW(begin_stream(p, Sink()), std::logic_error);
    p.kill(SIGTERM);
    Operation rest = begin_communicate(p);
    run_loop(rest);
    EXPECT_EQ(rest.returncode(), SIGTERM);
    std::pair<Buffer, Buffer> res = rest.result();
    // The bytes reported with the timeout are delivered again here, so the expiry lost nothing.
    EXPECT_EQ(support::text(res.first), "partial");
    EXPECT_EQ(support::text(res.second), "E");
}

TEST_F(EventLoop, DeadlineWhileOnlyTheWaitIsLeft) {
    // The streams end at once, the child 400 ms later: the wait is what the deadline stops.
    Popen p({support::probe(), "detach", "400"}, output{PIPE}, error{PIPE});
    // Both streams must have ended before the operation begins, or the 100 ms could run out while
    // they are still being read.
    support::wait_hangup(fileno(p.output()));
    support::wait_hangup(fileno(p.error()));
    Operation op = begin_communicate(p, std::string_view(), 100ms);
    try {
        run_loop(op);
        FAIL() << "the deadline did not expire";
    } catch (const TimeoutExpired& e) {
        EXPECT_EQ(e.output(), "out");
        EXPECT_EQ(e.error(), "err");
    }
    std::pair<Buffer, Buffer> res = p.communicate(); // the blocking call takes over
    EXPECT_EQ(support::text(res.first), "out");
    EXPECT_EQ(support::text(res.second), "err");
    EXPECT_EQ(p.retcode(), 0);
}

TEST_F(EventLoop, AnUnfinishedOperationLeavesItsExchangeToTheBlockingCall) {
    const std::string data = noise(size_t{512} << 10, 3);
    Popen p({support::probe(), "relay", "0"}, input{PIPE}, output{PIPE}, error{PIPE});
    {
        std::string copy = data; // gone before the exchange ends: the rest is kept by the handle
        Operation op = begin_communicate(p, copy);
        for (int i = 0; i < 3; ++i) {
            // Four entries leave room for the three pipes and the process descriptor.
            pollfd fds[4];
            nfds_t n = 0;
            for (const Interest& in : op.interests())
                fds[n++] = {in.fd, in.events, 0};
            (void)::poll(fds, n, -1);
            // Three steps can't finish half a mebibyte, so the operation is dropped midway at the
            // end of this block.
            ASSERT_FALSE(op.step());
        }
        // Overwrites the caller's bytes while input is still unsent. An exchange that kept just a
        // view of them would send x's, and the comparison below would fail.
        copy.assign(copy.size(), 'x');
    }
    std::pair<Buffer, Buffer> res = p.communicate();
    EXPECT_TRUE(support::text(res.first) == data);
    EXPECT_TRUE(support::text(res.second) == data);
}

TEST_F(EventLoop, ManyHandlesInOneLoop) {
    constexpr int n = 6;
    std::vector<Popen> handles;
    std::vector<std::string> inputs;
    for (int i = 0; i < n; ++i) {
        inputs.push_back(
            noise(size_t{100000} * static_cast<size_t>(i + 1), static_cast<uint32_t>(i)));
        // The handles are all in place before an operation begins, so the vector doesn't move one
        // that is in use.
        handles.emplace_back(std::vector<std::string>{support::probe(), "echo"}, input{PIPE},
                             output{PIPE});
    }
    Popen exits({support::probe(), "exit", "3"});
    Popen trickle({support::probe(), "trickle", "5", "a\n", "b\n", "c\n"}, output{PIPE});
    std::vector<Operation> ops;
    for (int i = 0; i < n; ++i)
        ops.push_back(
            begin_communicate(handles[static_cast<size_t>(i)], inputs[static_cast<size_t>(i)]));
    ops.push_back(begin_wait(exits));
    std::vector<std::string> got;
    ops.push_back(
        begin_stream(trickle, lines([&](std::string_view line) { got.emplace_back(line); })));
    // Pointers are taken after the last push_back, since growing the vector would leave them
    // dangling.
    std::vector<Operation*> all;
    for (Operation& op : ops)
        all.push_back(&op);
    std::exception_ptr e = run_loop(all);
    ASSERT_FALSE(e);
    for (int i = 0; i < n; ++i) {
        std::pair<Buffer, Buffer> res = ops[static_cast<size_t>(i)].result();
        EXPECT_TRUE(support::text(res.first) == inputs[static_cast<size_t>(i)]) << "handle " << i;
    }
    // The first n operations are the echoes, so index n is the wait and the one after it is the
    // stream.
    EXPECT_EQ(ops[n].returncode(), 3);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(EventLoop, DeferredHandleNeverStarted) {
    Popen p({"/bin/true"}, output{PIPE}, defer_spawn{true});
    EXPECT_THROW(begin_communicate(p), std::logic_error);
    EXPECT_THROW(begin_stream(p, Sink()), std::logic_error);
    // Unlike an exchange, waiting for a process that was not started is allowed: it finishes at
    // the first step with 0.
    Operation op = begin_wait(p);
    EXPECT_TRUE(op.step());
    EXPECT_EQ(op.returncode(), 0);
}

} // namespace

// What a read took ahead of its reply belongs to the next exchange, in order, whichever way the
// exchange is driven: captured by communicate, handed to the output sink by stream.
TEST_F(EventLoop, WhatAReadTookAheadComesFirst) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "stream" : "communicate");
        Popen p({"/bin/sh", "-c", "printf 'one\\ntwo\\nthree\\n'"}, output{PIPE});
        // The child writes three lines at once, so this read may already hold the other two. They
        // must come out below in order and just once.
        ASSERT_EQ(p.read_until("\n", 20s), "one\n");
        std::string rest;
        if (streamed) {
            Operation op = begin_stream(p, [&](std::string_view v) { rest += v; });
            run_loop(op);
        } else {
            Operation op = begin_communicate(p);
            run_loop(op);
            rest = support::text(op.result().first);
        }
        EXPECT_EQ(rest, "two\nthree\n");
    }
}
