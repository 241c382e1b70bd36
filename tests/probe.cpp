// A tiny child program for the tests: reports what the library gave it.
//
//   probe argv            each argument (argv[0] included) followed by a NUL byte
//   probe env NAME        the variable's value; exit 3 when it is unset
//   probe environ         every environment entry followed by a NUL byte
//   probe cwd             the working directory
//   probe fds             the open descriptors, ascending, blank-separated
//   probe ids             pid, process group and session, blank-separated
//   probe creds           "key value" lines: uid, euid, gid, egid, groups (ascending), umask
//                         (octal), pid, pgid, pdeathsig, then "limit NAME SOFT HARD" for nofile,
//                         core, cpu, fsize and nproc ("inf" for no limit)
//   probe read FD         copies descriptor FD to standard output until its end
//   probe sigs            blocked signals, then handled/ignored ones ("mask: ... ign: ...")
//   probe echo            copies standard input to standard output
//   probe count           reads standard input to its end and prints the byte count
//   probe exit N          exits with status N
//   probe kill SIG        sends itself SIG
//   probe spew N          writes N bytes to standard output and N to standard error
//   probe sleep MS        sleeps MS milliseconds, then exits 0
//   probe split N         reads standard input to its end, writes "out:" and the data to standard
//                         output, "err:" and the data to standard error, exits N
//   probe streams REPORT  reads standard input to its end ("#" and the errno when it cannot),
//                         writes "out:" and what it read to standard output and "err:" and it to
//                         standard error, then records in the file REPORT "fds: " and its open
//                         descriptors, and "out: " and "err: " with each write's errno (0: written)
//   probe stall           writes "E" to standard error, then "partial" to standard output, then
//                         sleeps until a signal ends it
//   probe await N         reads one byte of standard input (or its end), then exits N
//   probe ignore-term MS  ignores SIGTERM, writes "ready\n" to standard output, sleeps MS
//                         milliseconds, exits 0
//   probe trickle MS P... writes each piece P to standard output, MS milliseconds apart
//   probe grandchild C G  starts a grandchild that holds standard output and error while it sleeps
//                         G milliseconds; writes its pid and "\n", sleeps C milliseconds, exits 0
//   probe relay MS        copies standard input to standard output and then standard error in
//                         chunks of at most 16 KiB, sleeping MS milliseconds after each
//   probe drip MS N       writes N blocks of 1000 bytes of the spew pattern to both streams, MS
//                         milliseconds apart; N 0 writes until the pipes break
//   probe flood           enlarges its standard output pipe to 1 MiB and writes to it without a
//                         pause until it breaks
//   probe detach MS       writes "out" and "err", closes standard output and error, sleeps MS
//                         milliseconds, exits 0
//   probe complain exit N reads standard input to its end, copies it to standard error, exits N
//   probe complain kill SIG
//                         as above, then sends itself SIG
//   probe burst N         writes N bytes of the spew pattern to standard output and exits at once
//   probe tty             "tty I O E S F": isatty of 0, 1 and 2, whether it leads its session,
//                         and whether its group is the foreground of its controlling terminal
//   probe winsize         "size R C" of the terminal on standard output, then "winch R C" once
//                         SIGWINCH comes (at most 20 s), then exits 0
//   probe repl            writes "> ", then answers each input line L with "=L\n> "; at the end
//                         of its input writes "bye\n" and exits 0
//   probe burn MS         spins until it has used MS milliseconds of user time, then exits 0
//   probe sched           "key value" lines: nice, cpus (the affinity set, ascending), nnp
//                         (no_new_privs), ioprio (the kernel's value)
//   CORVANE_PROBE_ARGV=1  in the environment: behaves as "argv" whatever the arguments
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void put(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            std::exit(4);
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void put(int fd, const std::string& s) {
    put(fd, s.data(), s.size());
}

void sleep_ms(const char* ms) {
    long n = std::atol(ms);
    struct timespec ts = {static_cast<time_t>(n / 1000), static_cast<long>(n % 1000) * 1000000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Block `index` of the spew pattern on one stream: byte i of the stream is base + i % 26.
std::string pattern_block(size_t index, size_t len, char base) {
    std::string block(len, '\0');
    for (size_t i = 0; i < len; ++i)
        block[i] = static_cast<char>(base + static_cast<char>((index * len + i) % 26));
    return block;
}

// Reads standard input to its end, handing each chunk to `take`; false when a read fails.
template <typename Take>
bool read_stdin(Take take) {
    char buf[65536];
    for (;;) {
        ssize_t r = read(0, buf, sizeof buf);
        if (r == 0)
            return true;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        take(buf, static_cast<size_t>(r));
    }
}

// The open descriptors, ascending, blank-separated; false when they cannot be listed.
bool fds_text(std::string& out) {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return false;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    out.clear();
    for (int fd : fds) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(fd);
    }
    return true;
}

int list_fds() {
    std::string out;
    if (!fds_text(out))
        return 5;
    out += '\n';
    // Written to descriptor 1 when it is open, else to 2.
    int target = fcntl(1, F_GETFD) != -1 ? 1 : 2;
    put(target, out);
    return 0;
}

std::string limit_text(rlim_t v) {
    return v == RLIM_INFINITY ? std::string("inf") : std::to_string(v);
}

int print_creds() {
    std::string out = "uid " + std::to_string(getuid()) + "\neuid " + std::to_string(geteuid()) +
                      "\ngid " + std::to_string(getgid()) + "\negid " + std::to_string(getegid()) +
                      "\ngroups";
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && getgroups(n, groups.data()) != n)
        return 5;
    std::sort(groups.begin(), groups.end());
    for (gid_t g : groups)
        out += " " + std::to_string(g);
    // Reading the mask means setting it; this process has no other thread to see the change.
    const mode_t mask = umask(0);
    umask(mask);
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mask));
    out += std::string("\numask ") + octal;
    out += "\npid " + std::to_string(getpid()) + "\npgid " + std::to_string(getpgrp());
    int sig = 0;
    if (prctl(PR_GET_PDEATHSIG, &sig) != 0)
        return 5;
    out += "\npdeathsig " + std::to_string(sig) + "\n";
    const struct {
        const char* name;
        int resource;
    } limits[] = {{"nofile", RLIMIT_NOFILE},
                  {"core", RLIMIT_CORE},
                  {"cpu", RLIMIT_CPU},
                  {"fsize", RLIMIT_FSIZE},
                  {"nproc", RLIMIT_NPROC}};
    for (const auto& l : limits) {
        struct rlimit r;
        if (getrlimit(l.resource, &r) != 0)
            return 5;
        out += std::string("limit ") + l.name + " " + limit_text(r.rlim_cur) + " " +
               limit_text(r.rlim_max) + "\n";
    }
    put(1, out);
    return 0;
}

