// A 1 kHz interval timer whose handler is installed without SA_RESTART interrupts every blocking
// call the library makes: launches, wait, poll, the exchange of large data and check_output. No
// call may fail because of it, and no byte may be lost.
#include "stress.hpp"

#include <sys/time.h>

#include <random>

using namespace corvane;

namespace {

std::atomic<long> alarms{0};
std::atomic<long> child_signals{0};

void on_alarm(int) {
    alarms.fetch_add(1, std::memory_order_relaxed);
}

// Counts only: collecting the children is the library's business.
void on_child(int) {
    child_signals.fetch_add(1, std::memory_order_relaxed);
}

// Installs the handlers (no SA_RESTART) for the timer's signal and for SIGCHLD, which every
// child's end raises too, and starts the timer; stops and removes them at the end.
// The handler is replaced by SIG_IGN first so that a signal still pending is discarded rather
// than delivered to the default action.
class AlarmStorm {
public:
    AlarmStorm() {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        (void)sigaction(SIGALRM, &sa, &previous);
        sa.sa_handler = on_child;
        (void)sigaction(SIGCHLD, &sa, &previous_child);
        itimerval every_ms{{0, 1000}, {0, 1000}};
        (void)setitimer(ITIMER_REAL, &every_ms, nullptr);
    }
    AlarmStorm(const AlarmStorm&) = delete;
    AlarmStorm& operator=(const AlarmStorm&) = delete;
    ~AlarmStorm() {
        itimerval off{{0, 0}, {0, 0}};
        (void)setitimer(ITIMER_REAL, &off, nullptr);
        (void)signal(SIGALRM, SIG_IGN);
        (void)sigaction(SIGALRM, &previous, nullptr);
        (void)sigaction(SIGCHLD, &previous_child, nullptr);
    }

private:
    struct sigaction previous;
    struct sigaction previous_child;
};

// Sleeps ms milliseconds, also when the timer interrupts the sleep.
void sleep_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

} // namespace

class Signals : public stress::StressTest {};

