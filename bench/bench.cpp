// corvane against the raw system calls, side by side in one run.
//
//   bench [--brief] [--only LETTERS] [--rounds N] [--big-gib G] [--capture-mib M] [--cat-mib M]
//         [--sleep-ms MS] [--no-thp]
//
// Groups (select with --only, e.g. --only ad):
//   a  start and wait for /bin/true from a small caller
//   b  the same after the caller has touched several GiB (every page)
//   c  close_fds at the highest open-file limit (soft raised to hard, then hard raised to
//      /proc/sys/fs/nr_open when we may)
//   d  capture of standard output: throughput and peak memory
//   e  data through cat with input and output pipes (the raw copy with two threads, corvane
//      with its poll loop)
//   f  the caller's CPU time while it waits for sleep
//   g  a small exchange on three pipes: wall time and the caller's CPU time, with Python's
//      subprocess.run as a reference when python3 is there
//   h  wait with a limit on a sleeping child: the caller's CPU time, and how long after the
//      child's end the wait returns
//   i  start and wait for /bin/true with every launch attribute at once (as root the child drops
//      to user and group 65534)
//   j  the caller's CPU time per launch of /bin/true (CLOCK_PROCESS_CPUTIME_ID over a batch of
//      launches), beside the wall time: plain, and close_fds with 20,000 descriptors open
//
// Methods are run in turns (one of each per round) so that drift of the machine spreads evenly;
// each figure is the median over the rounds (a method may also give a CPU figure per run, kept
// apart and reported in rows of its own). Ratios are to the raw figure named "base" in its
// group. Nothing here asserts on a figure; the program fails only when a result is wrong.
// --no-thp turns transparent huge pages off for this process and its children, to see the
// capture on a system without them.
#include <corvane.hpp>

#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// ---- settings ----

struct Settings {
    bool brief = false;
    std::string only = "abcdefghij";
    int rounds = 0;      // 0: the group's own default
    double big_gib = -1; // -1: 8 GiB when the machine has room
    size_t capture_mib = 256;
    size_t cat_mib = 64;
    int sleep_ms = 1000;
};

Settings settings;

int rounds_for(int full, int brief) {
    if (settings.rounds > 0)
        return settings.rounds;
    return settings.brief ? brief : full;
}

// ---- results ----

enum class Kind { time_us, throughput, cpu_us };

struct Row {
    std::string group;
    std::string name;
    double value = 0;
    Kind kind = Kind::time_us;
    double base = 0;    // 0: no ratio
    std::string target; // e.g. "<= 1.05x"
    double limit = 0;   // the ratio (or the absolute figure for cpu) the target allows
    bool higher_is_better = false;
    bool absolute_target = false; // the limit applies to value itself (microseconds)
    double peak = -1;             // peak RSS growth / output size, -1: not measured
};

std::vector<Row> rows;
bool failed = false;

void fail(const std::string& what) {
    std::fprintf(stderr, "bench: WRONG RESULT: %s\n", what.c_str());
    failed = true;
}

using harness::cpu_us;
using harness::median;
using harness::now_us;