// Writes all of s to fd; 0, or the errno of the write that failed. A closed or misplaced stream
// is what the caller looks for, so a failure is recorded, not fatal.
int try_put(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(w);
    }
    return 0;
}

int report_streams(const char* report) {
    std::string data;
    if (!read_stdin([&data](const char* chunk, size_t n) { data.append(chunk, n); }))
        data = "#" + std::to_string(errno);
    const int out_err = try_put(1, "out:" + data);
    const int err_err = try_put(2, "err:" + data);
    std::string fds;
    if (!fds_text(fds))
        return 5;
    const std::string text = "fds: " + fds + "\nout: " + std::to_string(out_err) +
                             "\nerr: " + std::to_string(err_err) + "\n";
    int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return 5;
    put(fd, text);
    close(fd);
    return 0;
}

// Spins in user mode until the process has used `ms` milliseconds of CPU time.
// Burns user time until the kernel counts MS milliseconds of it: the kernel splits a process's
// CPU time into user and system by sampled ticks, so on a loaded machine a loop that counts its
// whole CPU time can be credited with less user time than it ran.
int burn(const char* ms) {
    const long long want = std::atoll(ms) * 1000LL;
    volatile unsigned long sink = 0;
    for (;;) {
        for (int i = 0; i < 100000; ++i)
            sink = sink + static_cast<unsigned long>(i);
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        if (static_cast<long long>(ru.ru_utime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec >= want)
            return 0;
    }
}

int print_sched() {
    errno = 0;
    const int nice_value = getpriority(PRIO_PROCESS, 0);
    if (errno != 0)
        return 5;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 5;
    const int nnp = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    const long ioprio = syscall(SYS_ioprio_get, 1, 0); // IOPRIO_WHO_PROCESS, this process
    if (nnp < 0 || ioprio < 0)
        return 5;
    std::string out = "nice " + std::to_string(nice_value) + "\ncpus";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus))
            out += " " + std::to_string(cpu);
    out += "\nnnp " + std::to_string(nnp) + "\nioprio " + std::to_string(ioprio) + "\n";
    put(1, out);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Started under a name that is not a mode (argv[1] "-c" from a shell launch): report argv.
    if (std::getenv("CORVANE_PROBE_ARGV") != nullptr) {
        for (int i = 0; i < argc; ++i)
            put(1, argv[i], std::strlen(argv[i]) + 1);
        return 0;
    }
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    if (mode == "argv") {
        for (int i = 0; i < argc; ++i)
            put(1, argv[i], std::strlen(argv[i]) + 1);
        return 0;
    }
    if (mode == "env" && argc > 2) {
        const char* v = std::getenv(argv[2]);
        if (v == nullptr)
            return 3;
        put(1, v, std::strlen(v));
        return 0;
    }
    if (mode == "environ") {
        for (char** e = environ; *e != nullptr; ++e)
            put(1, *e, std::strlen(*e) + 1);
        return 0;
    }
    if (mode == "cwd") {
        char buf[4096];
        if (getcwd(buf, sizeof buf) == nullptr)
            return 5;
        put(1, std::string(buf) + "\n");
        return 0;
    }
    if (mode == "fds")
        return list_fds();
    if (mode == "ids") {
        put(1, std::to_string(getpid()) + " " + std::to_string(getpgrp()) + " " +
                   std::to_string(getsid(0)) + "\n");
        return 0;
    }
    if (mode == "creds")
        return print_creds();
    if (mode == "read" && argc > 2) {
        const int fd = std::atoi(argv[2]);
        char buf[4096];
        for (;;) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r == 0)
                return 0;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return 6;
            }
            put(1, buf, static_cast<size_t>(r));
        }
    }
    if (mode == "sigs") {
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        std::string out = "mask:";
        for (int s = 1; s < 32; ++s)
            if (sigismember(&mask, s) == 1)
                out += " " + std::to_string(s);
        out += " ign:";
        for (int s = 1; s < 32; ++s) {
            struct sigaction sa;
            if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
                out += " " + std::to_string(s);
        }
        out += " handled:";
        for (int s = 1; s < 32; ++s) {
            struct sigaction sa;
            if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN &&
                sa.sa_handler != SIG_DFL)
                out += " " + std::to_string(s);
        }
        put(1, out + "\n");
        return 0;
    }
    if (mode == "echo" || mode == "count") {
        size_t total = 0;
        const bool echo = mode == "echo";
        if (!read_stdin([&](const char* data, size_t n) {
                total += n;
                if (echo)
                    put(1, data, n);
            }))
            return 6;
        if (!echo)
            put(1, std::to_string(total) + "\n");
        return 0;
    }
    if (mode == "exit" && argc > 2)
        return std::atoi(argv[2]);
    if (mode == "kill" && argc > 2) {
        signal(std::atoi(argv[2]), SIG_DFL);
        raise(std::atoi(argv[2]));
        return 7;
    }
    if (mode == "spew" && argc > 2) {
        size_t n = std::strtoull(argv[2], nullptr, 10);
        // Distinct, position-dependent bytes so that a lost or reordered block shows.
        std::string block(65536, '\0');
        size_t done = 0;
        while (done < n) {
            size_t len = std::min(block.size(), n - done);
            for (size_t i = 0; i < len; ++i)
                block[i] = static_cast<char>('a' + (done + i) % 26);
            put(1, block.data(), len);
            for (size_t i = 0; i < len; ++i)
                block[i] = static_cast<char>('A' + (done + i) % 26);
            put(2, block.data(), len);
            done += len;
        }
        return 0;
    }
    if (mode == "burst" && argc > 2) {
        const size_t n = std::strtoull(argv[2], nullptr, 10);
        std::string block(65536, '\0');
        for (size_t done = 0; done < n;) {
            const size_t len = std::min(block.size(), n - done);
            for (size_t i = 0; i < len; ++i)
                block[i] = static_cast<char>('a' + (done + i) % 26);
            put(1, block.data(), len);
            done += len;
        }
        return 0;
    }
    if (mode == "tty") {
        int term = -1;
        for (int fd = 0; fd < 3 && term == -1; ++fd)
            if (isatty(fd))
                term = fd;
        const bool leader = getsid(0) == getpid();
        const bool foreground = term != -1 && tcgetpgrp(term) == getpgrp();
        put(1, "tty " + std::to_string(isatty(0)) + " " + std::to_string(isatty(1)) + " " +
                   std::to_string(isatty(2)) + " " + std::to_string(leader ? 1 : 0) + " " +
                   std::to_string(foreground ? 1 : 0) + "\n");
        return 0;
    }
    if (mode == "winsize") {
        sigset_t winch;
        sigemptyset(&winch);
        sigaddset(&winch, SIGWINCH);
        sigprocmask(SIG_BLOCK, &winch, nullptr); // before the size is told: no change is missed
        auto size_line = [](const char* what) {
            struct winsize ws = {};
            (void)ioctl(1, TIOCGWINSZ, &ws);
            return std::string(what) + " " + std::to_string(ws.ws_row) + " " +
                   std::to_string(ws.ws_col) + "\n";
        };
        put(1, size_line("size"));
        const struct timespec limit = {20, 0};
        if (sigtimedwait(&winch, nullptr, &limit) != SIGWINCH)
            return 5;
        put(1, size_line("winch"));
        return 0;
    }
    if (mode == "repl") {
        put(1, "> ");
        std::string line;
        char c;
        for (;;) {
            const ssize_t r = read(0, &c, 1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            if (c != '\n') {
                line += c;
                continue;
            }
            put(1, "=" + line + "\n> ");
            line.clear();
        }
        put(1, "bye\n");
        return 0;
    }
    if (mode == "sleep" && argc > 2) {
        usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
        return 0;
    }
    if (mode == "split" && argc > 2) {
        std::string data;
        if (!read_stdin([&data](const char* chunk, size_t n) { data.append(chunk, n); }))
            return 6;
        put(1, "out:" + data);
        put(2, "err:" + data);
        return std::atoi(argv[2]);
    }
    if (mode == "streams" && argc > 2)
        return report_streams(argv[2]);
    if (mode == "stall") {
        put(2, "E");
        put(1, "partial");
        for (;;)
            pause();
    }
    if (mode == "await" && argc > 2) {
        char c;
        while (read(0, &c, 1) == -1 && errno == EINTR) {
        }
        return std::atoi(argv[2]);
    }
    if (mode == "ignore-term" && argc > 2) {
        signal(SIGTERM, SIG_IGN);
        put(1, "ready\n");
        sleep_ms(argv[2]);
        return 0;
    }
    if (mode == "trickle" && argc > 2) {
        for (int i = 3; i < argc; ++i) {
            if (i > 3)
                sleep_ms(argv[2]);
            put(1, argv[i], std::strlen(argv[i]));
        }
        return 0;
    }
    if (mode == "grandchild" && argc > 3) {
        pid_t pid = fork();
        if (pid == -1)
            return 8;
        if (pid == 0) {
            sleep_ms(argv[3]);
            _exit(0);
        }
        put(1, std::to_string(pid) + "\n");
        sleep_ms(argv[2]);
        return 0;
    }
    if (mode == "relay" && argc > 2) {
        std::vector<char> buf(16384);
        for (;;) {
            ssize_t r = read(0, buf.data(), buf.size());
            if (r == 0)
                return 0;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return 6;
            }
            put(1, buf.data(), static_cast<size_t>(r));
            put(2, buf.data(), static_cast<size_t>(r));
            sleep_ms(argv[2]);
        }
    }
    if (mode == "drip" && argc > 3) {
        const size_t blocks = std::strtoull(argv[3], nullptr, 10);
        for (size_t i = 0; blocks == 0 || i < blocks; ++i) {
            if (i > 0)
                sleep_ms(argv[2]);
            put(1, pattern_block(i, 1000, 'a'));
            put(2, pattern_block(i, 1000, 'A'));
        }
        return 0;
    }
    if (mode == "flood") {
        (void)fcntl(1, F_SETPIPE_SZ, 1 << 20); // a full pipe outlasts a reader's pause
        const std::string block(65536, 'f');
        for (;;)
            put(1, block);
    }
    if (mode == "complain" && argc > 3) {
        std::string data;
        if (!read_stdin([&data](const char* chunk, size_t n) { data.append(chunk, n); }))
            return 6;
        put(2, data);
        const int n = std::atoi(argv[3]);
        if (std::strcmp(argv[2], "kill") == 0) {
            signal(n, SIG_DFL);
            raise(n);
            return 7;
        }
        return n;
    }
    if (mode == "burn" && argc > 2)
        return burn(argv[2]);
    if (mode == "sched")
        return print_sched();
    if (mode == "detach" && argc > 2) {
        put(1, "out");
        put(2, "err");
        close(1);
        close(2);
        sleep_ms(argv[2]);
        return 0;
    }
    return 2;
}
