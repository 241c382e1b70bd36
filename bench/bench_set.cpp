// The process set against the raw system calls, side by side in one run.
//
//   bench_set [--brief] [--rounds N] [--count N] [--big-gib G] [--block K]
//             [--no-references|--no-python] [--only tnlmb]
//
// Groups:
//   t  throughput: N x /bin/true, 100 in flight, from spawn to collection, from a small caller
//      and from one that touched 2 GiB: raw fork+waitpid, raw clone(CLONE_VM|CLONE_VFORK|
//      CLONE_PIDFD)+epoll, raw posix_spawn+waitpid, corvane's ProcessSet (its members launched
//      without waiting for the exec, as by default, and as usual), and Python's asyncio and Node's
//      child_process.spawn as references when python3 and node are there (small caller only;
//      --no-references, or its older name --no-python, leaves both out)
//   n  no O(n) per event: 1,000 short launches per case, each collected before the next, with
//      1,000 sleeping children beside them and without; raw clone+pidfd+epoll and the set, and
//      raw clone with the caller's table copied or shared and cut down in the child
//      (CLONE_FILES, then close_range with CLOSE_RANGE_UNSHARE), holding 1,000 descriptors or
//      none. Each launch is timed on its own. The empty cases run in a copy of this process
//      made before any sleeper exists (each child copies its parent's descriptor table, so they
//      cannot run beside the sleepers), the two processes on one CPU taking turns in blocks of
//      K (20) launches, over several rounds (5); each figure is the median (and p90) over every
//      launch, and a control row runs the empty set in both processes
//   l  latency from SIGKILL to the collection, with 1,000 children alive: raw epoll on process
//      descriptors and the set's wait_next, p50 and p99
//   m  the set's heap memory per sleeping member
//   b  group t again after the caller has touched --big-gib GiB (every page)
//
// In group t methods run in turns, one of each per round; each figure is the median over the
// rounds. Nothing asserts on a figure; the program fails only when a result is wrong.
#include <corvane.hpp>

#include "harness.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE 2
#endif