double timeval_us(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

// The caller's user and system time as getrusage gives it (every thread of this process).
double rusage_cpu_us() {
    rusage ru{};
    (void)getrusage(RUSAGE_SELF, &ru);
    return timeval_us(ru.ru_utime) + timeval_us(ru.ru_stime);
}

struct Method {
    std::string name;
    std::function<double()> run; // one run; returns its figure (us, or MiB/s)
    std::vector<double> samples;
    int ratio_to = -1;  // index of the method this one is compared with; -1: the group's base
    int max_rounds = 0; // 0: every round; else only the first ones (for a very slow method)
    std::vector<double> cpu_samples = {}; // what the runs left in run_cpu_us
};

// A run that measures the caller's CPU time as well as its main figure leaves it here.
double run_cpu_us = -1;

// The methods with their CPU figures in place of their main ones, for add_rows.
std::vector<Method> cpu_figures(const std::vector<Method>& methods) {
    std::vector<Method> v = methods;
    for (Method& m : v)
        m.samples = m.cpu_samples;
    return v;
}

// Runs every method once per round, after `warmup` rounds that are not counted. The order changes
// from round to round, so that no method always follows a heavy one.
void run_rounds(std::vector<Method>& methods, int rounds, int warmup) {
    std::vector<size_t> order(methods.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    unsigned long long seed = 0x9e3779b97f4a7c15ULL;
    for (int r = 0; r < warmup + rounds; ++r) {
        for (size_t i = order.size(); i > 1; --i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            std::swap(order[i - 1], order[static_cast<size_t>(seed >> 33) % i]);
        }
        for (size_t i : order) {
            if (methods[i].max_rounds > 0 && r >= warmup + methods[i].max_rounds)
                continue;
            run_cpu_us = -1;
            double v = methods[i].run();
            if (r >= warmup) {
                methods[i].samples.push_back(v);
                if (run_cpu_us >= 0)
                    methods[i].cpu_samples.push_back(run_cpu_us);
            }
        }
    }
}

void progress(const char* text) {
    std::fprintf(stderr, "bench: %s\n", text);
}

// ---- raw launches ----

char true_path[] = "/bin/true";
char* true_argv[] = {true_path, nullptr};

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return status;
}

double raw_fork_true() {
    double t0 = now_us();
    pid_t pid = fork();
    if (pid == 0) {
        execve(true_path, true_argv, environ);
        _exit(127);
    }
    (void)wait_child(pid);
    return now_us() - t0;
}

// The child touches nothing but its arguments; every argument is read-only after vfork.
__attribute__((noinline)) pid_t vfork_exec(char* path, char** argv, int close_mode, long limit) {
    pid_t pid = vfork();
    if (pid == 0) {
        if (close_mode == 1) {
            (void)syscall(SYS_close_range, 3U, ~0U, 0);
        } else if (close_mode == 2) {
            for (long fd = 3; fd < limit; ++fd)
                (void)close(static_cast<int>(fd));
        } else if (close_mode == 3) {
            execvp(path, argv); // searches PATH
            _exit(127);
        }
        execve(path, argv, environ);
        _exit(127);
    }
    return pid;
}

double raw_vfork_true() {
    double t0 = now_us();
    pid_t pid = vfork_exec(true_path, true_argv, 0, 0);
    (void)wait_child(pid);
    return now_us() - t0;
}

double raw_vfork_execvp_true() {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    double t0 = now_us();
    pid_t pid = vfork_exec(name, argv, 3, 0);
    (void)wait_child(pid);
    return now_us() - t0;
}

double raw_spawn_true() {
    double t0 = now_us();
    pid_t pid = 0;
    if (posix_spawn(&pid, true_path, nullptr, nullptr, true_argv, environ) != 0)
        fail("posix_spawn /bin/true");
    (void)wait_child(pid);
    return now_us() - t0;
}

double raw_spawnp_true() {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    double t0 = now_us();
    pid_t pid = 0;
    if (posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0)
        fail("posix_spawnp true");
    (void)wait_child(pid);
    return now_us() - t0;
}

double corvane_true() {
    double t0 = now_us();
    corvane::Popen p({"/bin/true"});
    int rc = p.wait();
    double t = now_us() - t0;
    if (rc != 0)
        fail("corvane /bin/true returned " + std::to_string(rc));
    return t;
}

double corvane_true_searched() {
    double t0 = now_us();
    corvane::Popen p({"true"});
    int rc = p.wait();
    double t = now_us() - t0;
    if (rc != 0)
        fail("corvane true returned " + std::to_string(rc));
    return t;
}

// One row per method: its median against the base method (or the one it names), and the target
// for the methods from `corvane_from` on.
void add_rows(const std::string& group, const std::vector<Method>& methods, size_t base_index,
              size_t corvane_from, double limit, const std::string& target,
              Kind kind = Kind::time_us, bool higher_is_better = false,
              bool absolute_target = false) {
    double base = median(methods[base_index].samples);
    for (size_t i = 0; i < methods.size(); ++i) {
        Row row;
        row.group = group;
        row.name = methods[i].name + (i == base_index ? " (base)" : "");
        row.kind = kind;
        row.higher_is_better = higher_is_better;
        row.absolute_target = absolute_target;
        row.value = median(methods[i].samples);
        row.base = base;
        if (methods[i].ratio_to >= 0) {
            const Method& other = methods[static_cast<size_t>(methods[i].ratio_to)];
            row.base = median(other.samples);
            row.name += ", vs " + other.name;
        }
        if (i >= corvane_from) {
            row.limit = limit;
            row.target = target;
        }
        rows.push_back(row);
    }
}

// ---- a, b: start and wait ----

std::vector<Method> spawn_methods() {
    return {
        {"raw fork+execve+waitpid", raw_fork_true, {}},
        {"raw vfork+execve+waitpid", raw_vfork_true, {}},
        {"raw posix_spawn+waitpid", raw_spawn_true, {}},
        {"raw posix_spawnp(\"true\")+waitpid", raw_spawnp_true, {}},
        {"raw vfork+execvp(\"true\")+waitpid", raw_vfork_execvp_true, {}},
        {"corvane Popen({\"/bin/true\"}).wait()", corvane_true, {}},
        {"corvane Popen({\"true\"}).wait()", corvane_true_searched, {}, 4},
    };
}

void group_a() {
    progress("a: start and wait, small caller");
    std::vector<Method> methods = spawn_methods();
    run_rounds(methods, rounds_for(1000, 40), settings.brief ? 3 : 50);
    add_rows("a  start+wait /bin/true, small caller", methods, 1, 5, 1.05, "<= 1.05x");
}

long long mem_available_bytes() {
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

void group_b() {
    double gib = settings.big_gib;
    if (gib < 0) {
        gib = settings.brief ? 0.25 : 8;
        long long avail = mem_available_bytes();
        // Leave room for the other groups and the rest of the machine.
        double room = avail < 0 ? 0 : static_cast<double>(avail) / (1 << 30) - 4;
        if (room < gib)
            gib = std::max(0.25, std::floor(room));
    }
    char title[128];
    std::snprintf(title, sizeof title, "b: start and wait after touching %.2f GiB", gib);
    progress(title);
    size_t bytes = static_cast<size_t>(gib * static_cast<double>(1ULL << 30));
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        fail("mmap of the big caller's memory");
        return;
    }
    char* p = static_cast<char*>(mem);
    long page = sysconf(_SC_PAGESIZE);
    for (size_t off = 0; off < bytes; off += static_cast<size_t>(page))
        p[off] = static_cast<char>(off >> 12);

    std::vector<Method> methods = spawn_methods();
    methods[0].max_rounds = settings.brief ? 3 : 7; // fork copies the page tables: slow
    run_rounds(methods, rounds_for(201, 5), 1);
    std::snprintf(title, sizeof title, "b  start+wait /bin/true, caller touched %.2f GiB", gib);
    add_rows(title, methods, 1, 5, 1.1, "<= 1.1x");
    (void)munmap(mem, bytes);
}

// ---- c: close_fds ----

double corvane_true_close() {
    double t0 = now_us();
    corvane::Popen p({"/bin/true"}, corvane::close_fds{true});
    int rc = p.wait();
    double t = now_us() - t0;
    if (rc != 0)
        fail("corvane close_fds /bin/true returned " + std::to_string(rc));
    return t;
}

void close_case(const std::string& label, int rounds) {
    long limit = sysconf(_SC_OPEN_MAX);
    std::vector<Method> methods = {
        {"raw vfork+close_range+execve",
         [] {
             double t0 = now_us();
             (void)wait_child(vfork_exec(true_path, true_argv, 1, 0));
             return now_us() - t0;
         },
         {}},
        {"raw vfork+close loop to the limit+execve",
         [limit] {
             double t0 = now_us();
             (void)wait_child(vfork_exec(true_path, true_argv, 2, limit));
             return now_us() - t0;
         },
         {}},
        {"corvane Popen(close_fds{true}).wait()", corvane_true_close, {}},
    };
    run_rounds(methods, rounds, settings.brief ? 1 : 5);
    add_rows("c  close_fds, " + label + " " + std::to_string(limit), methods, 0, 2, 1.05,
             "<= 1.05x");
}

void group_c() {
    progress("c: close_fds at the highest open-file limit");
    rlimit orig{};
    (void)getrlimit(RLIMIT_NOFILE, &orig);
    // A few inherited descriptors that every child must close.
    std::vector<int> extra;
    for (int i = 0; i < 16; ++i) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd >= 0)
            extra.push_back(fd);
    }

    // A low limit first, to show what grows with the limit and what does not.
    rlimit low = orig;
    low.rlim_cur = std::min<rlim_t>(1024, orig.rlim_max);
    if (low.rlim_cur < orig.rlim_max && setrlimit(RLIMIT_NOFILE, &low) == 0)
        close_case("soft limit", rounds_for(300, 10));

    rlimit soft = orig;
    soft.rlim_cur = orig.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &soft) != 0)
        std::fprintf(stderr, "bench: raising the soft limit failed: %s\n", std::strerror(errno));
    close_case("soft = hard limit", rounds_for(300, 10));

    long nr_open = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        if (std::fscanf(f, "%ld", &nr_open) != 1)
            nr_open = 0;
        std::fclose(f);
    }
    rlimit raised{};
    raised.rlim_cur = raised.rlim_max = static_cast<rlim_t>(nr_open);
    if (nr_open > 0 && static_cast<rlim_t>(nr_open) > orig.rlim_max &&
        setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        std::fprintf(stderr, "bench: hard limit raised to %ld\n", nr_open);
        close_case("hard raised to nr_open", rounds_for(25, 3));
    } else {
        std::fprintf(stderr, "bench: the hard limit stays at %llu (nr_open %ld): %s\n",
                     static_cast<unsigned long long>(orig.rlim_max), nr_open, std::strerror(errno));
    }
    (void)setrlimit(RLIMIT_NOFILE, &orig);
    for (int fd : extra)
        (void)close(fd);
}

