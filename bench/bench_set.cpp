// The process set against the raw system calls, side by side in one run.
//
//   bench_set [--brief] [--rounds N] [--count N] [--big-gib G] [--no-python] [--only tnlmb]
//
// Groups:
//   t  throughput: N x /bin/true, 100 in flight, from spawn to collection, from a small caller
//      and from one that touched 2 GiB: raw fork+waitpid, raw clone(CLONE_VM|CLONE_VFORK|
//      CLONE_PIDFD)+epoll, raw posix_spawn+waitpid, corvane's ProcessSet (its members launched
//      as usual, and with overlap_exec), and Python's asyncio
//      as a reference when python3 is there (small caller only)
//   n  no O(n) per event: 1,000 short launches, each collected before the next, with 1,000
//      sleeping children beside them and without; raw clone+pidfd+epoll and the set
//   l  latency from SIGKILL to the collection, with 1,000 children alive: raw epoll on process
//      descriptors and the set's wait_next, p50 and p99
//   m  the set's heap memory per sleeping member
//   b  group t again after the caller has touched --big-gib GiB (every page)
//
// Methods run in turns, one of each per round; each figure is the median over the rounds.
// Nothing asserts on a figure; the program fails only when a result is wrong.
#include <corvane.hpp>

#include "harness.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Settings {
    bool brief = false;
    int rounds = 0;
    int count = 0;
    double big_gib = 2;
    bool python = true;
    std::string only = "tnlmb";
};

Settings settings;
bool failed = false;

void fail(const std::string& what) {
    std::fprintf(stderr, "bench_set: WRONG RESULT: %s\n", what.c_str());
    failed = true;
}

using harness::fmt;
using harness::median;
using harness::now_us;
using harness::percentile;
using harness::print_row;
using harness::Unit;

void progress(const std::string& text) {
    std::fprintf(stderr, "bench_set: %s\n", text.c_str());
}

struct Method {
    std::string name;
    std::function<double()> run; // one run: its figure
    std::vector<double> samples;
};

void run_rounds(std::vector<Method>& methods, int rounds) {
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < methods.size(); ++k) {
            Method& m = methods[(k + static_cast<size_t>(r)) % methods.size()];
            m.samples.push_back(m.run());
        }
}

// ---- raw launches ----

char true_path[] = "/bin/true";
char* true_argv[] = {true_path, nullptr};

int true_entry(void*) {
    execve(true_path, true_argv, environ);
    _exit(127);
}

char* child_stack_top() {
    static char* top = nullptr;
    if (top == nullptr) {
        const size_t size = 64 * 1024;
        void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mem == MAP_FAILED)
            std::abort();
        top = static_cast<char*>(mem) + size;
    }
    return top;
}

// A child of this memory, held until its exec, with its process descriptor.
pid_t clone_true(int& pidfd) {
    pidfd = -1;
    return clone(true_entry, child_stack_top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                 nullptr, &pidfd);
}

int reap(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) == -1 && errno == EINTR) {
    }
    return st;
}

void check_status(int st, const char* who) {
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        fail(std::string(who) + ": /bin/true did not exit 0");
}

// ---- t: throughput ----

const int in_flight = 100;

template <typename Start>
double raw_waitpid_any(int n, Start start, const char* who) {
    const double t0 = now_us();
    int started = 0, done = 0, running = 0;
    while (done < n) {
        while (running < in_flight && started < n) {
            if (start() <= 0) {
                fail(std::string(who) + ": launch");
                return 0;
            }
            ++started;
            ++running;
        }
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid == -1) {
            if (errno == EINTR)
                continue;
            fail(std::string(who) + ": waitpid");
            return 0;
        }
        check_status(st, who);
        ++done;
        --running;
    }
    return static_cast<double>(n) / ((now_us() - t0) / 1e6);
}

double raw_fork(int n) {
    return raw_waitpid_any(
        n,
        [] {
            pid_t pid = fork();
            if (pid == 0) {
                execve(true_path, true_argv, environ);
                _exit(127);
            }
            return pid;
        },
        "fork");
}

double raw_spawn(int n) {
    return raw_waitpid_any(
        n,
        [] {
            pid_t pid = -1;
            return posix_spawn(&pid, true_path, nullptr, nullptr, true_argv, environ) == 0 ? pid
                                                                                           : -1;
        },
        "posix_spawn");
}

