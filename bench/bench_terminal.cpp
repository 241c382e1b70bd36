// corvane's terminals against the raw calls, side by side in one run.
//
//   bench_terminal [--brief] [--rounds N] [--mib M] [--trips T]
//
// Groups:
//   t  M MiB (64) out of a child through its terminal: corvane's communicate on output{PTY}
//      against openpty + fork + a poll/read loop into one buffer
//   r  T (1,000) request/reply round trips with a static child that answers each line (the
//      writer's line echo; bc -q on a terminal runs readline, whose own echo and escape
//      sequences would measure readline), echo off: corvane's send + read_until against a raw
//      write + poll/read loop on openpty, and Python's pty + select as a reference
//   l  launch and wait for /bin/true with its output on a terminal: corvane against openpty +
//      vfork + setsid + TIOCSCTTY + execve + waitpid
//
// Methods run in turns (one of each per round); each figure is the median over the rounds, and
// ratios are to the raw method of the group. Nothing here asserts on a figure; the program fails
// only when a result is wrong.
#include <corvane.hpp>

#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
    size_t mib = 64;
    int trips = 1000;
};
Settings settings;
bool failed = false;

void fail(const std::string& what) {
    std::fprintf(stderr, "bench_terminal: WRONG RESULT: %s\n", what.c_str());
    failed = true;
}

using harness::median;
using harness::now_us;

struct Method {
    std::string name;
    std::function<double()> run; // microseconds; a negative figure is not counted
    std::vector<double> samples;
};

void run_rounds(std::vector<Method>& methods, int rounds) {
    for (int r = 0; r < rounds + 1; ++r) { // the first round warms up
        for (size_t k = 0; k < methods.size(); ++k) {
            Method& m = methods[(k + static_cast<size_t>(r)) % methods.size()];
            const double v = m.run();
            if (r > 0 && v >= 0)
                m.samples.push_back(v);
        }
    }
}

// Prints a group: each method's median, and its ratio to the first (the raw one). `per` names
// the unit of the figure; with `throughput` the figure is MiB/s and higher is better.
void report(const char* title, const std::vector<Method>& methods, bool throughput, double mib) {
    std::printf("\n%s\n", title);
    const double base = median(methods[0].samples);
    for (const Method& m : methods) {
        const double v = median(m.samples);
        if (m.samples.empty()) {
            std::printf("  %-58s  (not run)\n", m.name.c_str());
            continue;
        }
        if (throughput) {
            std::printf("  %-58s %9.1f MiB/s  %5.2fx of raw\n", m.name.c_str(), mib / (v / 1e6),
                        base / v);
        } else {
            std::printf("  %-58s %9.1f us      %5.2fx of raw time\n", m.name.c_str(), v, v / base);
        }
    }
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return status;
}

// A raw terminal for a child: both sides close-on-exec, echo as asked.
void raw_openpty(int& m, int& s, bool echo) {
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
        fail("openpty");
        std::exit(1);
    }
    (void)fcntl(m, F_SETFD, FD_CLOEXEC);
    (void)fcntl(s, F_SETFD, FD_CLOEXEC);
    if (!echo) {
        termios t{};
        (void)tcgetattr(s, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        (void)tcsetattr(s, TCSANOW, &t);
    }
}

// vfork + the child's session and terminal + execve, as a careful raw caller writes it.
__attribute__((noinline)) pid_t raw_spawn_on(int slave, bool in, char* const* argv) {
    pid_t pid = vfork();
    if (pid == 0) {
        if (in)
            (void)dup2(slave, 0);
        (void)dup2(slave, 1);
        (void)setsid();
        (void)ioctl(1, TIOCSCTTY, 0);
        execve(argv[0], argv, environ);
        _exit(127);
    }
    return pid;
}

// ---- t: throughput ----

std::string writer = CORVANE_BENCH_WRITER;

bool check_pattern(const char* data, size_t n) {
    for (size_t i = 0; i < n; i += 4093)
        if (data[i] != static_cast<char>('a' + i % 26))
            return false;
    return n == 0 || data[n - 1] == static_cast<char>('a' + (n - 1) % 26);
}

