// Launch throughput: many short children in flight at once, corvane against the raw calls, side
// by side in one run.
//
//   bench_spawn [--brief] [--children N] [--in-flight K] [--rounds R] [--big-gib G] [--fds F]
//               [--only sdb]
//
// Each row starts N x /bin/true with at most K alive, each collected as it ends, and gives children
// per second from the first start to the last collection (the median over R rounds, methods in
// turns). Rows that fork a big caller start fewer children, as the table says. Cases: a small
// caller, a caller that has touched G GiB (every page), and a caller holding F extra descriptors,
// which every child that copies the descriptor table pays for (a child that shares the table and
// copies only its low part, CLONE_FILES with close_range CLOSE_RANGE_UNSHARE, is measured beside).
// Ratios are to the best raw row of the case. Nothing here asserts on a figure; the program fails
// only when a result is wrong.
#include <corvane.hpp>

#include "bench_spawn.hpp"
#include "harness.hpp"

#include <fcntl.h>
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
#include <unordered_map>
#include <vector>

extern char** environ;

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif

namespace {

struct Settings {
    bool brief = false;
    int children = 10000;
    int in_flight = 100;
    int rounds = 3;
    double big_gib = 2;
    int fds = 1000;
    std::string only = "sdb"; // the cases: small caller, descriptors held, big caller
};
Settings settings;
bool failed = false;

using bench_spawn::fail;
using bench_spawn::run_loop;

using harness::median;
using harness::now_s;

char true_path[] = "/bin/true";
char* true_argv[] = {true_path, nullptr};

void check_status(int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("a child of /bin/true ended with status " + std::to_string(status));
}

// Collects any one child with waitpid(-1); returns its pid.
pid_t reap_any() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, 0)) == -1 && errno == EINTR) {
    }
    if (pid == -1) {
        fail("waitpid(-1)");
        std::exit(1);
    }
    check_status(status);
    return pid;
}

// ---- raw rows ----

double raw_fork(int n, int k) {
    return run_loop(
        n, k,
        [] {
            pid_t pid = fork();
            if (pid == 0) {
                execve(true_path, true_argv, environ);
                _exit(127);
            }
            if (pid == -1)
                fail("fork");
        },
        [] { (void)reap_any(); });
}

double raw_posix_spawn(int n, int k) {
    return run_loop(
        n, k,
        [] {
            pid_t pid = 0;
            if (posix_spawn(&pid, true_path, nullptr, nullptr, true_argv, environ) != 0)
                fail("posix_spawn");
        },
        [] { (void)reap_any(); });
}

// An epoll of process descriptors: collect() takes one that ended and collects its child.
struct PidfdEpoll {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    PidfdEpoll() = default;
    PidfdEpoll(const PidfdEpoll&) = delete;
    PidfdEpoll& operator=(const PidfdEpoll&) = delete;
    ~PidfdEpoll() { (void)close(ep); }
    void add(int fd, uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
            fail("epoll_ctl ADD");
    }
    // Returns the tag of one ready descriptor.
    uint64_t next() {
        epoll_event ev{};
        int r;
        while ((r = epoll_wait(ep, &ev, 1, -1)) == -1 && errno == EINTR) {
        }
        if (r != 1) {
            fail("epoll_wait");
            std::exit(1);
        }
        return ev.data.u64;
    }
    // Takes fd out of the set, then collects its child and closes it.
    void collect(int fd) {
        (void)epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        siginfo_t info{};
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) != 0)
            fail("waitid(P_PIDFD)");
        else if (info.si_code != CLD_EXITED || info.si_status != 0)
            fail("a child of /bin/true did not exit 0");
        (void)close(fd);
    }
};

sigset_t all_signals() {
    sigset_t s;
    sigfillset(&s);
    return s;
}

struct ShareArg {
    sigset_t mask;
};

// The shared-memory child: the caller's mask back, then the program; raw calls only.
int shared_child(void* arg) {
    const ShareArg* a = static_cast<const ShareArg*>(arg);
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &a->mask, nullptr, 8);
    (void)syscall(SYS_execve, true_path, true_argv, environ);
    (void)syscall(SYS_exit_group, 127);
    return 127;
}

