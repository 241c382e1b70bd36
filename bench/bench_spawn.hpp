// What the two units of the launch-throughput benchmark share: the loop that keeps children in
// flight, and the loop over corvane handles. bench_spawn_fork.cpp is built with the fork launch
// path (CORVANE_NO_VFORK), bench_spawn.cpp with the default one; the library's inline namespace
// keeps the two builds apart.
#ifndef CORVANE_BENCH_SPAWN_HPP
#define CORVANE_BENCH_SPAWN_HPP

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>

namespace bench_spawn {

void fail(const std::string& what);

// Runs n launches with at most k alive; launch() starts one, collect() ends one. Returns
// children per second.
double run_loop(int n, int k, const std::function<void()>& launch,
                const std::function<void()>& collect);

// Handles in flight, found by pid when waitid names one that ended (without collecting it).
template <typename Handle, typename Make>
double handle_loop(int n, int k, const Make& make) {
    std::unordered_map<pid_t, Handle> alive;
    return run_loop(
        n, k,
        [&] {
            Handle h = make();
            pid_t pid = static_cast<pid_t>(h.pid());
            alive.emplace(pid, std::move(h));
        },
        [&] {
            siginfo_t info{};
            while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
            }
            auto it = alive.find(info.si_pid);
            if (it == alive.end()) {
                fail("waitid named a child that is not in flight");
                std::exit(1);
            }
            if (it->second.wait() != 0)
                fail("corvane /bin/true did not return 0");
            alive.erase(it);
        });
}

// The rows of the fork launch path.
double corvane_fork(int n, int k);
double corvane_fork_overlap(int n, int k);

} // namespace bench_spawn

#endif // CORVANE_BENCH_SPAWN_HPP
