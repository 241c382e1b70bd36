// The cost of a child's resource usage and of the scheduling attributes, side by side in one run.
//
//   bench_usage [--brief] [--rounds N]
//
// Groups:
//   u  start and wait for /bin/true: waitpid against wait4 with the usage (raw), and corvane's
//      wait with and without reading usage(); then the collecting call alone, timed on a child
//      that has already ended
//   v  start and wait for /bin/true with each scheduling attribute (niceness, CPU affinity, I/O
//      priority, no_new_privileges) and with all four, against a plain launch; the values are
//      the caller's own, so the child runs as it would have anyway and only the calls are timed
//
// Methods run in turns (one of each per round, in an order that changes) so that drift of the
// machine spreads evenly; each figure is the median over the rounds, and each ratio is to the
// method named in its row. Nothing here asserts on a figure; the program fails only when a result
// is wrong.
#include <corvane.hpp>

#include "harness.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

bool brief = false;
int rounds_override = 0;
bool failed = false;

void fail(const std::string& what) {
    std::fprintf(stderr, "bench_usage: WRONG RESULT: %s\n", what.c_str());
    failed = true;
}

using harness::median;
using harness::now_us;

struct Method {
    Method(std::string method_name, std::function<double()> one_run, int compared_with = -1,
           std::string target_text = "", double target_limit = 0)
        : name(std::move(method_name)), run(std::move(one_run)), ratio_to(compared_with),
          target(std::move(target_text)), limit(target_limit) {}
    std::string name;
    std::function<double()> run; // one run; its time in microseconds
    int ratio_to;                // the method this one is compared with; -1: none
    std::string target;          // e.g. "<= 1.02x"
    double limit;
    std::vector<double> samples;
};

void run_rounds(std::vector<Method>& methods, int rounds, int warmup) {
    harness::Turns turns(methods.size());
    for (int r = 0; r < warmup + rounds; ++r) {
        for (size_t i : turns.next()) {
            const double v = methods[i].run();
            if (r >= warmup)
                methods[i].samples.push_back(v);
        }
    }
}

// Each row: its number, its name, its median, and its ratio to the row it names.
void print_group(const char* title, const std::vector<Method>& methods) {
    std::printf("%s\n", title);
    for (size_t i = 0; i < methods.size(); ++i) {
        const Method& m = methods[i];
        const double value = median(m.samples);
        char ratio[32] = "";
        std::string verdict;
        if (m.ratio_to >= 0) {
            const double r = value / median(methods[static_cast<size_t>(m.ratio_to)].samples);
            std::snprintf(ratio, sizeof ratio, "%.3fx vs %d", r, m.ratio_to + 1);
            if (!m.target.empty())
                verdict = m.target + (r <= m.limit ? "  met" : "  MISSED");
        }
        std::printf("  %zu %-58s %10.2f us %14s  %s\n", i + 1, m.name.c_str(), value, ratio,
                    verdict.c_str());
    }
}

// One more ratio between two rows of a group.
void print_ratio(const std::vector<Method>& methods, size_t a, size_t b, const char* target,
                 double limit) {
    const double r = median(methods[a].samples) / median(methods[b].samples);
    std::printf("  %-60s %13s %7.3fx vs %zu  %s  %s\n", ("  row " + std::to_string(a + 1)).c_str(),
                "", r, b + 1, target, r <= limit ? "met" : "MISSED");
}

int rounds_for(int full, int short_run) {
    if (rounds_override > 0)
        return rounds_override;
    return brief ? short_run : full;
}

// ---- raw launches ----

char true_path[] = "/bin/true";
char* true_argv[] = {true_path, nullptr};

// The scheduling calls of group v, with the caller's own values; read-only once the rounds start.
struct Attributes {
    int nice_value = 0;
    cpu_set_t cpus;
    int ioprio = 0;
};
Attributes attrs;

// The child touches nothing but its arguments and attrs, both read-only after vfork.
__attribute__((noinline)) pid_t vfork_true(bool attributes) {
    const pid_t pid = vfork();
    if (pid == 0) {
        if (attributes &&
            (syscall(SYS_setpriority, PRIO_PROCESS, 0, attrs.nice_value) == -1 ||
             syscall(SYS_sched_setaffinity, 0, sizeof attrs.cpus, &attrs.cpus) == -1 ||
             syscall(SYS_ioprio_set, 1, 0, attrs.ioprio) == -1 ||
             syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == -1))
            _exit(126);
        execve(true_path, true_argv, environ);
        _exit(127);
    }
    return pid;
}

void check_status(int status, const char* who) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(std::string(who) + ": status " + std::to_string(status));
}

double raw_waitpid() {
    const double t0 = now_us();
    const pid_t pid = vfork_true(false);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    const double t = now_us() - t0;
    check_status(status, "raw waitpid");
    return t;
}

double raw_wait4() {
    const double t0 = now_us();
    const pid_t pid = vfork_true(false);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) == -1 && errno == EINTR) {
    }
    const double t = now_us() - t0;
    check_status(status, "raw wait4");
    if (ru.ru_maxrss <= 0)
        fail("raw wait4: no peak memory");
    return t;
}