// ---- d: capture ----

const char* writer_path = CORVANE_BENCH_WRITER;

// The bytes the writer sends, checked against its pattern.
bool pattern_ok(const char* data, size_t n) {
    char ref[26 * 4096];
    for (size_t i = 0; i < sizeof ref; ++i)
        ref[i] = static_cast<char>('a' + i % 26);
    for (size_t off = 0; off < n; off += sizeof ref) {
        size_t len = std::min(sizeof ref, n - off);
        if (std::memcmp(data + off, ref, len) != 0)
            return false;
    }
    return true;
}

// What the growth by 1.5 from 8192 fixes as buf's size for `length` bytes.
size_t expected_buf_size(size_t length) {
    size_t s = 8192;
    while (s <= length)
        s = static_cast<size_t>(static_cast<double>(s) * 1.5);
    return s;
}

void check_buffer(const corvane::Buffer& b, size_t n, const char* who) {
    if (b.length != n) {
        fail(std::string(who) + ": length " + std::to_string(b.length) + " instead of " +
             std::to_string(n));
        return;
    }
    if (b.buf.size() != expected_buf_size(n) || b.buf[n] != 0)
        fail(std::string(who) + ": buf size " + std::to_string(b.buf.size()) +
             " or the byte after the data");
    if (!pattern_ok(b.buf.data(), n))
        fail(std::string(who) + ": contents");
}

struct RawBuffer {
    char* data = nullptr;
    size_t length = 0;
    ~RawBuffer() { std::free(data); }
};

// Reads fd to its end into a buffer doubled with realloc.
void read_realloc(int fd, RawBuffer& out) {
    size_t cap = 64 * 1024;
    out.data = static_cast<char*>(std::malloc(cap));
    for (;;) {
        if (out.length == cap) {
            cap *= 2;
            out.data = static_cast<char*>(std::realloc(out.data, cap));
            if (out.data == nullptr)
                std::abort();
        }
        ssize_t r = read(fd, out.data + out.length, cap - out.length);
        if (r > 0) {
            out.length += static_cast<size_t>(r);
        } else if (r == 0 || errno != EINTR) {
            break;
        }
    }
}

void raw_capture(size_t n, RawBuffer& out) {
    std::string count = std::to_string(n);
    std::string path = writer_path;
    char* argv[] = {&path[0], &count[0], nullptr};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&fa);
    (void)close(p[1]);
    read_realloc(p[0], out);
    (void)close(p[0]);
    (void)wait_child(pid);
}

corvane::Buffer corvane_check_output(size_t n) {
    std::string count = std::to_string(n);
    return corvane::check_output({writer_path, count.c_str()});
}

corvane::Buffer corvane_communicate(size_t n) {
    std::string count = std::to_string(n);
    corvane::Popen p({writer_path, count.c_str()}, corvane::output{corvane::PIPE});
    return p.communicate().first;
}

long status_kb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    size_t flen = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, flen) == 0 && line[flen] == ':') {
            kb = std::strtol(line + flen + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return kb;
}

// Peak resident growth of one capture, in a fresh process (this program run again with
// --peak-case), so that no earlier run's memory, or the allocator's cache of it, hides or adds
// to it. Bytes; -1 when it cannot be measured.
double peak_growth(const char* which, size_t n) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::string self = "/proc/self/exe";
    std::string flag = "--peak-case";
    std::string kind = which;
    std::string count = std::to_string(n);
    char* argv[] = {&self[0], &flag[0], &kind[0], &count[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    (void)close(p[1]);
    if (rc != 0) {
        (void)close(p[0]);
        return -1;
    }
    RawBuffer text;
    read_realloc(p[0], text);
    (void)close(p[0]);
    int status = wait_child(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.length == 0)
        return -1;
    return std::strtod(std::string(text.data, text.length).c_str(), nullptr);
}

// The measuring side of peak_growth: one capture, the result still held when the high-water
// mark is read.
int peak_case(const std::string& which, size_t n) {
    // Resets the high-water mark to the current size where the kernel allows it.
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)write(fd, "5", 1);
        (void)close(fd);
    }
    long before = std::max(status_kb("VmRSS"), status_kb("VmHWM"));
    size_t got = 0;
    RawBuffer raw;
    corvane::Buffer b;
    if (which == "raw") {
        raw_capture(n, raw);
        got = raw.length;
    } else if (which == "check_output") {
        b = corvane_check_output(n);
        got = b.length;
    } else {
        b = corvane_communicate(n);
        got = b.length;
    }
    long after = status_kb("VmHWM");
    if (got != n || before < 0 || after < 0)
        return 1;
    std::printf("%.0f\n", static_cast<double>(after - before) * 1024);
    return 0;
}

double mib_per_s(size_t n, double us) {
    return static_cast<double>(n) / (1 << 20) / (us / 1e6);
}