constexpr size_t stack_bytes = 64 * 1024;

// clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD): the caller waits for the exec, on one stack.
double raw_vfork_pidfd(int n, int k) {
    static std::vector<char> stack(stack_bytes);
    PidfdEpoll ep;
    return run_loop(
        n, k,
        [&ep] {
            ShareArg arg;
            sigset_t all = all_signals();
            (void)pthread_sigmask(SIG_BLOCK, &all, &arg.mask);
            int pidfd = -1;
            pid_t pid = clone(shared_child, stack.data() + stack.size(),
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &arg, &pidfd);
            (void)pthread_sigmask(SIG_SETMASK, &arg.mask, nullptr);
            if (pid == -1) {
                fail("clone(CLONE_VM|CLONE_VFORK)");
                std::exit(1);
            }
            ep.add(pidfd, static_cast<uint64_t>(pidfd));
        },
        [&ep] { ep.collect(static_cast<int>(ep.next())); });
}

// clone(CLONE_VM | CLONE_PIDFD) without CLONE_VFORK: the caller goes on at once. Each child has
// its own stack and a close-on-exec report pipe; the stack is taken back when the pipe reaches
// its end (the exec has replaced the child's memory, or the child is gone). Its arguments are
// stored with its stack, unchanged until then.
double raw_clone_vm(int n, int k) {
    struct Slot {
        char* stack = nullptr;
        ShareArg arg;
        int report_rd = -1;
        int pidfd = -1;
    };
    std::vector<Slot> slots(static_cast<size_t>(k));
    std::vector<size_t> free_slots;
    for (size_t i = 0; i < slots.size(); ++i) {
        void* m = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        slots[i].stack = static_cast<char*>(m);
        free_slots.push_back(i);
    }
    PidfdEpoll ep;
    // Tags: slot * 2 for the report pipe, slot * 2 + 1 for the process descriptor.
    std::vector<int> pending(slots.size(), 0); // what is left of each slot: 2 bits
    int alive = 0;
    double rate = run_loop(
        n, k,
        [&] {
            size_t i = free_slots.back();
            free_slots.pop_back();
            Slot& s = slots[i];
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0)
                fail("pipe2");
            s.report_rd = p[0];
            sigset_t all = all_signals();
            (void)pthread_sigmask(SIG_BLOCK, &all, &s.arg.mask);
            pid_t pid = clone(shared_child, s.stack + stack_bytes, CLONE_VM | CLONE_PIDFD | SIGCHLD,
                              &s.arg, &s.pidfd);
            (void)pthread_sigmask(SIG_SETMASK, &s.arg.mask, nullptr);
            (void)close(p[1]);
            if (pid == -1) {
                fail("clone(CLONE_VM)");
                std::exit(1);
            }
            pending[i] = 3;
            ep.add(s.report_rd, i * 2);
            ep.add(s.pidfd, i * 2 + 1);
            ++alive;
        },
        [&] {
            // One child's end: its report pipe and its descriptor may come in either order.
            for (;;) {
                uint64_t tag = ep.next();
                size_t i = static_cast<size_t>(tag / 2);
                Slot& s = slots[i];
                if (tag % 2 == 0) {
                    char c;
                    if (read(s.report_rd, &c, 1) != 0)
                        fail("report pipe");
                    (void)epoll_ctl(ep.ep, EPOLL_CTL_DEL, s.report_rd, nullptr);
                    (void)close(s.report_rd);
                    pending[i] &= ~1;
                } else {
                    ep.collect(s.pidfd);
                    pending[i] &= ~2;
                }
                if (pending[i] == 0) {
                    free_slots.push_back(i);
                    --alive;
                    return;
                }
            }
        });
    for (Slot& s : slots)
        (void)munmap(s.stack, stack_bytes);
    return rate;
}

