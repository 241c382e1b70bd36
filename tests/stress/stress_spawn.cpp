// Overlapped launches in bulk: a thousand children in flight fifty at a time, a quarter of them
// failing, leave no descriptor and no mapping behind; threads that launch at once keep their own
// errno.
#include "stress.hpp"

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::overlap_exec;
using corvane::Popen;

const std::string P = support::probe();

size_t mapping_count() {
    const std::string maps = support::read_file("/proc/self/maps");
    size_t n = 0;
    for (char c : maps)
        n += c == '\n' ? 1 : 0;
    return n;
}

// Launch i: a failure (missing program, or missing directory) for every fourth, an echo through
// pipes for every other, a plain exit otherwise.
Popen launch(int i) {
    switch (i % 8) {
    case 0:
        return Popen({"/nonexistent/corvane"}, overlap_exec{});
    case 4:
        return Popen({P.c_str(), "exit", "0"}, overlap_exec{}, corvane::cwd{"/nonexistent"});
    case 1:
    case 3:
    case 5:
    case 7:
        return Popen({P.c_str(), "echo"}, overlap_exec{}, corvane::input{corvane::PIPE},
                     corvane::output{corvane::PIPE});
    default:
        return Popen({P.c_str(), "exit", std::to_string(i % 100).c_str()}, overlap_exec{});
    }
}

// Ends the oldest handle and checks what it gives.
void finish(std::deque<std::pair<int, Popen>>& alive, stress::Failures& fail) {
    const int i = alive.front().first;
    Popen& p = alive.front().second;
    const std::string tag = "launch " + std::to_string(i) + ": ";
    try {
        if (i % 4 == 0) {
            try {
                (void)p.wait();
                fail.add(tag + "the failure was not reported");
            } catch (const corvane::CalledProcessError&) {
            }
        } else if (i % 2 == 1) {
            const std::string msg = "line " + std::to_string(i) + "\n";
            if (support::text(p.communicate(msg).first) != msg)
                fail.add(tag + "echo differs");
        } else if (p.wait() != i % 100) {
            fail.add(tag + "wrong return code");
        }
    } catch (const std::exception& e) {
        fail.add(tag + "unexpected exception: " + e.what());
    }
    alive.pop_front();
}

void run_batch(int n, int in_flight, stress::Failures& fail) {
    std::deque<std::pair<int, Popen>> alive;
    for (int i = 0; i < n; ++i) {
        if (static_cast<int>(alive.size()) == in_flight)
            finish(alive, fail);
        alive.emplace_back(i, launch(i));
    }
    while (!alive.empty())
        finish(alive, fail);
}

} // namespace

class SpawnStress : public stress::StressTest {};

TEST_F(SpawnStress, ThousandOverlappedLaunchesLeaveNoDescriptorOrMapping) {
    const int in_flight = 50;
    stress::Failures fail;
    run_batch(2 * in_flight, in_flight, fail); // the stacks kept for reuse are mapped by now
    const std::vector<int> fds = support::open_fds();
    const size_t maps = mapping_count();
    const int n = stress::scaled(1000);
    run_batch(n, in_flight, fail);
    EXPECT_EQ(support::open_fds(), fds) << "a descriptor was left open";
#ifndef CORVANE_STRESS_ASAN
    // (AddressSanitizer's allocator maps memory as it goes; its builds have no overlapped
    // children's stacks either.)
    EXPECT_EQ(mapping_count(), maps) << "a child's stack was left mapped";
#else
    (void)maps;
#endif
    stress::total("launches", n + 2 * in_flight);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
}

TEST_F(SpawnStress, ThreadsLaunchingAtOnceKeepTheirErrno) {
    const int threads = 4;
    const int per_thread = stress::scaled(250);
    stress::Failures fail;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&fail, per_thread, t] {
            const int sentinel = 5000 + t;
            std::deque<Popen> alive;
            for (int i = 0; i < per_thread; ++i) {
                errno = sentinel;
                volatile int& seen = errno; // read anew each time: the children run meanwhile
                alive.push_back(i % 2 == 0 ? Popen({"corvane-no-such-program"}, overlap_exec{})
                                           : Popen({P.c_str(), "exit", "0"}, overlap_exec{}));
                for (int spin = 0; spin < 200; ++spin)
                    if (seen != sentinel) {
                        fail.add("thread " + std::to_string(t) + ": errno changed to " +
                                 std::to_string(seen));
                        break;
                    }
                if (alive.size() == 10) {
                    try {
                        (void)alive.front().wait();
                    } catch (const corvane::CalledProcessError&) {
                    }
                    alive.pop_front();
                }
            }
            for (Popen& p : alive) {
                try {
                    (void)p.wait();
                } catch (const corvane::CalledProcessError&) {
                }
            }
        });
    }
    for (std::thread& th : pool)
        th.join();
    stress::total("launches", threads * per_thread);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
}