void group_d() {
    size_t n = (settings.brief ? 8 : settings.capture_mib) << 20;
    std::string title = "d  capture " + std::to_string(n >> 20) + " MiB of standard output";
    progress(title.c_str() + 3);
    std::vector<Method> methods = {
        {"raw read+realloc loop",
         [n] {
             RawBuffer b;
             double t0 = now_us();
             raw_capture(n, b);
             double t = now_us() - t0;
             if (b.length != n || !pattern_ok(b.data, n))
                 fail("raw capture");
             return mib_per_s(n, t);
         },
         {}},
        {"corvane check_output",
         [n] {
             double t0 = now_us();
             corvane::Buffer b = corvane_check_output(n);
             double t = now_us() - t0;
             check_buffer(b, n, "check_output");
             return mib_per_s(n, t);
         },
         {}},
        {"corvane Popen(output{PIPE}).communicate()",
         [n] {
             double t0 = now_us();
             corvane::Buffer b = corvane_communicate(n);
             double t = now_us() - t0;
             check_buffer(b, n, "communicate");
             return mib_per_s(n, t);
         },
         {}},
    };
    run_rounds(methods, rounds_for(9, 3), 1);

    const char* peak_kinds[] = {"raw", "check_output", "communicate"};
    const size_t first = rows.size();
    add_rows(title, methods, 0, 1, 1.0, ">= 1.0x, peak <= 1.2x", Kind::throughput, true);
    for (size_t i = 0; i < methods.size(); ++i) {
        double g = peak_growth(peak_kinds[i], n);
        rows[first + i].peak = g < 0 ? -1 : g / static_cast<double>(n);
    }
}

// ---- e: through cat ----