double raw_clone_epoll(int n) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const double t0 = now_us();
    int started = 0, done = 0, running = 0;
    while (done < n) {
        while (running < in_flight && started < n) {
            int pidfd;
            pid_t pid = clone_true(pidfd);
            if (pid <= 0 || pidfd < 0) {
                fail("clone");
                close(ep);
                return 0;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<uint64_t>(pid) << 32 | static_cast<uint32_t>(pidfd);
            (void)epoll_ctl(ep, EPOLL_CTL_ADD, pidfd, &ev);
            ++started;
            ++running;
        }
        epoll_event evs[64];
        const int k = epoll_wait(ep, evs, 64, -1);
        for (int i = 0; i < k; ++i) {
            const int fd = static_cast<int>(evs[i].data.u64 & 0xffffffffu);
            const pid_t pid = static_cast<pid_t>(evs[i].data.u64 >> 32);
            (void)epoll_ctl(ep, EPOLL_CTL_DEL, fd, &evs[i]);
            close(fd);
            check_status(reap(pid), "clone");
            ++done;
            --running;
        }
    }
    close(ep);
    return static_cast<double>(n) / ((now_us() - t0) / 1e6);
}

double corvane_set(int n, bool overlap) {
    const double t0 = now_us();
    corvane::ProcessSet set;
    int started = 0, done = 0;
    while (done < n) {
        while (set.size() < static_cast<size_t>(in_flight) && started < n) {
            set.add({"/bin/true"}, corvane::overlap_exec{overlap});
            ++started;
        }
        corvane::Popen* p = set.wait_next();
        if (p == nullptr || p->retcode() != 0) {
            fail("set: /bin/true did not exit 0");
            return 0;
        }
        set.erase(*p);
        ++done;
    }
    return static_cast<double>(n) / ((now_us() - t0) / 1e6);
}

// asyncio's subprocesses, 100 at once; its own figure, children per second. -1 without python3.
double python_asyncio(int n) {
    const char* script = R"(
import asyncio, sys, time
n = int(sys.argv[1])
async def main():
    sem = asyncio.Semaphore(100)
    async def one():
        async with sem:
            p = await asyncio.create_subprocess_exec('/bin/true')
            await p.wait()
    t0 = time.perf_counter()
    await asyncio.gather(*(one() for _ in range(n)))
    print(n / (time.perf_counter() - t0))
asyncio.run(main())
)";
    try {
        corvane::Buffer out = corvane::check_output(
            {"python3", "-c", script, std::to_string(n).c_str()}, corvane::error{corvane::DEVNULL});
        return std::atof(out.str().c_str());
    } catch (const std::exception&) {
        return -1;
    }
}

void touch_memory(std::vector<char*>& held, double gib) {
    const size_t bytes = static_cast<size_t>(gib * static_cast<double>(1ULL << 30));
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        fail("mmap of the big caller's memory");
        return;
    }
    char* p = static_cast<char*>(mem);
    const long page = sysconf(_SC_PAGESIZE);
    for (size_t off = 0; off < bytes; off += static_cast<size_t>(page))
        p[off] = static_cast<char>(off >> 12);
    held.push_back(p);
}

void throughput(bool big, double gib) {
    const int n = settings.count > 0 ? settings.count : settings.brief ? 500 : 10000;
    const int rounds = settings.rounds > 0 ? settings.rounds : settings.brief ? 1 : 3;
    // fork copies the page tables of a big caller: fewer children keep the row within minutes.
    const int fork_n = big ? std::max(20, n / 50) : n;
    std::vector<Method> methods = {
        {"raw fork+execve, waitpid(-1)", [fork_n] { return raw_fork(fork_n); }, {}},
        {"raw clone(VM|VFORK|PIDFD)+execve, epoll on pidfds",
         [n] { return raw_clone_epoll(n); },
         {}},
        {"raw posix_spawn, waitpid(-1)", [n] { return raw_spawn(n); }, {}},
        {"corvane ProcessSet add/wait_next/erase", [n] { return corvane_set(n, false); }, {}},
        {"corvane ProcessSet, members with overlap_exec{true}",
         [n] { return corvane_set(n, true); },
         {}},
    };
    run_rounds(methods, rounds);
    std::printf("t  throughput, %d x /bin/true, %d in flight, %s\n", n, in_flight,
                big ? ("caller touched " + fmt(Unit::plain, gib) + " GiB").c_str()
                    : "small caller");
    const size_t raw_rows = 3;
    double best = 0;
    for (size_t i = 0; i < raw_rows; ++i)
        best = std::max(best, median(methods[i].samples));
    for (size_t i = 0; i < methods.size(); ++i) {
        const double v = median(methods[i].samples);
        const bool set_row = i >= raw_rows;
        print_row(methods[i].name +
                      (i == 0 && fork_n != n ? " (" + std::to_string(fork_n) + " children)" : ""),
                  fmt(Unit::rate, v), fmt(Unit::ratio, v / best),
                  set_row ? "set / best raw; target >= 0.95x" : "");
    }
    if (!big && settings.python) {
        const double py = python_asyncio(settings.brief ? 200 : std::min(n, 3000));
        if (py > 0)
            print_row("python3 asyncio create_subprocess_exec (reference)", fmt(Unit::rate, py),
                      fmt(Unit::ratio, py / best));
    }
}