// The collecting call alone, on a child that has already ended (waitid without collecting it
// first), so that the time is the call's and nothing of the child's.
double reap_only(bool with_usage) {
    const pid_t pid = vfork_true(false);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
    int status = 0;
    rusage ru{};
    const double t0 = now_us();
    const pid_t got =
        with_usage ? wait4(pid, &status, WNOHANG, &ru) : waitpid(pid, &status, WNOHANG);
    const double t = now_us() - t0;
    if (got != pid)
        fail("reap: the ended child was not collected");
    check_status(status, "reap");
    return t;
}

double raw_attributes() {
    const double t0 = now_us();
    const pid_t pid = vfork_true(true);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    const double t = now_us() - t0;
    check_status(status, "raw vfork with the four calls");
    return t;
}

// ---- corvane ----

template <typename... Opts>
double corvane_true(bool read_usage, Opts&&... opts) {
    const double t0 = now_us();
    corvane::Popen p({"/bin/true"}, std::forward<Opts>(opts)...);
    const int rc = p.wait();
    std::uint64_t rss = 0;
    if (read_usage)
        rss = p.usage().max_rss;
    const double t = now_us() - t0;
    if (rc != 0)
        fail("corvane /bin/true returned " + std::to_string(rc));
    if (read_usage && rss == 0)
        fail("corvane: no peak memory");
    return t;
}

std::vector<int> own_cpus() {
    std::vector<int> cpus;
    for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &attrs.cpus))
            cpus.push_back(static_cast<int>(cpu));
    return cpus;
}

void group_u() {
    std::fprintf(stderr, "bench_usage: u: collecting with the usage\n");
    std::vector<Method> methods = {
        {"raw vfork+execve+waitpid", raw_waitpid},
        {"raw vfork+execve+wait4(&rusage)", raw_wait4, 0, "<= 1.02x", 1.02},
        {"corvane Popen({\"/bin/true\"}).wait()", [] { return corvane_true(false); }},
        {"corvane Popen({\"/bin/true\"}).wait(), then usage()", [] { return corvane_true(true); },
         2, "<= 1.02x", 1.02},
    };
    run_rounds(methods, rounds_for(3000, 40), brief ? 3 : 100);
    print_group("u  start+wait /bin/true, with and without the resource usage", methods);
    std::vector<Method> reap = {
        {"waitpid(WNOHANG) on an ended child", [] { return reap_only(false); }},
        {"wait4(WNOHANG, &rusage) on an ended child", [] { return reap_only(true); }, 0},
    };
    run_rounds(reap, rounds_for(3000, 40), brief ? 3 : 100);
    print_group("u  the collecting call alone", reap);
}

void group_v() {
    std::fprintf(stderr, "bench_usage: v: scheduling attributes\n");
    errno = 0;
    attrs.nice_value = getpriority(PRIO_PROCESS, 0);
    if (errno != 0 || sched_getaffinity(0, sizeof attrs.cpus, &attrs.cpus) != 0) {
        fail("cannot read this process's niceness or CPU set");
        return;
    }
    // The caller's own class and level, or best effort 4 (what a process without one gets).
    const long own = syscall(SYS_ioprio_get, 1, 0);
    attrs.ioprio = own > 0 ? static_cast<int>(own) : (2 << 13 | 4);
    const int io_class = attrs.ioprio >> 13;
    const int io_level = attrs.ioprio & 7;
    using namespace corvane;
    std::vector<Method> methods = {
        {"corvane Popen({\"/bin/true\"}).wait()", [] { return corvane_true(false); }},
        {"corvane + niceness", [] { return corvane_true(false, niceness{attrs.nice_value}); }, 0},
        {"corvane + cpu_affinity (every CPU of the caller)",
         [] { return corvane_true(false, cpu_affinity{own_cpus()}); }, 0},
        {"corvane + io_priority",
         [io_class, io_level] {
             return corvane_true(false, io_priority{static_cast<IoClass>(io_class), io_level});
         },
         0},
        {"corvane + no_new_privileges", [] { return corvane_true(false, no_new_privileges{}); }, 0},
        {"corvane + all four",
         [io_class, io_level] {
             return corvane_true(false, niceness{attrs.nice_value}, cpu_affinity{own_cpus()},
                                 io_priority{static_cast<IoClass>(io_class), io_level},
                                 no_new_privileges{});
         },
         0, "<= 1.05x", 1.05},
        {"raw vfork+execve+waitpid", raw_waitpid},
        {"raw vfork+the four calls+execve+waitpid", raw_attributes, 6},
    };
    run_rounds(methods, rounds_for(1000, 40), brief ? 3 : 50);
    print_group("v  start+wait /bin/true, scheduling attributes (the caller's own values)",
                methods);
    print_ratio(methods, 5, 7, "<= 1.05x", 1.05);
}

void usage_text() {
    std::fprintf(stderr, "usage: bench_usage [--brief] [--rounds N]\n");
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--brief") {
            brief = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds_override = std::atoi(argv[++i]);
        } else {
            usage_text();
            return a == "--help" ? 0 : 2;
        }
    }
    group_u();
    group_v();
    if (failed) {
        std::fprintf(stderr, "bench_usage: some results were wrong\n");
        return 1;
    }
    return 0;
}
