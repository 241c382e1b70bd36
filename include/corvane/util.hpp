// corvane/util.hpp: descriptor routines (corvane::util) that callers may use too: close-on-exec
// pipes, reads and writes that survive interruptions, the command splitter. Below the options.
#ifndef CORVANE_UTIL_HPP
#define CORVANE_UTIL_HPP

#include <corvane/errors.hpp>

#include <cerrno>  // errno, EINTR
#include <string>  // std::string
#include <utility> // std::pair
#include <vector>  // std::vector

#include <fcntl.h>    // fcntl, O_CLOEXEC, FD_CLOEXEC
#include <sys/wait.h> // waitpid
#include <unistd.h>   // pipe2, read, write

CORVANE_NAMESPACE_BEGIN

namespace util {

/// Sets or clears FD_CLOEXEC on fd; examines neither fcntl call.
inline void set_clo_on_exec(int fd, bool set = true) {
    int flags = fcntl(fd, F_GETFD, 0);
    if (set)
        flags |= FD_CLOEXEC;
    else
        flags &= ~FD_CLOEXEC;
    (void)fcntl(fd, F_SETFD, flags);
}

/// A pipe whose two ends are close-on-exec from the moment they exist, read end first.
/// Throws OSError `pipe failure`. The caller owns both ends.
inline std::pair<int, int> pipe_cloexec() {
    int fds[2];
#if defined(__APPLE__)
    if (pipe(fds) == -1)
        throw OSError("pipe failure", errno);
    set_clo_on_exec(fds[0], true);
    set_clo_on_exec(fds[1], true);
#else
    // pipe2 sets the flag atomically: no window in which another thread's child inherits it.
    if (pipe2(fds, O_CLOEXEC) == -1)
        throw OSError("pipe failure", errno);
#endif
    return {fds[0], fds[1]};
}

/// Reads until n bytes are in or end of file; returns the count placed, or -1 on failure.
/// Interrupted reads are repeated.
inline int read_atmost_n(int fd, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, buf + done, n - done);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(done);
}

/// Writes all n bytes; returns n, or -1 at the first failure.
/// Interrupted writes are repeated; SIGPIPE is not blocked here.
inline int write_n(int fd, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, buf + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(n);
}

/// Splits at every single delimiter character: consecutive delimiters give empty tokens, and the
/// result is never empty.
/// Quotes and backslashes mean nothing. Popen splits its command string with `" \t"`.
inline std::vector<std::string> split(const std::string& text, const std::string& delims) {
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find_first_of(delims, start);
        if (pos == std::string::npos) {
            tokens.emplace_back(text, start);
            return tokens;
        }
        tokens.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
}

/// Blocks until the child changes state; returns waitpid's result and the status word.
/// An interruption by a signal is not an end: waitpid is called again. Not for a handle's pid:
/// it would collect the child behind the handle's back.
inline std::pair<int, int> wait_for_child_exit(int pid) {
    int status = 0;
    int ret;
    do {
        ret = waitpid(pid, &status, 0);
    } while (ret == -1 && errno == EINTR);
    return {ret, status};
}

/// Reads fd to end of file into buf, growing it by 1.5 (new bytes zero); buf must hold at least
/// two bytes.
/// Returns the total, or -1 when the first read failed; a later failure keeps what was read.
template <typename Container>
int read_all(int fd, Container& buf) {
    size_t cur_size = buf.size();
    size_t room = cur_size;
    size_t total = 0;
    for (;;) {
        int rd = read_atmost_n(fd, buf.data() + total, room);
        if (rd >= 0 && static_cast<size_t>(rd) == room) {
            size_t new_size = static_cast<size_t>(static_cast<double>(cur_size) * 1.5);
            room = new_size - cur_size;
            buf.resize(new_size);
            cur_size = new_size;
            total += static_cast<size_t>(rd);
            continue;
        }
        if (rd == -1)
            return total > 0 ? static_cast<int>(total) : -1;
        total += static_cast<size_t>(rd);
        return static_cast<int>(total);
    }
}

} // namespace util

CORVANE_NAMESPACE_END

#endif // CORVANE_UTIL_HPP
