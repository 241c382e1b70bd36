// corvane/impl/cgroup.ipp: the bodies of the child's cgroup. Included by detail/cgroup.hpp in
// header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_CGROUP_IPP
#define CORVANE_IMPL_CGROUP_IPP

#include <corvane/detail/cgroup.hpp>

#include <atomic>  // std::atomic
#include <cerrno>  // errno, EEXIST, ENOENT, EOPNOTSUPP
#include <cstdlib> // strtoull
#include <string>  // std::string, std::to_string
#include <utility> // std::move

#include <fcntl.h>     // open, openat, O_DIRECTORY, O_CLOEXEC
#include <poll.h>      // poll, POLLPRI
#include <signal.h>    // kill, SIGKILL
#include <sys/stat.h>  // mkdirat
#include <sys/types.h> // pid_t
#include <unistd.h>    // read, write, lseek, rmdir, getpid
#ifdef __linux__
#include <sys/vfs.h> // fstatfs
#endif

CORVANE_NAMESPACE_BEGIN

namespace detail {

constexpr long cgroup2_magic = 0x63677270; // CGROUP2_SUPER_MAGIC
constexpr long cgroup1_magic = 0x27e0eb;   // CGROUP_SUPER_MAGIC

// A placement's failure, worded as a child step's: `<step> failed : <strerror>`, the path as the
// file.
[[noreturn]] CORVANE_INLINE void raise_cgroup_failure(const char* step, int err,
                                                      const std::string& file) {
    throw CalledProcessError(OSError(std::string(step) + " failed", err).what(), step, err, file);
}

// The whole of a small file (a cgroup's, or one of /proc); false with errno set when it cannot be
// read.
CORVANE_INLINE bool read_whole(int at, const char* name, std::string& out) {
    const int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            (void)::close(fd);
            errno = err;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    (void)::close(fd);
    return true;
}

// The number after `key ` at the start of a line of text (cpu.stat, cgroup.events); 0 if none.
CORVANE_INLINE unsigned long long keyed_value(const std::string& text, const std::string& key) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, key.size(), key) == 0 && at + key.size() < end &&
            text[at + key.size()] == ' ')
            return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
        at = end + 1;
    }
    return 0;
}

