// The Asio adapter: async_communicate and async_wait with a callback, a future and (in C++20) a
// coroutine, failures delivered through the completion, and an io_context run by four threads
// serving many children at once.
#include "waiting.hpp"

#include <corvane/asio.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#if defined(ASIO_HAS_CO_AWAIT)
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#endif

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvane;

// The bytes come from a linear congruential generator on 32-bit unsigned arithmetic, where
// wrapping is well defined, so the same n and seed give the same string. Each byte is the top
// eight bits of the state, since the low bits of such a generator repeat quickly. With seed 0 the
// first state is 1013904223, and shifting it right by 24 gives 60, the character '<'. Zero bytes
// can occur, so the string's size, not a terminator, marks its end.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

using AsioAdapter = support::ProcessTest;

TEST_F(AsioAdapter, CommunicatesWithACallback) {
    // 512 KiB is more than a pipe holds by default, so writing all the input before reading any
    // output could block both sides; the exchange has to interleave them.
    const std::string data = noise(size_t{512} << 10, 1);
    asio::io_context io;
    Popen p({support::probe(), "echo"}, input{PIPE}, output{PIPE});
    bool called = false;
    async_communicate(io, p, data, [&](std::exception_ptr e, std::pair<Buffer, Buffer> res) {
        called = true;
        EXPECT_FALSE(e);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both half-megabyte strings.
        EXPECT_TRUE(support::text(res.first) == data) << "the echoed bytes differ";
    });
    EXPECT_FALSE(called) << "the completion never runs inside the initiating call";
    io.run();
    EXPECT_TRUE(called);
    EXPECT_EQ(p.retcode(), 0);
}

TEST_F(AsioAdapter, WaitsWithAFutureAndDeliversFailures) {
    asio::io_context io;
    Popen p({support::probe(), "exit", "5"});
    std::future<int> code = async_wait(io.get_executor(), p, asio::use_future);
    Popen deferred({"/bin/true"}, output{PIPE}, defer_spawn{true});
    // The handle was never started, so the exchange cannot begin. The error must arrive through
    // the future: thrown from this call, it would end the test before the loop runs.
    std::future<std::pair<Buffer, Buffer>> failed =
        async_communicate(io, deferred, "x", asio::use_future);
    io.run();
    // Both futures are read after run() has returned. This thread is the only one driving the
    // loop, so an earlier get() would block forever.
    EXPECT_EQ(code.get(), 5);
    EXPECT_THROW(failed.get(), std::logic_error);
}

TEST_F(AsioAdapter, DeadlineExpiresAndTheExchangeGoesOn) {
    using namespace std::chrono_literals;
    asio::io_context io;
    Popen p({support::probe(), "stall"}, output{PIPE}, error{PIPE});
    support::wait_readable(fileno(p.output())); // "E" is written first: both are there
    std::string partial;
    async_communicate(io, p, "", 100ms, [&](std::exception_ptr e, std::pair<Buffer, Buffer>) {
        // Rethrowing gives access to the exception's type and contents. Any other exception is
        // swallowed here instead of escaping through io.run(), and leaves partial empty, which
        // fails the check below.
        try {
            std::rethrow_exception(e);
        } catch (const TimeoutExpired& t) {
            partial = t.output() + "|" + t.error();
        } catch (...) {
        }
    });
    Popen sleeper({support::probe(), "sleep", "2000"});
    bool waited_out = false;
    async_wait(io, sleeper, 50ms, [&](std::exception_ptr e, int) {
        try {
            std::rethrow_exception(e);
        } catch (const TimeoutExpired&) {
            waited_out = true;
        } catch (...) {
        }
    });
    io.run();
    EXPECT_EQ(partial, "partial|E");
    EXPECT_TRUE(waited_out);
    // An expired deadline ends the operation, not the child, so both children are signalled here
    // before they are awaited again.
    sleeper.kill(SIGKILL);
    p.kill(SIGTERM);
    // The first run() returned because it ran out of work, which leaves the context stopped;
    // without restart() the next run() would return at once.
    io.restart();
    std::future<std::pair<Buffer, Buffer>> rest = async_communicate(io, p, "", asio::use_future);
    std::future<int> killed = async_wait(io.get_executor(), sleeper, asio::use_future);
    io.run();
    std::pair<Buffer, Buffer> res = rest.get();
    // These bytes were already handed out in the TimeoutExpired, yet the second call returns them
    // again from the beginning.
    EXPECT_EQ(support::text(res.first), "partial") << "the exchange went on where it stopped";
    EXPECT_EQ(support::text(res.second), "E");
    EXPECT_EQ(p.retcode(), SIGTERM);
    EXPECT_EQ(killed.get(), SIGKILL);
}

