// A tiny child program for the tests: reports what the library gave it.
//
//   probe argv            each argument (argv[0] included) followed by a NUL byte
//   probe env NAME        the variable's value; exit 3 when it is unset
//   probe environ         every environment entry followed by a NUL byte
//   probe cwd             the working directory
//   probe fds             the open descriptors, ascending, blank-separated
//   probe ids             pid, process group and session, blank-separated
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
//   CORVANE_PROBE_ARGV=1  in the environment: behaves as "argv" whatever the arguments
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
    return 2;
}