// A mountinfo field with its octal escapes (`\040` for a blank) undone.
CORVANE_INLINE std::string unescape_field(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

CORVANE_INLINE std::string own_cgroup_directory() {
    std::string groups;
    if (!read_whole(AT_FDCWD, "/proc/self/cgroup", groups))
        return std::string();
    std::string rel;
    bool found = false;
    for (size_t at = 0; at < groups.size();) {
        size_t end = groups.find('\n', at);
        if (end == std::string::npos)
            end = groups.size();
        if (groups.compare(at, 3, "0::") == 0) {
            rel = groups.substr(at + 3, end - at - 3);
            found = true;
            break;
        }
        at = end + 1;
    }
    std::string mounts;
    if (!found || !read_whole(AT_FDCWD, "/proc/self/mountinfo", mounts)) {
        errno = ENOENT;
        return std::string();
    }
    for (size_t at = 0; at < mounts.size();) {
        size_t end = mounts.find('\n', at);
        if (end == std::string::npos)
            end = mounts.size();
        const std::string line = mounts.substr(at, end - at);
        at = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source options
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::string fields[5];
        size_t pos = 0;
        for (std::string& f : fields) {
            const size_t blank = line.find(' ', pos);
            f = line.substr(pos, blank - pos);
            pos = blank == std::string::npos ? line.size() : blank + 1;
        }
        const std::string root = unescape_field(fields[3]);
        const std::string point = unescape_field(fields[4]);
        if (rel.compare(0, root.size(), root) != 0)
            continue; // a mount of another subtree
        std::string rest = root == "/" ? rel : rel.substr(root.size());
        while (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        return point + rest;
    }
    errno = ENOENT;
    return std::string();
}

CORVANE_INLINE ControlGroup::ControlGroup(ControlGroup&& other) noexcept
    : what(other.what), dir(std::move(other.dir)), parent(std::move(other.parent)),
      dir_fd(other.dir_fd), procs(other.procs), kept_usage(other.kept_usage) {
    other.what = none;
    other.dir_fd = -1;
    other.procs = -1;
}

CORVANE_INLINE ControlGroup::~ControlGroup() {
    close_fd(procs);
    close_fd(dir_fd);
}

CORVANE_INLINE void ControlGroup::place_in(std::string directory) {
    what = existing;
    dir = std::move(directory);
    parent.clear();
}

CORVANE_INLINE void ControlGroup::make_own(std::string parent_dir) {
    what = own;
    parent = std::move(parent_dir);
    dir.clear();
}

// Opens the cgroup's directory and its cgroup.procs, after checking that it is cgroup v2: a v1
// directory takes the same writes, but CLONE_INTO_CGROUP, cgroup.kill and cgroup.events are v2's.
CORVANE_INLINE void ControlGroup::open_directory(const char* step, bool with_procs) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        raise_cgroup_failure(step, errno, dir);
#ifdef __linux__
    struct statfs fs;
    if (::fstatfs(fd, &fs) == -1) {
        const int err = errno;
        close_fd(fd);
        raise_cgroup_failure(step, err, dir);
    }
    const long magic = static_cast<long>(fs.f_type);
#else
    const long magic = 0;
#endif
    if (magic != cgroup2_magic) {
        close_fd(fd);
        throw CalledProcessError(std::string(step) + " failed : not a cgroup v2 directory" +
                                     (magic == cgroup1_magic ? " (cgroup v1)" : ""),
                                 step, EOPNOTSUPP, dir);
    }
    procs = with_procs ? ::openat(fd, "cgroup.procs", O_WRONLY | O_CLOEXEC) : -1;
    if (with_procs && procs == -1) {
        const int err = errno;
        close_fd(fd);
        raise_cgroup_failure(step, err, dir);
    }
    dir_fd = fd;
}

CORVANE_INLINE void ControlGroup::prepare() {
    if (what == none || dir_fd != -1)
        return;
    if (what == existing) {
        open_directory("cgroup", true);
        return;
    }
    std::string base = parent;
    if (base.empty()) {
        base = own_cgroup_directory();
        if (base.empty())
            throw CalledProcessError("own_cgroup failed : no cgroup v2 hierarchy is mounted",
                                     "own_cgroup", ENOENT, "/proc/self/cgroup");
    }
    // The parent is checked first: a v1 hierarchy would take the new directory as well.
    dir = base;
    open_directory("own_cgroup", false);
    close_fd(dir_fd);
    static std::atomic<unsigned long> counter{0};
    const std::string stem = base + "/corvane-" + std::to_string(::getpid()) + "-";
    for (;;) {
        dir = stem + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
        if (::mkdir(dir.c_str(), 0755) == 0)
            break;
        if (errno != EEXIST) // a name left by an earlier process with this pid is passed over
            raise_cgroup_failure("own_cgroup", errno, dir);
    }
    try {
        open_directory("own_cgroup", true);
    } catch (...) {
        (void)::rmdir(dir.c_str());
        throw;
    }
}

CORVANE_INLINE void ControlGroup::close_launch_fds() noexcept {
    close_fd(procs);
    if (what != own)
        close_fd(dir_fd);
}

CORVANE_INLINE void ControlGroup::discard() noexcept {
    close_fd(procs);
    if (what == own && dir_fd != -1 && ::rmdir(dir.c_str()) == 0)
        close_fd(dir_fd);
    if (what != own)
        close_fd(dir_fd);
}

CORVANE_INLINE std::string ControlGroup::read_entry(const char* name) const {
    std::string text;
    if (!read_whole(dir_fd, name, text))
        throw OSError(std::string("read of ") + name + " failed", errno, dir);
    return text;
}

CORVANE_INLINE void ControlGroup::write_entry(const char* name, const char* text) const {
    const int fd = ::openat(dir_fd, name, O_WRONLY | O_CLOEXEC);
    size_t len = 0;
    while (text[len] != '\0')
        ++len;
    if (fd == -1 || ::write(fd, text, len) != static_cast<ssize_t>(len)) {
        const int err = errno;
        if (fd != -1)
            (void)::close(fd);
        throw OSError(std::string("write to ") + name + " failed", err, dir);
    }
    (void)::close(fd);
}

// Waits until cgroup.events says `key value`: the file signals each change with POLLPRI.
CORVANE_INLINE bool ControlGroup::wait_events(const char* key, const char* value,
                                              const Deadline& deadline) const {
    int fd = ::openat(dir_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        throw OSError("read of cgroup.events failed", errno, dir);
    struct Closer {
        int& fd;
        ~Closer() { close_fd(fd); }
    } closer{fd};
    const std::string want = std::string(key) + " " + value;
    for (;;) {
        // Read before each poll: a change between the read and the poll still wakes the poll.
        std::string text;
        char buf[512];
        if (::lseek(fd, 0, SEEK_SET) == -1)
            throw OSError("read of cgroup.events failed", errno, dir);
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw OSError("read of cgroup.events failed", errno, dir);
            }
            text.append(buf, static_cast<size_t>(n));
        }
        const size_t at = text.find(want);
        if (at != std::string::npos && (at == 0 || text[at - 1] == '\n'))
            return true;
        struct pollfd pfd = {fd, POLLPRI, 0};
        const int ready = ::poll(&pfd, 1, deadline.poll_ms());
        if (ready == -1 && errno != EINTR)
            throw OSError("poll failed", errno);
        if (ready == 0 && deadline.passed())
            return false;
    }
}