// clone(CLONE_VM | CLONE_VFORK | CLONE_FILES): the child shares the caller's descriptor table
// and first makes a copy of its low part alone (close_range with CLOSE_RANGE_UNSHARE), so that
// the caller's many descriptors are never copied.
int unshare_child(void* arg) {
    const ShareArg* a = static_cast<const ShareArg*>(arg);
    (void)syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE);
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &a->mask, nullptr, 8);
    (void)syscall(SYS_execve, true_path, true_argv, environ);
    (void)syscall(SYS_exit_group, 127);
    return 127;
}

double raw_vfork_files_unshare(int n, int k) {
    static std::vector<char> stack(stack_bytes);
    PidfdEpoll ep;
    return run_loop(
        n, k,
        [&ep] {
            ShareArg arg;
            sigset_t all = all_signals();
            (void)pthread_sigmask(SIG_BLOCK, &all, &arg.mask);
            int pidfd = -1;
            pid_t pid =
                clone(unshare_child, stack.data() + stack.size(),
                      CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &arg, &pidfd);
            (void)pthread_sigmask(SIG_SETMASK, &arg.mask, nullptr);
            if (pid == -1) {
                fail("clone(CLONE_FILES)");
                std::exit(1);
            }
            ep.add(pidfd, static_cast<uint64_t>(pidfd));
        },
        [&ep] { ep.collect(static_cast<int>(ep.next())); });
}

// ---- corvane rows ----

double corvane_default(int n, int k) {
    return bench_spawn::handle_loop<corvane::Popen>(n, k,
                                                    [] { return corvane::Popen({"/bin/true"}); });
}

double corvane_overlap(int n, int k) {
    return bench_spawn::handle_loop<corvane::Popen>(
        n, k, [] { return corvane::Popen({"/bin/true"}, corvane::overlap_exec{}); });
}

// ---- the table ----

struct Method {
    std::string name;
    std::function<double(int, int)> run;
    bool raw = false;
    int children = 0; // 0: the case's number
    std::vector<double> samples = {};
};

std::vector<Method> methods() {
    return {
        {"raw fork+execve+waitpid", raw_fork, true},
        {"raw clone(VM|VFORK)+pidfd+epoll", raw_vfork_pidfd, true},
        {"raw posix_spawn+waitpid", raw_posix_spawn, true},
        {"raw clone(VM, own stack)+pipe EOF+pidfd+epoll", raw_clone_vm, true},
        {"corvane Popen, shared-memory path", corvane_default},
        {"corvane Popen, fork path", bench_spawn::corvane_fork},
        {"corvane Popen(overlap_exec{}), fork path", bench_spawn::corvane_fork_overlap},
        {"corvane Popen(overlap_exec{})", corvane_overlap},
    };
}

void run_case(const std::string& title, std::vector<Method> ms) {
    std::fprintf(stderr, "bench_spawn: %s\n", title.c_str());
    const int n = settings.children;
    const int k = settings.in_flight;
    for (Method& m : ms)
        if (m.children == 0)
            m.children = n;
    std::vector<size_t> order(ms.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (int r = 0; r < settings.rounds; ++r) {
        std::rotate(order.begin(), order.begin() + 1, order.end());
        for (size_t i : order)
            ms[i].samples.push_back(ms[i].run(ms[i].children, k));
    }
    double best = 0;
    std::string best_name;
    for (const Method& m : ms)
        if (m.raw && median(m.samples) > best) {
            best = median(m.samples);
            best_name = m.name;
        }
    std::printf("\n%s (%d x /bin/true, %d in flight, median of %d)\n", title.c_str(), n, k,
                settings.rounds);
    std::printf("  %-62s %12s %8s\n", "method", "children/s", "vs best");
    for (const Method& m : ms) {
        double v = median(m.samples);
        std::string name = m.name;
        if (m.children != n)
            name += " [" + std::to_string(m.children) + " children]";
        std::printf("  %-62s %12.0f %7.2fx%s\n", name.c_str(), v, best > 0 ? v / best : 0,
                    m.name == best_name ? "  (best raw)" : "");
    }
    std::fflush(stdout);
}

// Descriptors held while a case runs: to the copy of the descriptor table that each child makes,
// one of /dev/null costs what a process descriptor does.
struct HeldDescriptors {
    std::vector<int> fds;
    explicit HeldDescriptors(int count) {
        for (int i = 0; i < count; ++i) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                fail("open /dev/null for the held descriptors");
                break;
            }
            fds.push_back(fd);
        }
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;
    ~HeldDescriptors() {
        for (int fd : fds)
            (void)close(fd);
    }
};