void raw_cat(const std::vector<char>& data, RawBuffer& out) {
    int in[2];
    int outp[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(outp, O_CLOEXEC) != 0)
        std::abort();
    char name[] = "cat";
    char* argv[] = {name, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    pid_t pid = 0;
    if (posix_spawnp(&pid, name, &fa, nullptr, argv, environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&fa);
    (void)close(in[0]);
    (void)close(outp[1]);
    int wfd = in[1];
    std::thread writer([wfd, &data] {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t w = write(wfd, data.data() + done, data.size() - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            done += static_cast<size_t>(w);
        }
        (void)close(wfd);
    });
    read_realloc(outp[0], out);
    writer.join();
    (void)close(outp[0]);
    (void)wait_child(pid);
}

void group_e() {
    size_t n = (settings.brief ? 4 : settings.cat_mib) << 20;
    std::string title = "e  " + std::to_string(n >> 20) + " MiB through cat, input and output";
    progress(title.c_str() + 3);
    std::vector<char> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    std::vector<Method> methods = {
        {"raw two threads: write | read+realloc",
         [n, &data] {
             RawBuffer b;
             double t0 = now_us();
             raw_cat(data, b);
             double t = now_us() - t0;
             if (b.length != n || std::memcmp(b.data, data.data(), n) != 0)
                 fail("raw cat");
             return mib_per_s(n, t);
         },
         {}},
        {"corvane Popen(input{PIPE}, output{PIPE}).communicate(data)",
         [n, &data] {
             double t0 = now_us();
             corvane::Popen p({"cat"}, corvane::input{corvane::PIPE},
                              corvane::output{corvane::PIPE});
             std::pair<corvane::Buffer, corvane::Buffer> res = p.communicate(data);
             double t = now_us() - t0;
             if (res.first.length != n || std::memcmp(res.first.buf.data(), data.data(), n) != 0)
                 fail("corvane cat");
             return mib_per_s(n, t);
         },
         {}},
    };
    run_rounds(methods, rounds_for(15, 3), 1);
    add_rows(title, methods, 0, 1, 0.95, ">= 0.95x", Kind::throughput, true);
}

// ---- f: waiting ----

void group_f() {
    int ms = settings.brief ? 50 : settings.sleep_ms;
    std::string secs = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    std::string title = "f  caller's CPU time while waiting for sleep " + secs;
    progress(title.c_str() + 3);
    std::vector<Method> methods = {
        {"raw posix_spawnp+waitpid",
         [secs] {
             std::string name = "sleep";
             std::string arg = secs;
             char* argv[] = {&name[0], &arg[0], nullptr};
             double c0 = cpu_us();
             pid_t pid = 0;
             if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
                 std::abort();
             (void)wait_child(pid);
             return cpu_us() - c0;
         },
         {}},
        {"corvane Popen({\"sleep\", ...}).wait()",
         [secs] {
             double c0 = cpu_us();
             corvane::Popen p({"sleep", secs.c_str()});
             (void)p.wait();
             return cpu_us() - c0;
         },
         {}},
    };
    run_rounds(methods, rounds_for(3, 1), 0);
    add_rows(title, methods, 0, 1, 1000, "< 1000 us CPU", Kind::cpu_us, false, true);
}

// ---- g: a small exchange on three pipes ----

constexpr size_t small_len = 100;

struct SmallResult {
    std::string out;
    std::string err;
    int status = -1;
};

// What a careful caller writes by hand: three pipes, posix_spawn (which starts the child the way
// vfork does), one poll loop in this thread that writes the input and reads both outputs as they
// come, then waitpid. A write of at most PIPE_BUF bytes to an empty pipe never blocks, so the
// input end stays blocking, as corvane leaves it for input this small.
void raw_exchange(const char* msg, size_t len, SmallResult& res) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        std::abort();
    std::string path = writer_path;
    std::string mode = "tee";
    char* argv[] = {&path[0], &mode[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&fa);
    (void)close(in[0]);
    (void)close(out[1]);
    (void)close(err[1]);
    int wfd = in[1];
    size_t done = 0;
    int rfd[2] = {out[0], err[0]};
    std::string* dest[2] = {&res.out, &res.err};
    for (;;) {
        pollfd fds[3];
        int role[3];
        nfds_t n = 0;
        if (wfd != -1) {
            fds[n] = {wfd, POLLOUT, 0};
            role[n++] = 2;
        }
        for (int k = 0; k < 2; ++k)
            if (rfd[k] != -1) {
                fds[n] = {rfd[k], POLLIN, 0};
                role[n++] = k;
            }
        if (n == 0)
            break;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::abort();
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (role[i] == 2) {
                ssize_t w = write(wfd, msg + done, len - done);
                if (w > 0)
                    done += static_cast<size_t>(w);
                if (done == len || (w < 0 && errno != EINTR)) {
                    (void)close(wfd);
                    wfd = -1;
                }
                continue;
            }
            const int k = role[i];
            char buf[4096];
            ssize_t r = read(rfd[k], buf, sizeof buf);
            if (r > 0) {
                dest[k]->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                (void)close(rfd[k]);
                rfd[k] = -1;
            }
        }
    }
    res.status = wait_child(pid);
}

// Python's subprocess.run with input and both outputs captured, on the same child: one python3
// runs `count` of them in a loop (after a few unmeasured ones) and prints the mean wall time and
// its own mean CPU time per run, in microseconds. False when python3 is not there or fails.
bool python_exchange(int count, double& wall, double& cpu) {
    static const char script[] = R"(import resource, subprocess, sys, time
path, n = sys.argv[1], int(sys.argv[2])
msg = bytes(97 + i % 26 for i in range(100))
def once():
    r = subprocess.run([path, 'tee'], input=msg, capture_output=True)
    if r.returncode != 0 or r.stdout != msg or r.stderr != msg:
        sys.exit(3)
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
for _ in range(3):
    once()
c0, t0 = cpu(), time.perf_counter()
for _ in range(n):
    once()
t1, c1 = time.perf_counter(), cpu()
print((t1 - t0) / n * 1e6, (c1 - c0) / n * 1e6)
)";
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    std::string prog = "python3";
    std::string flag = "-c";
    std::string code = script;
    std::string path = writer_path;
    std::string n = std::to_string(count);
    char* argv[] = {&prog[0], &flag[0], &code[0], &path[0], &n[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    (void)close(p[1]);
    if (rc != 0) {
        (void)close(p[0]);
        return false;
    }
    RawBuffer text;
    read_realloc(p[0], text);
    (void)close(p[0]);
    int status = wait_child(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.length == 0)
        return false;
    std::string line(text.data, text.length);
    return std::sscanf(line.c_str(), "%lf %lf", &wall, &cpu) == 2;
}

void group_g() {
    std::string title = "g  100 bytes in, 100 out on each of stdout and stderr, three pipes";
    progress(title.c_str() + 3);
    std::vector<char> msg(small_len);
    for (size_t i = 0; i < small_len; ++i)
        msg[i] = static_cast<char>('a' + i % 26);
    const std::string expected(msg.begin(), msg.end());
    std::vector<Method> methods = {
        {"raw pipe2+posix_spawn+poll loop+waitpid",
         [&] {
             SmallResult res;
             double c0 = rusage_cpu_us();
             double t0 = now_us();
             raw_exchange(msg.data(), msg.size(), res);
             double t = now_us() - t0;
             run_cpu_us = rusage_cpu_us() - c0;
             if (res.out != expected || res.err != expected || res.status != 0)
                 fail("raw small exchange");
             return t;
         },
         {}},
        {"corvane Popen(input,output,error{PIPE}).communicate(msg, 100)",
         [&] {
             std::pair<corvane::Buffer, corvane::Buffer> res;
             int rc = -1;
             double c0 = rusage_cpu_us();
             double t0 = now_us();
             {
                 // The handle's end is part of the run: the raw loop has closed everything too.
                 corvane::Popen p({writer_path, "tee"}, corvane::input{corvane::PIPE},
                                  corvane::output{corvane::PIPE}, corvane::error{corvane::PIPE});
                 res = p.communicate(msg.data(), msg.size());
                 rc = p.retcode();
             }
             double t = now_us() - t0;
             run_cpu_us = rusage_cpu_us() - c0;
             if (res.first.view() != expected || res.second.view() != expected || rc != 0)
                 fail("corvane small exchange");
             return t;
         },
         {}},
    };
    const int rounds = rounds_for(1000, 30);
    run_rounds(methods, rounds, settings.brief ? 3 : 50);
    double py_wall = 0;
    double py_cpu = 0;
    const bool have_python = python_exchange(rounds, py_wall, py_cpu);
    if (!have_python)
        progress("g: python3 is missing or failed: no reference rows");
    // A reference row after the group's rows: no target, a ratio to the group's base.
    auto reference = [&](size_t first, double value, Kind kind) {
        Row ref;
        ref.group = rows[first].group;
        ref.name = "ref: python3 subprocess.run(input=, capture_output=True), mean of " +
                   std::to_string(rounds);
        ref.value = value;
        ref.kind = kind;
        ref.base = rows[first].base;
        rows.push_back(ref);
    };
    size_t first = rows.size();
    add_rows(title + ": wall time", methods, 0, 1, 1.05, "<= 1.05x");
    if (have_python)
        reference(first, py_wall, Kind::time_us);
    first = rows.size();
    add_rows(title + ": caller's CPU (getrusage user+sys)", cpu_figures(methods), 0, 1, 1.2,
             "<= 1.2x", Kind::cpu_us);
    if (have_python)
        reference(first, py_cpu, Kind::cpu_us);
}

// ---- h: waiting with a limit ----

// The child's stamp, taken just before it exits, in microseconds of CLOCK_MONOTONIC (the clock
// now_us reads, the same in every process).
double read_stamp_us(int fd) {
    char text[64];
    size_t got = 0;
    for (;;) {
        ssize_t r = read(fd, text + got, sizeof text - 1 - got);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (r == 0 || errno != EINTR)
            break;
    }
    text[got] = 0;
    return got == 0 ? -1 : std::strtod(text, nullptr) / 1e3;
}

// Both methods start the same child (writer stamp MS) with its output on a pipe, measure the
// caller's CPU time from just before the wait to just after it, and give as their figure the time
// from the child's stamp to the wait's return. The stamp is the child's last act before _exit,
// so both figures hold the same child teardown and the kernel's wake-up of the caller; what
// differs is only what each wait does once the child has ended. (Total wall time minus the sleep
// would also hold the launch and the sleep's own overshoot, which are larger and noisier than
// the difference to be seen.) The raw wait is what corvane's does by hand: pidfd_open, poll with
// the limit, waitpid, and closing the descriptor, which corvane also does once it has collected.
// The raw wait opens its descriptor inside the measured span; corvane has it from the launch.
void group_h() {
    const int ms = settings.brief ? 50 : settings.sleep_ms;
    const std::string ms_text = std::to_string(ms);
    std::string title = "h  wait with a 10 s limit on a child that sleeps " + ms_text + " ms";
    progress(title.c_str() + 3);
    std::vector<Method> methods = {
        {"raw pidfd_open+poll(10 s)+waitpid+close",
         [&] {
             int p[2];
             if (pipe2(p, O_CLOEXEC) != 0)
                 std::abort();
             std::string path = writer_path;
             std::string mode = "stamp";
             std::string arg = ms_text;
             char* argv[] = {&path[0], &mode[0], &arg[0], nullptr};
             posix_spawn_file_actions_t fa;
             posix_spawn_file_actions_init(&fa);
             posix_spawn_file_actions_adddup2(&fa, p[1], 1);
             pid_t pid = 0;
             if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0)
                 std::abort();
             posix_spawn_file_actions_destroy(&fa);
             (void)close(p[1]);

             double c0 = rusage_cpu_us();
             int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
             int status = -1;
             if (pfd >= 0) {
                 pollfd fd = {pfd, POLLIN, 0};
                 int ready;
                 while ((ready = poll(&fd, 1, 10000)) < 0 && errno == EINTR) {
                 }
                 if (ready == 1)
                     status = wait_child(pid);
                 (void)close(pfd);
             }
             double t = now_us();
             run_cpu_us = rusage_cpu_us() - c0;
             if (status == -1) {
                 fail("raw pidfd wait");
                 status = wait_child(pid);
             }
             double stamp = read_stamp_us(p[0]);
             (void)close(p[0]);
             if (status != 0 || stamp < 0)
                 fail("raw stamped child");
             return t - stamp;
         },
         {}},
        {"corvane Popen(output{PIPE}).wait(10s)",
         [&] {
             corvane::Popen p({writer_path, "stamp", ms_text.c_str()},
                              corvane::output{corvane::PIPE});
             double c0 = rusage_cpu_us();
             int rc = p.wait(std::chrono::seconds(10));
             double t = now_us();
             run_cpu_us = rusage_cpu_us() - c0;
             double stamp = read_stamp_us(fileno(p.output()));
             if (rc != 0 || stamp < 0)
                 fail("corvane stamped child");
             return t - stamp;
         },
         {}},
    };
    run_rounds(methods, rounds_for(11, 1), settings.brief ? 0 : 1);
    add_rows(title + ": caller's CPU in the wait", cpu_figures(methods), 0, 1, 1000,
             "< 1000 us CPU", Kind::cpu_us, false, true);
    add_rows(title + ": from the child's end to the wait's return", methods, 0, 1, 1.1, "<= 1.1x");
}

// ---- report ----

void print_table() {
    std::printf("\n%-72s %14s %8s  %-30s %s\n", "case", "median", "ratio", "target", "peak/out");
    std::string group;
    for (const Row& r : rows) {
        if (r.group != group) {
            group = r.group;
            std::printf("%s\n", group.c_str());
        }
        char value[32];
        // Small figures get a decimal: a few microseconds of difference matter there.
        const int decimals = r.value < 100 ? 1 : 0;
        if (r.kind == Kind::throughput)
            std::snprintf(value, sizeof value, "%.0f MiB/s", r.value);
        else if (r.kind == Kind::cpu_us)
            std::snprintf(value, sizeof value, "%.*f us CPU", decimals, r.value);
        else
            std::snprintf(value, sizeof value, "%.*f us", decimals, r.value);
        double ratio = r.base > 0 ? r.value / r.base : 0;
        char ratio_text[16] = "";
        if (r.base > 0)
            std::snprintf(ratio_text, sizeof ratio_text, "%.3fx", ratio);
        std::string verdict;
        if (!r.target.empty()) {
            bool ok;
            if (r.absolute_target)
                ok = r.value < r.limit;
            else if (r.higher_is_better)
                ok = ratio >= r.limit && (r.peak < 0 || r.peak <= 1.2);
            else
                ok = ratio <= r.limit;
            verdict = r.target + (ok ? "  met" : "  MISSED");
        }
        char peak[16] = "";
        if (r.peak >= 0)
            std::snprintf(peak, sizeof peak, "%.2fx", r.peak);
        std::printf("  %-70s %14s %8s  %-30s %s\n", r.name.c_str(), value, ratio_text,
                    verdict.c_str(), peak);
    }
}

// ---- i: every launch attribute ----

// What the child of group i applies; read-only once the rounds start.
struct Attributes {
    mode_t mask = 027;
    rlim_t nofile = 1024; // soft and hard; never above the caller's soft limit
    bool root = false;    // groups and ids are changed only as root, else left alone
    gid_t groups[1] = {65534};
    gid_t gid = 65534;
    uid_t uid = 65534;
    pid_t parent = 0;
    int kept[2] = {-1, -1}; // ascending, close-on-exec in the caller
};

Attributes attrs;

// The raw child, in the order corvane applies the same settings. The ids change through the
// system calls themselves: glibc's setresuid and friends signal every thread of the process to
// change theirs too, and after vfork those are the caller's threads. A parent already gone
// before prctl took hold is told by getppid, as prctl(2) advises.
__attribute__((noinline)) pid_t vfork_attributes() {
    pid_t pid = vfork();
    if (pid == 0) {
        const Attributes& a = attrs;
        for (int fd : a.kept)
            if (fcntl(fd, F_SETFD, 0) == -1)
                _exit(126);
        const unsigned first = static_cast<unsigned>(a.kept[0]);
        const unsigned second = static_cast<unsigned>(a.kept[1]);
        if ((first > 3 && syscall(SYS_close_range, 3U, first - 1, 0) == -1) ||
            (second > first + 1 && syscall(SYS_close_range, first + 1, second - 1, 0) == -1) ||
            syscall(SYS_close_range, second + 1, ~0U, 0) == -1)
            _exit(126);
        (void)umask(a.mask);
        const rlimit nofile = {a.nofile, a.nofile};
        const rlimit core = {0, 0};
        if (setrlimit(RLIMIT_NOFILE, &nofile) == -1 || setrlimit(RLIMIT_CORE, &core) == -1)
            _exit(126);
        if (setpgid(0, 0) == -1)
            _exit(126);
        if (a.root && (syscall(SYS_setgroups, 1, a.groups) == -1 ||
                       syscall(SYS_setresgid, a.gid, a.gid, a.gid) == -1 ||
                       syscall(SYS_setresuid, a.uid, a.uid, a.uid) == -1))
            _exit(126);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == -1)
            _exit(126);
        if (getppid() != a.parent)
            (void)kill(getpid(), SIGKILL);
        execve(true_path, true_argv, environ);
        _exit(127);
    }
    return pid;
}