TEST_F(Signals, InterruptedCallsNeitherFailNorLoseData) {
    const std::string probe = support::probe();
    const int rounds = stress::scaled(8);
    const size_t big =
        (32u << 20) + 4321; // not a multiple of any buffer size: a tail stays buffered
    std::mt19937 rng(7);
    std::printf("seed 7, %d rounds\n", rounds);
    const std::string big_input = stress::random_payload(rng, big);
    stress::Failures fail;
    const long alarms_before = alarms.load();
    const long children_before = child_signals.load();
    long launches = 0; // counted as each is begun: a launch that throws counts too
    {
        AlarmStorm storm;
        auto guarded = [&](const std::string& tag, const std::function<void()>& step) {
            try {
                step();
            } catch (const std::exception& e) {
                fail.add(tag + ": unexpected exception: " + e.what());
            }
        };

        // 32 MiB through echo, on an unbuffered and on a fully buffered input handle, with
        // standard error connected too (three streams: reader threads) and without.
        struct Bulk {
            int buffer;
            bool with_error;
        };
        for (Bulk b : {Bulk{0, true}, Bulk{0, false}, Bulk{65536, true}, Bulk{4096, false}}) {
            const std::string tag = "echo 32 MiB, bufsize " + std::to_string(b.buffer) +
                                    (b.with_error ? ", error pipe" : "");
            guarded(tag, [&] {
                ++launches;
                Popen p = b.with_error ? Popen({probe.c_str(), "echo"}, input{PIPE}, output{PIPE},
                                               error{PIPE}, bufsize{b.buffer})
                                       : Popen({probe.c_str(), "echo"}, input{PIPE}, output{PIPE},
                                               bufsize{b.buffer});
                auto res = p.communicate(big_input.data(), big_input.size());
                std::string got = support::text(res.first);
                if (got != big_input)
                    fail.add(tag + ": " + stress::first_difference(got, big_input));
                if (p.retcode() != 0)
                    fail.add(tag + ": return code " + std::to_string(p.retcode()));
            });
        }

        for (int r = 0; r < rounds; ++r) {
            const std::string round = "round " + std::to_string(r) + " ";

            guarded(round + "spew", [&] {
                size_t n = (4u << 20) + static_cast<size_t>(r) * 4099;
                ++launches;
                Popen p({probe.c_str(), "spew", std::to_string(n).c_str()}, output{PIPE},
                        error{PIPE});
                auto res = p.communicate();
                std::string out = support::text(res.first);
                std::string err = support::text(res.second);
                if (out != stress::spew_bytes(n, 'a'))
                    fail.add(round + "spew stdout " +
                             stress::first_difference(out, stress::spew_bytes(n, 'a')));
                if (err != stress::spew_bytes(n, 'A'))
                    fail.add(round + "spew stderr " +
                             stress::first_difference(err, stress::spew_bytes(n, 'A')));
            });

            guarded(round + "check_output", [&] {
                size_t n = (2u << 20) + static_cast<size_t>(r);
                ++launches;
                Buffer b = check_output({probe.c_str(), "spew", std::to_string(n).c_str()},
                                        error{"/dev/null"});
                if (support::text(b) != stress::spew_bytes(n, 'a'))
                    fail.add(
                        round + "check_output " +
                        stress::first_difference(support::text(b), stress::spew_bytes(n, 'a')));
            });

            guarded(round + "echo with hook", [&] {
                std::string data = stress::random_payload(rng, 1u << 20);
                ++launches;
                Popen p({probe.c_str(), "echo"}, input{PIPE}, output{PIPE}, preexec_func([] {}));
                auto res = p.communicate(data.data(), data.size());
                if (support::text(res.first) != data)
                    fail.add(round + "echo with hook " +
                             stress::first_difference(support::text(res.first), data));
            });

            guarded(round + "launches", [&] {
                for (int i = 0; i < 40; ++i) {
                    int code = (i * 7 + r) % 256;
                    ++launches;
                    Popen p = i % 2 == 0
                                  ? Popen({probe.c_str(), "exit", std::to_string(code).c_str()})
                                  : Popen({probe.c_str(), "exit", std::to_string(code).c_str()},
                                          preexec_func([] {}));
                    if (p.wait() != code)
                        fail.add(round + "launch " + std::to_string(i) + ": return code " +
                                 std::to_string(p.retcode()) + ", want " + std::to_string(code));
                }
            });

            guarded(round + "failed launches", [&] {
                const std::string want = stress::os_text("execve failed", ENOENT);
                for (int i = 0; i < 20; ++i) {
                    ++launches;
                    try {
                        if (i % 2 == 0)
                            Popen({"/nonexistent/corvane-missing"}, output{PIPE});
                        else
                            Popen({"/nonexistent/corvane-missing"}, preexec_func([] {}));
                        fail.add(round + "a missing program started");
                    } catch (const CalledProcessError& e) {
                        if (e.what() != want)
                            fail.add(round + "failed launch: '" + e.what() + "'");
                    }
                }
            });

            guarded(round + "child stops reading", [&] {
                // The write meets a closed pipe: no SIGPIPE death, no error, and the output the
                // child wrote first still arrives.
                ++launches;
                Popen p({probe.c_str(), "exit", "0"}, input{PIPE}, output{PIPE}, error{PIPE});
                auto res = p.communicate(big_input.data(), 4u << 20);
                if (res.first.length != 0 || res.second.length != 0 || p.retcode() != 0)
                    fail.add(round + "child stops reading: return code " +
                             std::to_string(p.retcode()));
            });

            guarded(round + "wait", [&] {
                ++launches;
                Popen p({probe.c_str(), "sleep", "30"});
                if (p.wait() != 0)
                    fail.add(round + "wait: return code " + std::to_string(p.retcode()));
            });

            guarded(round + "poll", [&] {
                ++launches;
                Popen p({"/bin/sh", "-c", "sleep 0.03; exit 7"});
                int polls = 0;
                while (p.poll() != 7 && polls < 20000) {
                    ++polls;
                    sleep_ms(1);
                }
                if (p.retcode() != 7)
                    fail.add(round + "poll: return code " + std::to_string(p.retcode()));
            });
        }
    }
    const long delivered = alarms.load() - alarms_before;
    const long chld = child_signals.load() - children_before;
    stress::total("sigalrm_delivered", delivered);
    stress::total("sigchld_delivered", chld);
    stress::total("launches", launches);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
    EXPECT_GT(delivered, 0);
}