void usage() {
    std::fprintf(stderr, "usage: bench_spawn [--brief] [--children N] [--in-flight K] "
                         "[--rounds R] [--big-gib G] [--fds F] [--only sdb]\n");
}

} // namespace

namespace bench_spawn {

void fail(const std::string& what) {
    std::fprintf(stderr, "bench_spawn: WRONG RESULT: %s\n", what.c_str());
    failed = true;
}

// Runs n launches with at most k alive; launch() starts one, collect() ends one.
double run_loop(int n, int k, const std::function<void()>& launch,
                const std::function<void()>& collect) {
    double t0 = now_s();
    int started = 0;
    int alive = 0;
    while (started < n || alive > 0) {
        if (started < n && alive < k) {
            launch();
            ++started;
            ++alive;
            continue;
        }
        collect();
        --alive;
    }
    return static_cast<double>(n) / (now_s() - t0);
}

} // namespace bench_spawn

int main(int argc, char** argv) {
    bool children_set = false;
    bool gib_set = false;
    bool rounds_set = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--brief") {
            settings.brief = true;
        } else if (a == "--children") {
            settings.children = std::atoi(value());
            children_set = true;
        } else if (a == "--in-flight") {
            settings.in_flight = std::atoi(value());
        } else if (a == "--rounds") {
            settings.rounds = std::atoi(value());
            rounds_set = true;
        } else if (a == "--big-gib") {
            settings.big_gib = std::atof(value());
            gib_set = true;
        } else if (a == "--fds") {
            settings.fds = std::atoi(value());
        } else if (a == "--only") {
            settings.only = value();
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    if (settings.brief) {
        if (!children_set)
            settings.children = 200;
        if (!gib_set)
            settings.big_gib = 0.125;
        if (!rounds_set)
            settings.rounds = 1;
    }
    if (settings.children < 1 || settings.in_flight < 1 || settings.rounds < 1) {
        usage();
        return 2;
    }

    auto want = [](char c) { return settings.only.find(c) != std::string::npos; };
    if (want('s'))
        run_case("small caller", methods());

    if (want('d')) {
        HeldDescriptors held(settings.fds);
        std::vector<Method> ms = {
            {"raw fork+execve+waitpid", raw_fork, true},
            {"raw clone(VM|VFORK)+pidfd+epoll", raw_vfork_pidfd, true},
            {"raw clone(VM|VFORK|FILES)+close_range(UNSHARE)+pidfd+epoll", raw_vfork_files_unshare,
             true},
            {"raw clone(VM, own stack)+pipe EOF+pidfd+epoll", raw_clone_vm, true},
            {"corvane Popen, shared-memory path", corvane_default},
            {"corvane Popen(overlap_exec{})", corvane_overlap},
        };
        run_case("small caller holding " + std::to_string(held.fds.size()) + " descriptors", ms);
    }

    const size_t bytes =
        want('b') ? static_cast<size_t>(settings.big_gib * static_cast<double>(1ULL << 30)) : 0;
    void* mem = bytes == 0 ? MAP_FAILED
                           : mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        if (bytes != 0)
            fail("mmap of the big caller's memory");
    } else {
        char* p = static_cast<char*>(mem);
        for (size_t off = 0; off < bytes; off += 4096)
            p[off] = static_cast<char>(off >> 12);
        std::vector<Method> ms = methods();
        // A fork copies the page tables: those rows start fewer children.
        const int slow = std::min(settings.children, settings.brief ? 10 : 200);
        ms[0].children = slow;
        ms[5].children = slow;
        ms[6].children = slow;
        char title[96];
        std::snprintf(title, sizeof title, "caller touched %.2f GiB", settings.big_gib);
        run_case(title, ms);
        (void)munmap(mem, bytes);
    }
    if (failed) {
        std::fprintf(stderr, "bench_spawn: some results were wrong\n");
        return 1;
    }
    return 0;
}
