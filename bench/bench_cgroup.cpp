// The cost of placing a child in a cgroup, side by side with a plain launch in one run.
//
//   bench_cgroup [--brief] [--rounds N]
//
// Each method starts /bin/true and waits for it; the methods run in turns (one of each per round,
// in an order that changes), and each row gives the median (p50) and the 99th percentile over the
// rounds with their ratios to the plain launch:
//   plain              Popen on the shared-memory path
//   cgroup             into an existing cgroup v2 (clone3 CLONE_INTO_CGROUP)
//   cgroup, fork       the same through the fork path (a hook forces it), whose child writes
//                      cgroup.procs before the exec
//   plain, fork        the fork path without a cgroup, for reference
//   own cgroup         into a cgroup of its own, made before and removed after, included
// Then the time kill_tree(SIGKILL) and wait_tree take to end a tree of three sleeping processes
// (`sh -c 'sleep 1000 & setsid sleep 1000 & exec sleep 1000'`) in a cgroup of its own, from the
// kill to the cgroup's removal.
// Needs a cgroup2 hierarchy and the right to make a cgroup in the caller's own; without them it
// says so and ends with success. Nothing here asserts on a figure.
#include <corvane.hpp>

#include "harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace corvane;

using harness::now_us;
using harness::percentile;

struct Method {
    std::string name;
    std::function<void()> run;
    std::vector<double> samples;
};

// Every method once per round after `warmup` uncounted rounds, the order shuffled each round.
void run_rounds(std::vector<Method>& methods, int rounds, int warmup) {
    harness::Turns turns(methods.size());
    for (int r = 0; r < warmup + rounds; ++r) {
        for (size_t i : turns.next()) {
            const double t0 = now_us();
            methods[i].run();
            const double t = now_us() - t0;
            if (r >= warmup)
                methods[i].samples.push_back(t);
        }
    }
}

bool failed = false;

// How many processes a cgroup holds.
size_t members(const std::string& dir) {
    const int fd = ::open((dir + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    (void)::close(fd);
    return n > 0 ? static_cast<size_t>(std::count(buf, buf + n, '\n')) : 0;
}

// From kill_tree(SIGKILL) to the end of wait_tree, for a tree of three processes.
double kill_tree_us(const std::string& parent) {
    Popen p({"sh", "-c", "sleep 1000 & setsid sleep 1000 & exec sleep 1000"}, own_cgroup{parent});
    while (members(p.cgroup_path()) < 3)
        (void)::usleep(200);
    (void)::usleep(2000); // the sleeps have exec'd
    const double t0 = now_us();
    p.kill_tree(SIGKILL);
    (void)p.wait_tree();
    return now_us() - t0;
}

void expect_zero(int code, const char* what) {
    if (code != 0) {
        std::fprintf(stderr, "bench_cgroup: WRONG RESULT: %s returned %d\n", what, code);
        failed = true;
    }
}

} // namespace

int main(int argc, char** argv) {
    bool brief = false;
    int rounds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--brief") == 0)
            brief = true;
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
    }
    if (rounds <= 0)
        rounds = brief ? 20 : 2000;

    const std::string parent = detail::own_cgroup_directory();
    if (parent.empty()) {
        std::printf("bench_cgroup: no cgroup v2 hierarchy is mounted: nothing to measure\n");
        return 0;
    }
    const std::string dir = parent + "/corvane-bench-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) {
        std::printf("bench_cgroup: cannot make %s (%s): nothing to measure\n", dir.c_str(),
                    std::strerror(errno));
        return 0;
    }

    std::vector<Method> methods = {
        {"plain", [] { expect_zero(Popen({"/bin/true"}).wait(), "plain"); }, {}},
        {"cgroup", [&] { expect_zero(Popen({"/bin/true"}, cgroup{dir}).wait(), "cgroup"); }, {}},
        {"cgroup, fork",
         [&] {
             expect_zero(Popen({"/bin/true"}, cgroup{dir}, preexec_func([] {})).wait(),
                         "cgroup, fork");
         },
         {}},
        {"plain, fork",
         [] { expect_zero(Popen({"/bin/true"}, preexec_func([] {})).wait(), "plain, fork"); },
         {}},
        {"own cgroup",
         [&] { expect_zero(Popen({"/bin/true"}, own_cgroup{parent}).wait(), "own cgroup"); },
         {}},
    };
    try {
        run_rounds(methods, rounds, brief ? 2 : 50);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cgroup: WRONG RESULT: %s\n", e.what());
        failed = true;
    }
    (void)::rmdir(dir.c_str());

    const double base50 = percentile(methods[0].samples, 0.5);
    const double base99 = percentile(methods[0].samples, 0.99);
    std::printf("start and wait for /bin/true, %d rounds (us; ratio to plain)\n", rounds);
    std::printf("  %-14s %9s %7s %9s %7s\n", "method", "p50", "x", "p99", "x");
    for (const Method& m : methods) {
        const double p50 = percentile(m.samples, 0.5);
        const double p99 = percentile(m.samples, 0.99);
        std::printf("  %-14s %9.1f %7.3f %9.1f %7.3f%s\n", m.name.c_str(), p50, p50 / base50, p99,
                    p99 / base99, m.name == "cgroup" ? "   target <= 1.1x" : "");
    }
    const double fork50 = percentile(methods[2].samples, 0.5);
    std::printf("  cgroup against cgroup, fork at p50: %.3fx\n",
                percentile(methods[1].samples, 0.5) / fork50);

    std::vector<double> kills;
    const int kill_rounds = brief ? 3 : 50;
    try {
        for (int i = 0; i < kill_rounds; ++i)
            kills.push_back(kill_tree_us(parent));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cgroup: WRONG RESULT: %s\n", e.what());
        failed = true;
    }
    std::printf("kill_tree(SIGKILL) to the tree's end, 3 processes, %d rounds: p50 %.1f us, p99 "
                "%.1f us (target < 100 ms)\n",
                kill_rounds, percentile(kills, 0.5), percentile(kills, 0.99));
    return failed ? 1 : 0;
}