namespace {

struct Settings {
    bool brief = false;
    int rounds = 0;
    int count = 0;
    double big_gib = 2;
    bool references = true; // Python's and Node's rows in group t
    int block = 20;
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

// usual: the members take the usual launch (overlap_exec{false}); else the set's default.
double corvane_set(int n, bool usual) {
    const double t0 = now_us();
    corvane::ProcessSet set;
    int started = 0, done = 0;
    while (done < n) {
        while (set.size() < static_cast<size_t>(in_flight) && started < n) {
            if (usual)
                set.add({"/bin/true"}, corvane::overlap_exec{false});
            else
                set.add({"/bin/true"});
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

// Node's child_process.spawn, 100 at once, each child's streams its own (inherited), as asyncio's
// are; its own figure, children per second. -1 without node.
double node_spawn(int n) {
    const char* script = R"(
const { spawn } = require('child_process');
const n = Number(process.argv[process.argv.length - 1]);
let started = 0, done = 0;
const t0 = process.hrtime.bigint();
function one() {
    ++started;
    const p = spawn('/bin/true', [], { stdio: 'inherit' });
    p.on('error', () => process.exit(1));
    p.on('exit', (code) => {
        if (code !== 0)
            process.exit(1);
        if (++done === n)
            console.log(n / (Number(process.hrtime.bigint() - t0) / 1e9));
        else if (started < n)
            one();
    });
}
for (let i = 0; i < Math.min(100, n); ++i)
    one();
)";
    try {
        corvane::Buffer out = corvane::check_output(
            {"node", "-e", script, std::to_string(n).c_str()}, corvane::error{corvane::DEVNULL});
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
        {"corvane ProcessSet, members with overlap_exec{false}",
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
    if (!big && settings.references) {
        const int ref_n = settings.brief ? 200 : std::min(n, 3000);
        const double py = python_asyncio(ref_n);
        if (py > 0)
            print_row("python3 asyncio create_subprocess_exec (reference)", fmt(Unit::rate, py),
                      fmt(Unit::ratio, py / best));
        const double js = node_spawn(ref_n);
        if (js > 0)
            print_row("node child_process.spawn (reference)", fmt(Unit::rate, js),
                      fmt(Unit::ratio, js / best));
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

void end_set(corvane::ProcessSet& set) {
    for (corvane::Popen& p : set)
        p.kill(SIGKILL);
    while (corvane::Popen* p = set.wait_next())
        set.erase(*p);
}

// The child shares the caller's descriptor table and first makes a copy of its low part alone,
// so that the caller's many descriptors are never copied.
int unshare_true_entry(void*) {
    (void)syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE);
    execve(true_path, true_argv, environ);
    _exit(127);
}

pid_t clone_unshare_true(int& pidfd) {
    pidfd = -1;
    return clone(unshare_true_entry, child_stack_top(),
                 CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, nullptr, &pidfd);
}

using Launch = pid_t (*)(int&);

// One launch of /bin/true, collected through the epoll (which may watch other children) before
// it returns: its time in microseconds.
double raw_once(int ep, Launch launch) {
    const double t0 = now_us();
    int pidfd;
    const pid_t pid = launch(pidfd);
    if (pid <= 0 || pidfd < 0) {
        fail("clone");
        return 0;
    }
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
    return now_us() - t0;
}

double set_once(corvane::ProcessSet& set) {
    const double t0 = now_us();
    corvane::Popen& p = set.add({"/bin/true"});
    corvane::Popen* done = set.wait_next();
    if (done != &p || p.retcode() != 0)
        fail("set: the short member");
    set.erase(p);
    return now_us() - t0;
}

// Moves all `size` bytes through `io` (read or write), as the pipe takes them.
template <typename Io, typename Byte>
bool move_all(Io io, int fd, Byte* p, size_t size) {
    while (size > 0) {
        const ssize_t k = io(fd, p, size);
        if (k <= 0) {
            if (k == -1 && errno == EINTR)
                continue;
            return false;
        }
        p += k;
        size -= static_cast<size_t>(k);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    return move_all(::read, fd, static_cast<char*>(data), size);
}

bool write_all(int fd, const void* data, size_t size) {
    return move_all(::write, fd, static_cast<const char*>(data), size);
}

// A copy of this process made before any sleeper exists, which runs blocks of launches of the
// empty case when asked. What group n measures belongs to the process (each child copies its
// descriptor table), so the empty case cannot run in the process that holds the sleepers; with
// two processes taking turns in short blocks, a drift of the machine between blocks seconds
// apart no longer lands on one case alone.
class Twin {
public:
    struct Request {
        char what; // 'r' raw clone, 's' the set, 'q' the end
        int count;
    };

    Twin() {
        int ask[2], answer[2];
        if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) {
            fail("pipe2 for the twin");
            std::exit(1);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == -1) {
            fail("fork of the twin");
            std::exit(1);
        }
        if (pid_ == 0) {
            close(ask[1]);
            close(answer[0]);
            serve(ask[0], answer[1]);
        }
        close(ask[0]);
        close(answer[1]);
        ask_ = ask[1];
        answer_ = answer[0];
    }
    Twin(const Twin&) = delete;
    Twin& operator=(const Twin&) = delete;
    ~Twin() {
        const Request quit{'q', 0};
        (void)write_all(ask_, &quit, sizeof quit);
        close(ask_);
        close(answer_);
        const int st = reap(pid_);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            fail("the twin ended with status " + std::to_string(st));
    }

    // `count` launches of the case in the twin; their times are added to `out`.
    void run(char what, int count, std::vector<double>& out) {
        const Request rq{what, count};
        std::vector<double> t(static_cast<size_t>(count));
        if (!write_all(ask_, &rq, sizeof rq) ||
            !read_all(answer_, t.data(), t.size() * sizeof(double))) {
            fail("the twin stopped answering");
            std::exit(1);
        }
        out.insert(out.end(), t.begin(), t.end());
    }

private:
    [[noreturn]] static void serve(int ask, int answer) {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        corvane::ProcessSet empty;
        Request rq{};
        while (read_all(ask, &rq, sizeof rq) && rq.what != 'q') {
            std::vector<double> t(static_cast<size_t>(rq.count));
            for (double& v : t)
                v = rq.what == 'r' ? raw_once(ep, clone_true) : set_once(empty);
            if (!write_all(answer, t.data(), t.size() * sizeof(double)))
                break;
        }
        _exit(failed || rq.what != 'q' ? 1 : 0);
    }

    pid_t pid_ = -1;
    int ask_ = -1;
    int answer_ = -1;
};

// Blocks of `block` launches, the twin's and this process's in turns (the first of each pair
// changing each time), until each has made `count`.
template <typename Here>
void alternate(Twin& twin, char what, int count, int block, std::vector<double>& there,
               std::vector<double>& here_times, Here here) {
    for (int done = 0, b = 0; done < count; done += block, ++b) {
        const int k = std::min(block, count - done);
        if (b % 2 == 0)
            twin.run(what, k, there);
        for (int i = 0; i < k; ++i)
            here_times.push_back(here());
        if (b % 2 == 1)
            twin.run(what, k, there);
    }
}

// Duplicates of one process descriptor, made and closed around a launch outside its time: the
// table each child copies grows by `count` entries, as it does with as many sleepers.
struct Held {
    int source = -1;
    std::vector<int> fds;
    explicit Held(int count) : source(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0))) {
        if (source < 0)
            fail("pidfd_open of this process");
        fds.resize(static_cast<size_t>(count), -1);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { close(source); }
    void take() {
        for (int& fd : fds)
            fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
    }
    void give_back() {
        for (int& fd : fds) {
            close(fd);
            fd = -1;
        }
    }
};

struct Samples {
    std::vector<double> raw0, raw1;     // raw, nothing alive (twin) / sleepers in the epoll
    std::vector<double> copy0, copy1;   // table copied: nothing held / descriptors held
    std::vector<double> share0, share1; // CLONE_FILES + close_range: the same two
    std::vector<double> set0, set1;     // the set: empty (twin) / sleeping members
    std::vector<double> control_here, control_twin; // the empty set in both processes
};

// The held descriptors against none, for the copied table and the shared one, in turns one
// launch at a time (the order changing each time); no sleeper is alive. Every case makes the
// duplicates before its launch, and those without them close them again at once, so that each
// launch starts after the same calls.
void held_round(Samples& s, int count, Held& held) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    harness::Turns turns(4);
    for (int i = 0; i < count; ++i)
        for (size_t c : turns.next()) {
            const bool hold = c % 2 == 1;
            const Launch launch = c < 2 ? clone_true : clone_unshare_true;
            held.take();
            if (!hold)
                held.give_back();
            const double t = raw_once(ep, launch);
            if (hold)
                held.give_back();
            std::vector<double>* out[] = {&s.copy0, &s.copy1, &s.share0, &s.share1};
            out[c]->push_back(t);
        }
    close(ep);
}

// An epoll watching the sleepers' process descriptors, as a raw event loop would.
int epoll_of(const std::vector<int>& fds) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        (void)epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    return ep;
}

void raw_round(Samples& s, Twin& twin, int count, int block, int held) {
    std::vector<int> fds;
    std::vector<pid_t> pids = raw_sleepers(held, fds);
    const int ep = epoll_of(fds);
    alternate(twin, 'r', count, block, s.raw0, s.raw1, [ep] { return raw_once(ep, clone_true); });
    close(ep);
    end_raw_sleepers(pids, fds);
}

void set_round(Samples& s, Twin& twin, int count, int block, int held) {
    {
        corvane::ProcessSet empty;
        alternate(twin, 's', count, block, s.control_twin, s.control_here,
                  [&empty] { return set_once(empty); });
    }
    corvane::ProcessSet full;
    for (int i = 0; i < held; ++i)
        full.add({"/bin/sleep", "100000"});
    alternate(twin, 's', count, block, s.set0, s.set1, [&full] { return set_once(full); });
    end_set(full);
}

// Keeps this process (and the twin and children it makes) on one CPU, the current one, while it
// lives: each launch waits for its child anyway, and two CPUs of a shared machine can differ in
// speed for seconds at a time, which would land on one case.
class OneCpu {
public:
    OneCpu() {
        CPU_ZERO(&allowed_);
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0)
            return;
        const int here = sched_getcpu();
        size_t cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed_))
            ++cpu;
        if (here >= 0 && CPU_ISSET(static_cast<size_t>(here), &allowed_))
            cpu = static_cast<size_t>(here);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    ~OneCpu() {
        if (pinned_)
            (void)sched_setaffinity(0, sizeof allowed_, &allowed_);
    }

private:
    cpu_set_t allowed_;
    bool pinned_ = false;
};

// Each case is a process's own: the empty cases run in the twin, which holds no sleeper, and
// the full cases here beside this round's sleepers, built before and ended after; each case
// holds only its own descriptors. Figures are medians over every launch of every round.
void no_linear_cost() {
    const int n = settings.brief ? 60 : 1000;
    const int held = settings.brief ? 200 : sleepers;
    const int rounds = settings.rounds > 0 ? settings.rounds : settings.brief ? 1 : 5;
    const int block = settings.block;
    const int per_round = (n + rounds - 1) / rounds;
    Samples s;
    {
        const OneCpu pinned;
        Twin twin;
        Held dups(held);
        for (int r = 0; r < rounds; ++r) {
            held_round(s, per_round, dups);
            raw_round(s, twin, per_round, block, held);
            set_round(s, twin, per_round, block, held);
        }
    }
    std::printf("n  %d launches of /bin/true per case, each collected before the next, beside %d "
                "sleeping children or none\n"
                "   (%d rounds, on one CPU; the empty and full cases in turns, in blocks of %d; "
                "median and p90 of each launch's time)\n",
                per_round * rounds, held, rounds, block);
    const std::string h = std::to_string(held);
    // A row: its median, its ratio to `base` and the ratio of the 90th percentiles in the note.
    auto row = [](const std::string& name, const std::vector<double>& v,
                  const std::vector<double>* base, const std::string& against) {
        const double m = median(v), p = percentile(v, 0.9);
        if (base == nullptr)
            print_row(name, fmt(Unit::us, m), "", "p90 " + fmt(Unit::us, p));
        else
            print_row(name, fmt(Unit::us, m), fmt(Unit::ratio, m / median(*base)),
                      against + "; p90 " + fmt(Unit::ratio, p / percentile(*base, 0.9)));
    };
    row("raw clone+pidfd+epoll, nothing else alive", s.raw0, nullptr, "");
    row("raw clone+pidfd+epoll, " + h + " sleeping in the epoll", s.raw1, &s.raw0,
        "vs nothing alive");
    row("raw clone(VM|VFORK), table copied, nothing held", s.copy0, nullptr, "");
    row("raw clone(VM|VFORK), table copied, " + h + " descriptors held", s.copy1, &s.copy0,
        "vs nothing held");
    row("raw clone(VM|VFORK|FILES)+close_range(UNSHARE), nothing held", s.share0, &s.copy0,
        "vs table copied");
    row("raw clone(VM|VFORK|FILES)+close_range(UNSHARE), " + h + " held", s.share1, &s.share0,
        "vs nothing held");
    row("corvane ProcessSet, empty", s.set0, &s.raw0, "vs raw, nothing alive");
    row("corvane ProcessSet, " + h + " sleeping members", s.set1, &s.set0,
        "vs empty set; target <= 1.1x");
    row("corvane ProcessSet, empty, here against the twin (control)", s.control_here,
        &s.control_twin, "same case, two processes");
}

// ---- l: latency ----

void latency() {
    const int samples = settings.brief ? 20 : 300;
    const int held = settings.brief ? 200 : sleepers;
    std::vector<double> raw, set_lat;
    {
        std::vector<int> fds;
        std::vector<pid_t> pids = raw_sleepers(held, fds);
        const int ep = epoll_of(fds);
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
        else if (a == "--no-references" || a == "--no-python")
            settings.references = false;
        else if (a == "--block" && i + 1 < argc)
            settings.block = std::max(1, std::atoi(argv[++i]));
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
                                 "[--big-gib G] [--block K] [--no-references|--no-python] "
                                 "[--only tnlmb]\n");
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