double raw_vfork_attributes() {
    double t0 = now_us();
    int status = wait_child(vfork_attributes());
    double t = now_us() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("raw vfork with every attribute: status " + std::to_string(status));
    return t;
}

double corvane_attributes() {
    using namespace corvane;
    const Attributes& a = attrs;
    double t0 = now_us();
    int rc;
    if (a.root) {
        Popen p({"/bin/true"}, creation_mask{a.mask},
                resource_limit{RLIMIT_NOFILE, a.nofile, a.nofile},
                resource_limit{RLIMIT_CORE, 0, 0}, process_group{0}, extra_groups{{a.groups[0]}},
                group_id{a.gid}, user_id{a.uid}, parent_death_signal{SIGKILL},
                pass_fds{{a.kept[0], a.kept[1]}}, close_fds{true});
        rc = p.wait();
    } else {
        Popen p({"/bin/true"}, creation_mask{a.mask},
                resource_limit{RLIMIT_NOFILE, a.nofile, a.nofile},
                resource_limit{RLIMIT_CORE, 0, 0}, process_group{0}, parent_death_signal{SIGKILL},
                pass_fds{{a.kept[0], a.kept[1]}}, close_fds{true});
        rc = p.wait();
    }
    double t = now_us() - t0;
    if (rc != 0)
        fail("corvane with every attribute returned " + std::to_string(rc));
    return t;
}