CORVANE_INLINE void ControlGroup::signal_all(int sig) {
    if (!live())
        return;
    if (sig == SIGKILL) {
        const int fd = ::openat(dir_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
        if (fd != -1) {
            const ssize_t n = ::write(fd, "1", 1);
            const int err = errno;
            (void)::close(fd);
            if (n != 1)
                throw OSError("write to cgroup.kill failed", err, dir);
            return;
        }
        if (errno != ENOENT) // before Linux 5.14 there is no cgroup.kill: freeze as below
            throw OSError("write to cgroup.kill failed", errno, dir);
    }
    if (!populated())
        return;
    // Frozen, no process can fork a new one or end before its pid is signalled; the signals
    // wait, pending, until the thaw.
    write_entry("cgroup.freeze", "1");
    struct Thaw {
        const ControlGroup& group;
        ~Thaw() {
            try {
                group.write_entry("cgroup.freeze", "0");
            } catch (...) { // the signals went out; a thaw that fails leaves the tree frozen
            }
        }
    } thaw{*this};
    (void)wait_events("frozen", "1", Deadline());
    const std::string pids = read_entry("cgroup.procs");
    for (size_t at = 0; at < pids.size();) {
        size_t end = pids.find('\n', at);
        if (end == std::string::npos)
            end = pids.size();
        const pid_t pid = static_cast<pid_t>(std::strtol(pids.c_str() + at, nullptr, 10));
        if (pid > 0)
            (void)::kill(pid, sig);
        at = end + 1;
    }
}

CORVANE_INLINE bool ControlGroup::populated() const {
    return keyed_value(read_entry("cgroup.events"), "populated") != 0;
}

CORVANE_INLINE bool ControlGroup::wait_empty(const Deadline& deadline) const {
    if (!live())
        return true;
    return wait_events("populated", "0", deadline);
}

CORVANE_INLINE bool ControlGroup::remove_if_empty() noexcept {
    if (!live())
        return true;
    try {
        if (populated())
            return false;
        kept_usage = usage();
    } catch (...) {
        return false;
    }
    if (::rmdir(dir.c_str()) == -1)
        return false;
    close_fd(dir_fd);
    return true;
}

CORVANE_INLINE ResourceUsage ControlGroup::usage() const {
    if (!live())
        return kept_usage;
    ResourceUsage u;
    const std::string cpu = read_entry("cpu.stat");
    u.user_time = std::chrono::microseconds(keyed_value(cpu, "user_usec"));
    u.system_time = std::chrono::microseconds(keyed_value(cpu, "system_usec"));
    std::string peak;
    if (read_whole(dir_fd, "memory.peak", peak)) // only where the memory controller is on
        u.max_rss = std::strtoull(peak.c_str(), nullptr, 10);
    return u;
}

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_CGROUP_IPP