TEST_F(AsioAdapter, CancellationEndsTheOperationAndKeepsTheExchange) {
    using namespace std::chrono_literals;
    asio::io_context io;
    Popen p({support::probe(), "stall"}, output{PIPE}, error{PIPE});
    support::wait_readable(fileno(p.output()));
    asio::cancellation_signal signal;
    bool aborted = false;
    async_communicate(io, p, "",
                      asio::bind_cancellation_slot(
                          signal.slot(), [&](std::exception_ptr e, std::pair<Buffer, Buffer>) {
                              try {
                                  std::rethrow_exception(e);
                              } catch (const std::system_error& err) {
                                  aborted = err.code() == asio::error::operation_aborted;
                              } catch (...) {
                              }
                          }));
    // The timer runs on the same loop, so the cancellation is emitted from inside run() while the
    // exchange is pending, on the one thread that also serves the operation.
    asio::steady_timer later(io, 100ms);
    later.async_wait(
        [&](const asio::error_code&) { signal.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_TRUE(aborted);
    p.kill(SIGTERM);
    std::pair<Buffer, Buffer> res = p.communicate(); // the blocking call takes over
    EXPECT_EQ(support::text(res.first), "partial");
    EXPECT_EQ(support::text(res.second), "E");
}

TEST_F(AsioAdapter, BoundCallbackAndFourThreadsWithManyChildren) {
    constexpr int n = 24;
    asio::io_context io(4);
    // All handles and inputs are stored before the second loop starts any operation: a growing
    // vector relocates its elements, which would break references to them held by a pending
    // operation or its handler.
    std::vector<Popen> echoes;
    std::vector<Popen> exits;
    std::vector<std::string> inputs;
    for (int i = 0; i < n; ++i) {
        // Lengths run from 40000 to 62931 bytes and differ for each child, so output delivered to
        // the wrong handler cannot match.
        inputs.push_back(
            noise(size_t{40000} + static_cast<size_t>(i) * 997, static_cast<uint32_t>(i)));
        echoes.emplace_back(std::vector<std::string>{support::probe(), "echo"}, input{PIPE},
                            output{PIPE}, error{PIPE});
        exits.emplace_back(std::vector<std::string>{support::probe(), "exit", std::to_string(i)});
    }
    // Handlers may run on any of the four threads at the same time, hence atomic counters. Each
    // handler adds the 0 or 1 of a comparison.
    std::atomic<int> exact{0}, codes{0}, failures{0};
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        async_communicate(io, echoes[k], inputs[k],
                          [&, k](std::exception_ptr e, std::pair<Buffer, Buffer> res) {
                              failures += e != nullptr;
                              exact += support::text(res.first) == inputs[k];
                          });
        auto done = [&, i](std::exception_ptr e, int code) {
            failures += e != nullptr;
            codes += code == i;
        };
        // Even children get their executor from the handler it is bound to, odd ones from the io
        // argument, so both ways run under load.
        if (i % 2 == 0)
            async_wait(exits[k], asio::bind_executor(io.get_executor(), done));
        else
            async_wait(io, exits[k], done);
    }
    // The operations are started before the threads, so run() finds work and does not return
    // immediately.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { io.run(); });
    for (std::thread& t : threads)
        t.join();
    // A handler that never ran adds no failure; only the two counts that must reach n reveal it.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(exact.load(), n);
    EXPECT_EQ(codes.load(), n);
}

#if defined(ASIO_HAS_CO_AWAIT)
TEST_F(AsioAdapter, CoroutineAwaitsTheExchangeAndTheWait) {
    asio::io_context io;
    Popen p({support::probe(), "split", "3"}, input{PIPE}, output{PIPE}, error{PIPE});
    Popen sleeper({support::probe(), "sleep", "30"});
    Popen deferred({"/bin/true"}, defer_spawn{true});
    Popen long_sleeper({support::probe(), "sleep", "5000"});
    std::string out, err;
    // The starting values are ones the checks reject. The coroutine is detached, so an exception
    // escaping it is dropped and shows only as results left unset.
    int code = -1, slept = -1;
    bool refused = false, timer_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::pair<Buffer, Buffer> res =
                co_await async_communicate(p, "text", asio::use_awaitable);
            out = support::text(res.first);
            err = support::text(res.second);
            code = p.retcode();
            // No context is passed: the operation takes its executor from the awaiting coroutine.
            slept = co_await async_wait(sleeper, asio::use_awaitable);
            try {
                (void)co_await async_communicate(deferred, "", asio::use_awaitable);
            } catch (const std::logic_error&) {
                refused = true;
            }
            // A timer raced against a wait: the loser is cancelled.
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(io, std::chrono::milliseconds(50));
            // The result is a variant whose index names the winner: 0 for the wait, 1 for the
            // timer. At 50 ms against a 5000 ms sleep, the timer should win.
            auto first = co_await (async_wait(long_sleeper, asio::use_awaitable) ||
                                   timer.async_wait(asio::use_awaitable));
            timer_won = first.index() == 1;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(out, "out:text");
    EXPECT_EQ(err, "err:text");
    EXPECT_EQ(code, 3);
    EXPECT_EQ(slept, 0);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(timer_won);
    // Cancelling the wait left the child running and uncollected, so it is killed and reaped here;
    // otherwise the fixture's teardown would report it.
    long_sleeper.kill(SIGKILL);
    EXPECT_EQ(long_sleeper.wait(), SIGKILL);
}
#endif

} // namespace