void group_i() {
    progress("i: start and wait with every launch attribute");
    attrs.root = geteuid() == 0;
    attrs.parent = getpid();
    rlimit nofile{};
    (void)getrlimit(RLIMIT_NOFILE, &nofile);
    attrs.nofile = std::min<rlim_t>(attrs.nofile, nofile.rlim_cur);
    // Two descriptors to pass, with others around them that close_fds must close.
    std::vector<int> others;
    for (int i = 0; i < 8; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail("open /dev/null");
            return;
        }
        if (i == 2 || i == 5)
            attrs.kept[i == 2 ? 0 : 1] = fd;
        else
            others.push_back(fd);
    }
    std::vector<Method> methods = {
        {"raw vfork+execve+waitpid", raw_vfork_true, {}},
        {"raw vfork+the same calls+execve+waitpid", raw_vfork_attributes, {}},
        {"corvane Popen(every attribute).wait()", corvane_attributes, {}},
    };
    run_rounds(methods, rounds_for(1000, 40), settings.brief ? 3 : 50);
    std::string title = "i  start+wait /bin/true, every launch attribute";
    title += attrs.root ? " (to uid/gid 65534)" : " (not root: no groups or ids)";
    add_rows(title, methods, 1, 2, 1.05, "<= 1.05x");
    for (int fd : others)
        (void)close(fd);
    for (int fd : attrs.kept)
        (void)close(fd);
}

// ---- j: the caller's CPU per launch ----

// A batch of launches per run, so that the clock's reading and the run's own bookkeeping are
// spread thin; the figures are per launch. The CPU figure is this process's alone (its children
// run apart, in processes of their own, even while they share its memory before their exec).
int launch_batch = 20;

template <typename Launch>
double per_launch(Launch launch) {
    const double c0 = cpu_us();
    const double t0 = now_us();
    for (int i = 0; i < launch_batch; ++i)
        launch();
    const double t = now_us() - t0;
    run_cpu_us = (cpu_us() - c0) / launch_batch;
    return t / launch_batch;
}

// The raw launch with what corvane must do besides: every signal blocked in the caller from
// before the child exists until it has left this memory (the child restores the mask before its
// exec), the child on a stack of its own with a process descriptor from the clone itself
// (CLONE_PIDFD, as corvane's clone3 has it), a wait that leaves the child collectable (waitid
// WNOWAIT) before collecting it, and the descriptor closed. It leaves out what corvane does in
// user space (the handle, the plan, the argument vector) and the reset of signal handlers
// (clone3's CLONE_CLEAR_SIGHAND in corvane; this caller installs none). Without the process
// descriptor, it shows what that alone costs.
struct DutiesChild {
    sigset_t old_mask;
    int close_mode = 0;
};

int duties_entry(void* arg) {
    const DutiesChild& c = *static_cast<const DutiesChild*>(arg);
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &c.old_mask, nullptr, 8);
    if (c.close_mode == 1)
        (void)syscall(SYS_close_range, 3U, ~0U, 0);
    execve(true_path, true_argv, environ);
    _exit(127);
}

void raw_duties(int close_mode, bool with_pidfd) {
    static char* stack_top = nullptr; // mapped once, as corvane maps its child's stack per thread
    if (stack_top == nullptr) {
        const size_t size = 68 * 1024;
        void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mem == MAP_FAILED)
            std::abort();
        stack_top = static_cast<char*>(mem) + size;
    }
    DutiesChild c;
    c.close_mode = close_mode;
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &c.old_mask);
    int pfd = -1;
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (with_pidfd ? CLONE_PIDFD : 0);
    pid_t pid = clone(duties_entry, stack_top, flags, &c, &pfd);
    if (pid == -1 && with_pidfd && (errno == EMFILE || errno == ENFILE)) {
        // No descriptor to spare: the kernel refuses the whole clone, which is made again
        // without one at every launch. corvane does so once, then leaves the descriptor out
        // while none is free: this row shows what that spares.
        flags &= ~CLONE_PIDFD;
        pid = clone(duties_entry, stack_top, flags, &c, &pfd);
    }
    (void)pthread_sigmask(SIG_SETMASK, &c.old_mask, nullptr);
    if (pid == -1) {
        fail("raw clone");
        return;
    }
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
    int status = wait_child(pid);
    if (pfd >= 0)
        (void)close(pfd);
    else if ((flags & CLONE_PIDFD) != 0)
        fail("raw clone gave no process descriptor");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("raw clone with corvane's duties: status " + std::to_string(status));
}