// ---- n: no O(n) per event ----

const int sleepers = 1000;

std::vector<pid_t> raw_sleepers(int k, std::vector<int>& fds) {
    std::vector<pid_t> pids;
    for (int i = 0; i < k; ++i) {
        pid_t pid = -1;
        char sleep_path[] = "/bin/sleep";
        char arg[] = "100000";
        char* argv[] = {sleep_path, arg, nullptr};
        if (posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0)
            break;
        pids.push_back(pid);
        fds.push_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    }
    return pids;
}

void end_raw_sleepers(std::vector<pid_t>& pids, std::vector<int>& fds) {
    for (pid_t p : pids)
        kill(p, SIGKILL);
    for (pid_t p : pids)
        (void)reap(p);
    for (int fd : fds)
        close(fd);
    pids.clear();
    fds.clear();
}

// Launches one child at a time and collects it through the epoll, which also watches `held`.
double raw_one_by_one(int n, int ep) {
    const double t0 = now_us();
    for (int i = 0; i < n; ++i) {
        int pidfd;
        pid_t pid = clone_true(pidfd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 1;
        (void)epoll_ctl(ep, EPOLL_CTL_ADD, pidfd, &ev);
        epoll_event got[8];
        while (epoll_wait(ep, got, 8, -1) < 1) {
        }
        (void)epoll_ctl(ep, EPOLL_CTL_DEL, pidfd, &ev);
        close(pidfd);
        check_status(reap(pid), "clone");
    }
    return (now_us() - t0) / n;
}

double set_one_by_one(int n, corvane::ProcessSet& set) {
    const double t0 = now_us();
    for (int i = 0; i < n; ++i) {
        corvane::Popen& p = set.add({"/bin/true"});
        corvane::Popen* done = set.wait_next();
        if (done != &p || p.retcode() != 0)
            fail("set: the short member");
        set.erase(p);
    }
    return (now_us() - t0) / n;
}

void end_set(corvane::ProcessSet& set) {
    for (corvane::Popen& p : set)
        p.kill(SIGKILL);
    while (corvane::Popen* p = set.wait_next())
        set.erase(*p);
}

// Each round measures the empty cases with no sleeping child at all, then the raw launches
// beside raw sleepers (their process descriptors in the epoll), then the set's launches beside
// sleeping members: each case holds only its own descriptors, whose table every launch copies.
void no_linear_cost() {
    const int n = settings.brief ? 100 : 1000;
    const int held = settings.brief ? 200 : sleepers;
    const int rounds = settings.rounds > 0 ? settings.rounds : settings.brief ? 1 : 3;
    std::vector<double> raw0, raw1, set0, set1;
    for (int r = 0; r < rounds; ++r) {
        {
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            raw0.push_back(raw_one_by_one(n, ep));
            close(ep);
            corvane::ProcessSet empty;
            set0.push_back(set_one_by_one(n, empty));
        }
        {
            std::vector<int> fds;
            std::vector<pid_t> pids = raw_sleepers(held, fds);
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            for (int fd : fds) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = 0;
                (void)epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            }
            raw1.push_back(raw_one_by_one(n, ep));
            close(ep);
            end_raw_sleepers(pids, fds);
        }
        {
            corvane::ProcessSet full;
            for (int i = 0; i < held; ++i)
                full.add({"/bin/sleep", "100000"});
            set1.push_back(set_one_by_one(n, full));
            end_set(full);
        }
    }
    std::printf("n  %d launches of /bin/true, each collected before the next, beside %d sleeping "
                "children or none\n",
                n, held);
    const double r0 = median(raw0), r1 = median(raw1), s0 = median(set0), s1 = median(set1);
    print_row("raw clone+pidfd+epoll, nothing else alive", fmt(Unit::us, r0), "");
    print_row("raw clone+pidfd+epoll, " + std::to_string(held) + " sleeping in the epoll",
              fmt(Unit::us, r1), fmt(Unit::ratio, r1 / r0), "vs nothing alive");
    print_row("corvane ProcessSet, empty", fmt(Unit::us, s0), fmt(Unit::ratio, s0 / r0),
              "vs raw, nothing alive");
    print_row("corvane ProcessSet, " + std::to_string(held) + " sleeping members",
              fmt(Unit::us, s1), fmt(Unit::ratio, s1 / s0), "vs empty set; target <= 1.1x");
}

