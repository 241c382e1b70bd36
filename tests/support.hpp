// Shared helpers of the test suites: the probe child, descriptor listing, a runner for checks in a
// copy of the test process with some of 0, 1 and 2 closed, and a fixture that fails a test which
// leaks a descriptor or leaves a child uncollected.
#pragma once

#include <corvane.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace support {

inline const char* probe() {
    return CORVANE_PROBE;
}

// The descriptors open in this process, ascending.
inline std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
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
    return fds;
}

// The valid bytes of a capture as a string.
inline std::string text(const corvane::Buffer& b) {
    return std::string(b.buf.data(), b.length);
}

// Splits NUL-terminated records (probe argv / environ).
inline std::vector<std::string> records(const corvane::Buffer& b) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < b.length; ++i) {
        if (b.buf[i] == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += b.buf[i];
        }
    }
    return out;
}

// The whole contents of a file; empty when it cannot be opened.
inline std::string read_file(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    (void)::close(fd);
    return out;
}

// Creates (or truncates) a file with exactly these bytes and mode, making its directories;
// throws when it cannot.
inline void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd == -1)
        throw std::runtime_error("cannot create " + path);
    int n = corvane::util::write_n(fd, data.data(), data.size());
    (void)::close(fd);
    if (n != static_cast<int>(data.size()) || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

// A fresh directory under /tmp (its real path), removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/corvane-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        char real[PATH_MAX];
        path = realpath(tmpl, real) != nullptr ? real : tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Calls launch with the options that are set, in order, leaving out the unset ones: a table row
// picks its redirections at run time, while a launch takes them as separate arguments.
template <typename Launch>
decltype(auto) with_options(Launch&& launch) {
    return launch();
}
template <typename Launch, typename Opt, typename... More>
decltype(auto) with_options(Launch&& launch, std::optional<Opt>& opt, More&... more) {
    if (!opt)
        return with_options(launch, more...);
    return with_options(
        [&](auto&&... rest) -> decltype(auto) {
            return launch(std::move(*opt), std::forward<decltype(rest)>(rest)...);
        },
        more...);
}

// Names the instances of a parameterised test after their case's `name`.
template <typename T>
std::string case_name(const ::testing::TestParamInfo<T>& param) {
    return param.param.name;
}

// Runs `check` in a forked copy of this test process whose descriptors `closed` are closed, and
// returns what went wrong there, empty when all is well: what `check` noted, an exception it let
// out, a descriptor leaked or closed, a child left uncollected. No test macros run in the copy:
// it reports through the pipe and its exit status. `prepare`, when given, runs in the copy before
// the closing (to put known files on 0, 1 and 2, which the test process itself must keep).
inline std::string with_closed(const std::vector<int>& closed,
                               const std::function<void(std::ostringstream&)>& check,
                               const std::function<void()>& prepare = {}) {
    int rep[2];
    if (::pipe2(rep, O_CLOEXEC) != 0)
        return "pipe failed";
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == -1) {
        (void)::close(rep[0]);
        (void)::close(rep[1]);
        return "fork failed";
    }
    if (pid == 0) {
        (void)::close(rep[0]);
        if (prepare)
            prepare();
        for (int fd : closed)
            (void)::close(fd);
        std::ostringstream fault;
        const std::vector<int> before = open_fds();
        try {
            check(fault);
        } catch (const std::exception& e) {
            fault << "exception: " << e.what() << "; ";
        } catch (const char* s) {
            fault << "exception: " << s << "; ";
        }
        if (open_fds() != before)
            fault << "descriptors leaked or closed; ";
        errno = 0;
        if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
            fault << "a child left uncollected; ";
        const std::string text = fault.str();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(rep[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(text.empty() ? 0 : 1);
    }
    (void)::close(rep[1]);
    std::string fault;
    char buf[512];
    ssize_t n;
    while ((n = ::read(rep[0], buf, sizeof buf)) > 0)
        fault.append(buf, static_cast<size_t>(n));
    (void)::close(rep[0]);
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid)
        return fault + "the copy was not collected";
    if (fault.empty() && !(WIFEXITED(st) && WEXITSTATUS(st) == 0))
        fault = "the copy ended with status " + std::to_string(st);
    return fault;
}

// What 0, 1 and 2 name, to tell afterwards whether a launch changed the caller's own.
class StandardFds {
public:
    StandardFds() {
        for (int fd = 0; fd < 3; ++fd)
            open[fd] = ::fstat(fd, &seen[fd]) == 0;
    }
    // "the caller's N changed; " for each that names another file now (or none), else "".
    std::string changed() const {
        std::string out;
        for (int fd = 0; fd < 3; ++fd) {
            struct stat now;
            const bool is_open = ::fstat(fd, &now) == 0;
            if (is_open != open[fd] ||
                (is_open && (now.st_ino != seen[fd].st_ino || now.st_dev != seen[fd].st_dev)))
                out += "the caller's " + std::to_string(fd) + " changed; ";
        }
        return out;
    }

private:
    struct stat seen[3] = {};
    bool open[3] = {};
};

// Makes this process (and the children it starts) fail close_range's unsharing with EINVAL, as
// kernels before 5.9 do, and with `unshare_too` every unshare with ENOMEM as well: a filter for
// a copy made by with_closed (it cannot be taken back). Returns false where none can be set.
inline bool refuse_table_unsharing(bool unshare_too) {
#if defined(__x86_64__) && defined(SYS_close_range)
    const unsigned unshare_flag = 2; // CLOSE_RANGE_UNSHARE
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unshare_flag, 0, 3),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unshare_too ? SYS_unshare : ~0U, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
    (void)unshare_too;
    return false;
#endif
}

// Descriptors and children are checked at the end of every test that uses it.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { fds_before = open_fds(); }
    void TearDown() override {
        EXPECT_EQ(open_fds(), fds_before) << "the test leaked or closed a descriptor";
        int st = 0;
        errno = 0;
        pid_t left = waitpid(-1, &st, WNOHANG);
        EXPECT_EQ(left, -1) << "a child was left uncollected";
        EXPECT_EQ(errno, ECHILD);
    }
    std::vector<int> fds_before;
};

// clone3 asked for a child that takes exactly `pid` (set_tid): 0 in the child, which is a copy of
// this process without the C library's fork bookkeeping and may make raw system calls only; the
// pid in the parent; -1 with errno where the system does not allow choosing the pid (before
// Linux 5.5, without CAP_SYS_ADMIN, or when the pid is taken).
inline long clone_with_pid(pid_t pid) {
#ifdef SYS_clone3
    // struct clone_args of <linux/sched.h> up to set_tid_size (80 bytes, the size that knows
    // set_tid).
    struct {
        uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
        uint64_t set_tid, set_tid_size;
    } args{};
    pid_t wanted = pid;
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
    args.set_tid_size = 1;
    return ::syscall(SYS_clone3, &args, sizeof args);
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace support