void cpu_case(const std::string& title, int close_mode, bool close_fds, int rounds) {
    std::vector<Method> methods = {
        {close_mode == 1 ? "raw vfork+close_range+execve+waitpid" : "raw vfork+execve+waitpid",
         [close_mode] {
             return per_launch([close_mode] {
                 int status = wait_child(vfork_exec(true_path, true_argv, close_mode, 0));
                 if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                     fail("raw vfork: status " + std::to_string(status));
             });
         },
         {}},
        {"raw clone+sigmask+waitid, no pidfd",
         [close_mode] { return per_launch([close_mode] { raw_duties(close_mode, false); }); },
         {}},
        {"raw clone+sigmask+waitid+pidfd",
         [close_mode] { return per_launch([close_mode] { raw_duties(close_mode, true); }); },
         {}},
        {close_fds ? "corvane Popen(close_fds{true}).wait()"
                   : "corvane Popen({\"/bin/true\"}).wait()",
         [close_fds] {
             return per_launch([close_fds] {
                 int rc;
                 if (close_fds) {
                     corvane::Popen p({"/bin/true"}, corvane::close_fds{true});
                     rc = p.wait();
                 } else {
                     corvane::Popen p({"/bin/true"});
                     rc = p.wait();
                 }
                 if (rc != 0)
                     fail("corvane /bin/true returned " + std::to_string(rc));
             });
         },
         {}},
    };
    run_rounds(methods, rounds, settings.brief ? 1 : 10);
    // corvane once more, against the raw launch that does its duties.
    methods.push_back(methods[3]);
    methods.back().ratio_to = 2;
    add_rows(title + ": caller's CPU per launch", cpu_figures(methods), 0, 3, 1.1, "<= 1.1x",
             Kind::cpu_us);
    add_rows(title + ": wall time per launch", methods, 0, 3, 1.05, "<= 1.05x");
}

void group_j() {
    progress("j: the caller's CPU per launch");
    launch_batch = settings.brief ? 5 : 20;
    cpu_case("j  /bin/true", 0, false, rounds_for(200, 10));

    rlimit orig{};
    (void)getrlimit(RLIMIT_NOFILE, &orig);
    rlimit soft = orig;
    soft.rlim_cur = orig.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &soft);
    (void)getrlimit(RLIMIT_NOFILE, &soft);
    cpu_case("j  close_fds, open-file limit " + std::to_string(soft.rlim_cur) + ", 3 open", 1, true,
             rounds_for(200, 10));

    // Descriptors the child must not inherit, as a busy server holds them.
    const int wanted = settings.brief ? 2000 : 20000;
    // Room above them: at the limit, the process descriptor clone3 makes would fail the clone.
    // Fewer are opened where the limit cannot be raised far enough.
    const rlim_t room = static_cast<rlim_t>(wanted) + 100;
    rlimit raised = orig;
    if (raised.rlim_cur < room) {
        raised.rlim_cur = room;
        raised.rlim_max = std::max(raised.rlim_max, room); // as root; else the soft limit fails
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised.rlim_cur = raised.rlim_max = orig.rlim_max;
            (void)setrlimit(RLIMIT_NOFILE, &raised);
        }
    }
    (void)getrlimit(RLIMIT_NOFILE, &raised);
    const int limit = static_cast<int>(std::min<rlim_t>(raised.rlim_cur, room));
    const int count = std::min(wanted, limit - 100);
    std::vector<int> open_fds;
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        open_fds.push_back(null_fd);
    while (null_fd >= 0 && static_cast<int>(open_fds.size()) < count) {
        int fd = dup(null_fd);
        if (fd < 0)
            break;
        open_fds.push_back(fd);
    }
    if (static_cast<int>(open_fds.size()) < wanted)
        std::fprintf(stderr, "bench: %zu descriptors open, not %d (open-file limit %d)\n",
                     open_fds.size(), wanted, limit);
    launch_batch = settings.brief ? 2 : 10;
    cpu_case("j  close_fds, " + std::to_string(open_fds.size()) + " descriptors open", 1, true,
             rounds_for(100, 5));

    // The same with every descriptor taken: a clone that asks for a process descriptor is
    // refused, after the kernel has copied the descriptor table (and then released the copy).
    while (null_fd >= 0) {
        int fd = dup(null_fd);
        if (fd < 0)
            break;
        open_fds.push_back(fd);
    }
    cpu_case("j  close_fds, " + std::to_string(open_fds.size()) + " open, none free", 1, true,
             rounds_for(30, 3));
    for (int fd : open_fds)
        (void)close(fd);
    (void)setrlimit(RLIMIT_NOFILE, &orig);
}

void usage() {
    std::fprintf(stderr, "usage: bench [--brief] [--only abcdefghij] [--rounds N] [--big-gib G] "
                         "[--capture-mib M] [--cat-mib M] [--sleep-ms MS] [--no-thp]\n");
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--peak-case" && i + 2 < argc)
            return peak_case(argv[i + 1], std::strtoul(argv[i + 2], nullptr, 10));
        if (a == "--brief")
            settings.brief = true;
        else if (a == "--only")
            settings.only = value();
        else if (a == "--rounds")
            settings.rounds = std::atoi(value());
        else if (a == "--big-gib")
            settings.big_gib = std::atof(value());
        else if (a == "--capture-mib")
            settings.capture_mib = std::strtoul(value(), nullptr, 10);
        else if (a == "--cat-mib")
            settings.cat_mib = std::strtoul(value(), nullptr, 10);
        else if (a == "--sleep-ms")
            settings.sleep_ms = std::atoi(value());
        else if (a == "--no-thp")
            (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); // kept by the children and their execs
        else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    auto want = [](char g) { return settings.only.find(g) != std::string::npos; };
    if (want('a'))
        group_a();
    if (want('c'))
        group_c();
    if (want('d'))
        group_d();
    if (want('e'))
        group_e();
    if (want('f'))
        group_f();
    if (want('g'))
        group_g();
    if (want('h'))
        group_h();
    if (want('i'))
        group_i();
    if (want('j'))
        group_j();
    if (want('b'))
        group_b(); // last: its memory would slow the forks of the peak measurements
    print_table();
    if (failed) {
        std::fprintf(stderr, "bench: some results were wrong\n");
        return 1;
    }
    return 0;
}