// ---- l: latency ----

void latency() {
    const int samples = settings.brief ? 20 : 300;
    const int held = settings.brief ? 200 : sleepers;
    std::vector<double> raw, set_lat;
    {
        std::vector<int> fds;
        std::vector<pid_t> pids = raw_sleepers(held, fds);
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        for (int fd : fds) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = 0;
            (void)epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        corvane::ProcessSet set;
        for (int i = 0; i < held; ++i)
            set.add({"/bin/sleep", "100000"});
        for (int s = 0; s < samples; ++s) {
            // raw: one more sleeper, killed, and seen through the epoll.
            std::vector<int> one_fd;
            std::vector<pid_t> one = raw_sleepers(1, one_fd);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = 1;
            (void)epoll_ctl(ep, EPOLL_CTL_ADD, one_fd[0], &ev);
            usleep(2000);
            double t0 = now_us();
            kill(one[0], SIGKILL);
            epoll_event got[8];
            while (epoll_wait(ep, got, 8, -1) < 1) {
            }
            (void)reap(one[0]);
            raw.push_back(now_us() - t0);
            (void)epoll_ctl(ep, EPOLL_CTL_DEL, one_fd[0], &ev);
            close(one_fd[0]);
            // the set: one more member, killed, and returned by wait_next.
            corvane::Popen& p = set.add({"/bin/sleep", "100000"});
            usleep(2000);
            t0 = now_us();
            p.kill(SIGKILL);
            corvane::Popen* done = set.wait_next();
            set_lat.push_back(now_us() - t0);
            if (done != &p)
                fail("set: latency member");
            set.erase(p);
        }
        end_set(set);
        close(ep);
        end_raw_sleepers(pids, fds);
    }
    std::printf("l  SIGKILL to collection, %d children alive, %d samples\n", held, samples);
    const double r50 = percentile(raw, 0.5), r99 = percentile(raw, 0.99);
    const double s50 = percentile(set_lat, 0.5), s99 = percentile(set_lat, 0.99);
    print_row("raw epoll on pidfds + waitpid, p50", fmt(Unit::us, r50), "");
    print_row("raw epoll on pidfds + waitpid, p99", fmt(Unit::us, r99), "");
    print_row("corvane ProcessSet::wait_next, p50", fmt(Unit::us, s50), fmt(Unit::ratio, s50 / r50),
              "target <= 1.1x");
    print_row("corvane ProcessSet::wait_next, p99", fmt(Unit::us, s99), fmt(Unit::ratio, s99 / r99),
              "target <= 1.1x");
}

// ---- m: memory ----

void memory() {
    const int n = settings.brief ? 100 : 1000;
    corvane::ProcessSet set;
    set.add({"/bin/sleep", "100000"}); // the first member makes the set's own buffers
    const size_t before = mallinfo2().uordblks;
    for (int i = 1; i < n; ++i)
        set.add({"/bin/sleep", "100000"});
    const size_t after = mallinfo2().uordblks;
    std::printf("m  heap per sleeping member (no pipes), %d members\n", n);
    print_row("corvane ProcessSet", fmt(Unit::bytes, static_cast<double>(after - before) / (n - 1)),
              "", "plus one process descriptor in the kernel");
    end_set(set);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--brief")
            settings.brief = true;
        else if (a == "--no-python")
            settings.python = false;
        else if (a == "--rounds" && i + 1 < argc)
            settings.rounds = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            settings.only = argv[++i];
        else if (a == "--count" && i + 1 < argc)
            settings.count = std::atoi(argv[++i]);
        else if (a == "--big-gib" && i + 1 < argc)
            settings.big_gib = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_set [--brief] [--rounds N] [--count N] "
                                 "[--big-gib G] [--no-python] [--only tnlmb]\n");
            return 2;
        }
    }
    const double gib = settings.brief ? 0.25 : settings.big_gib;
    auto wanted = [](char g) { return settings.only.find(g) != std::string::npos; };
    if (wanted('t')) {
        progress("t: throughput, small caller");
        throughput(false, gib);
    }
    if (wanted('n')) {
        progress("n: launches beside sleeping children");
        no_linear_cost();
    }
    if (wanted('l')) {
        progress("l: latency");
        latency();
    }
    if (wanted('m')) {
        progress("m: memory");
        memory();
    }
    if (wanted('b')) {
        progress("t: throughput, big caller");
        std::vector<char*> held;
        touch_memory(held, gib);
        throughput(true, gib);
    }
    return failed ? 1 : 0;
}