double raw_throughput(size_t n, std::vector<char>& buf) {
    const double t0 = now_us();
    int m, s;
    raw_openpty(m, s, true);
    std::string count = std::to_string(n);
    char* argv[] = {&writer[0], &count[0], nullptr};
    const pid_t pid = raw_spawn_on(s, false, argv);
    (void)close(s);
    size_t got = 0;
    for (;;) {
        pollfd p = {m, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            break;
        if (got == buf.size())
            buf.resize(buf.size() * 2);
        const ssize_t r = read(m, buf.data() + got, buf.size() - got);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (r == 0 || errno != EINTR)
            break; // EIO: the child side has closed
    }
    (void)wait_child(pid);
    (void)close(m);
    const double t = now_us() - t0;
    if (got != n || !check_pattern(buf.data(), got))
        fail("raw terminal capture: " + std::to_string(got) + " bytes");
    return t;
}

double corvane_throughput(size_t n) {
    const double t0 = now_us();
    corvane::Popen p({writer, std::to_string(n)}, corvane::output{corvane::PTY});
    corvane::Buffer out = p.communicate().first;
    const double t = now_us() - t0;
    if (out.length != n || !check_pattern(out.buf.data(), out.length))
        fail("corvane terminal capture: " + std::to_string(out.length) + " bytes");
    return t;
}

void group_t() {
    const size_t n = (settings.brief ? 4 : settings.mib) << 20;
    std::vector<char> buf(size_t{1} << 20);
    std::vector<Method> methods = {
        {"raw openpty+vfork+poll/read loop", [&] { return raw_throughput(n, buf); }, {}},
        {"corvane Popen(output{PTY}).communicate()", [&] { return corvane_throughput(n); }, {}},
    };
    run_rounds(methods, settings.rounds > 0 ? settings.rounds : settings.brief ? 2 : 7);
    report(("t  " + std::to_string(n >> 20) + " MiB out through a terminal").c_str(), methods, true,
           static_cast<double>(n >> 20));
}

// ---- r: round trips ----

// The request and the reply it gets: the line back, as the terminal shows it.
std::string request(int i) {
    return std::to_string(i) + "+1\n";
}
std::string reply(int i) {
    return std::to_string(i) + "+1\r\n";
}

std::vector<std::string> repl_command() {
    return {writer, "lines"};
}

double raw_trips(int trips) {
    int m, s;
    raw_openpty(m, s, false);
    std::vector<std::string> cmd = repl_command();
    std::vector<char*> argv;
    for (std::string& a : cmd)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = raw_spawn_on(s, true, argv.data());
    (void)close(s);
    const double t0 = now_us();
    std::string pending;
    char buf[4096];
    for (int i = 0; i < trips; ++i) {
        const std::string req = request(i);
        if (write(m, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
            fail("raw write");
        size_t nl;
        while ((nl = pending.find('\n')) == std::string::npos) {
            pollfd p = {m, POLLIN, 0};
            (void)poll(&p, 1, 10000);
            const ssize_t r = read(m, buf, sizeof buf);
            if (r <= 0) {
                fail("raw reply: end of output");
                break;
            }
            pending.append(buf, static_cast<size_t>(r));
        }
        if (pending.substr(0, nl + 1) != reply(i))
            fail("raw reply " + std::to_string(i) + ": " + pending);
        pending.erase(0, nl + 1);
    }
    const double t = now_us() - t0;
    const char eot = 4;
    (void)!write(m, &eot, 1);
    (void)wait_child(pid);
    (void)close(m);
    return t;
}

double corvane_trips(int trips) {
    using namespace corvane;
    Popen p(repl_command(), input{PTY}, output{PTY}, terminal_echo{false});
    const double t0 = now_us();
    for (int i = 0; i < trips; ++i) {
        p.send(request(i));
        const std::string got = p.read_until("\n", std::chrono::seconds(10));
        if (got != reply(i))
            fail("corvane reply " + std::to_string(i) + ": " + got);
    }
    const double t = now_us() - t0;
    (void)p.communicate();
    return t;
}

// Python's pty and select doing the same exchange; its own clock, so its start-up is not counted.
double python_trips(int trips) {
    static int available = -1;
    if (available == -1)
        available = std::system("python3 -c 'import pty, select' >/dev/null 2>&1") == 0 ? 1 : 0;
    if (available == 0)
        return -1;
    std::vector<std::string> cmd = repl_command();
    std::string script =
        "import os, pty, select, subprocess, sys, termios, time\n"
        "m, s = pty.openpty()\n"
        "t = termios.tcgetattr(s); t[3] &= ~(termios.ECHO | termios.ECHONL)\n"
        "termios.tcsetattr(s, termios.TCSANOW, t)\n"
        "p = subprocess.Popen(sys.argv[2:], stdin=s, stdout=s, start_new_session=True)\n"
        "os.close(s)\n"
        "t0 = time.perf_counter(); pending = b''\n"
        "for i in range(int(sys.argv[1])):\n"
        "    os.write(m, b'%d+1\\n' % i)\n"
        "    while b'\\n' not in pending:\n"
        "        select.select([m], [], [])\n"
        "        pending += os.read(m, 4096)\n"
        "    pending = pending[pending.index(b'\\n') + 1:]\n"
        "print((time.perf_counter() - t0) * 1e6)\n"
        "os.write(m, b'\\x04'); p.wait()\n";
    std::string line = "python3 -c \"$0\" " + std::to_string(trips);
    for (const std::string& a : cmd)
        line += " '" + a + "'";
    std::vector<std::string> argv = {"/bin/sh", "-c", line, script};
    try {
        corvane::Buffer out = corvane::check_output(argv);
        return std::atof(out.str().c_str());
    } catch (const std::exception& e) {
        fail(std::string("python3: ") + e.what());
        return -1;
    }
}

void group_r() {
    const int trips = settings.brief ? 50 : settings.trips;
    std::vector<Method> methods = {
        {"raw openpty+write+poll/read loop", [&] { return raw_trips(trips); }, {}},
        {"corvane send+read_until(\"\\n\", 10s)", [&] { return corvane_trips(trips); }, {}},
        {"python3 pty+select (reference)", [&] { return python_trips(trips); }, {}},
    };
    run_rounds(methods, settings.rounds > 0 ? settings.rounds : settings.brief ? 1 : 5);
    const std::string title =
        "r  " + std::to_string(trips) + " round trips with a line echo (echo off)";
    report(title.c_str(), methods, false, 0);
}

// ---- l: launch ----

double raw_launch() {
    char path[] = "/bin/true";
    char* argv[] = {path, nullptr};
    const double t0 = now_us();
    int m, s;
    raw_openpty(m, s, true);
    const pid_t pid = raw_spawn_on(s, false, argv);
    (void)close(s);
    const int st = wait_child(pid);
    (void)close(m);
    const double t = now_us() - t0;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        fail("raw /bin/true on a terminal");
    return t;
}

double corvane_launch() {
    const double t0 = now_us();
    corvane::Popen p({"/bin/true"}, corvane::output{corvane::PTY});
    const int rc = p.wait();
    const double t = now_us() - t0;
    if (rc != 0)
        fail("corvane /bin/true on a terminal");
    return t;
}

void group_l() {
    std::vector<Method> methods = {
        {"raw openpty+vfork+setsid+TIOCSCTTY+execve+waitpid", raw_launch, {}},
        {"corvane Popen({\"/bin/true\"}, output{PTY}).wait()", corvane_launch, {}},
    };
    run_rounds(methods, settings.rounds > 0 ? settings.rounds : settings.brief ? 20 : 500);
    report("l  launch and wait on a terminal", methods, false, 0);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--brief") {
            settings.brief = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            settings.rounds = std::atoi(argv[++i]);
        } else if (a == "--mib" && i + 1 < argc) {
            settings.mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--trips" && i + 1 < argc) {
            settings.trips = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_terminal [--brief] [--rounds N] [--mib M] "
                                 "[--trips T]\n");
            return 2;
        }
    }
    group_t();
    group_r();
    group_l();
    return failed ? 1 : 0;
}
