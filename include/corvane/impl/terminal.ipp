// corvane/impl/terminal.ipp: the bodies of the pseudo-terminal record: opening both sides, the
// copies each stream gets, the size and modes set before the launch, the end-of-input character.
// Included by detail/terminal.hpp in header-only mode, built once by src/corvane.cpp in compiled
// mode.
#ifndef CORVANE_IMPL_TERMINAL_IPP
#define CORVANE_IMPL_TERMINAL_IPP

#include <corvane/detail/terminal.hpp>

#include <cerrno>    // errno, EINTR, EAGAIN
#include <cstdlib>   // posix_openpt, unlockpt, ptsname_r
#include <stdexcept> // std::invalid_argument
#include <string>    // std::string

#include <fcntl.h>     // open, fcntl, O_RDWR, O_NOCTTY, O_CLOEXEC, F_DUPFD_CLOEXEC
#include <poll.h>      // poll
#include <sys/ioctl.h> // ioctl, TIOCSWINSZ, TIOCGPTPEER, struct winsize
#include <termios.h>   // tcgetattr, tcsetattr, cfmakeraw
#include <unistd.h>    // write, close

CORVANE_NAMESPACE_BEGIN

namespace detail {

// A descriptor on 0, 1 or 2 (the caller closed its own) moves above them, so that placing the
// child's streams never takes it for one of them.
CORVANE_INLINE int terminal_fd_above_2(int fd, const char* what) {
    if (fd == -1 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    (void)::close(fd);
    if (moved == -1)
        throw OSError(what, err);
    return moved;
}

CORVANE_INLINE void Terminal::open() {
    if (master != -1)
        return;
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m == -1)
        throw OSError("posix_openpt failed", errno);
    m = terminal_fd_above_2(m, "posix_openpt failed");
    if (::unlockpt(m) == -1) {
        const int err = errno;
        (void)::close(m);
        throw OSError("unlockpt failed", err);
    }
    int s = -1;
#ifdef TIOCGPTPEER
    // The child's side straight from the master: no path to look up, none to be swapped.
    s = ::ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
#endif
    if (s == -1) {
        char name[128];
        if (::ptsname_r(m, name, sizeof name) == 0)
            s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    if (s == -1) {
        const int err = errno;
        (void)::close(m);
        throw OSError("open failed", err);
    }
    try {
        s = terminal_fd_above_2(s, "open failed");
    } catch (...) {
        (void)::close(m);
        throw;
    }
    master = m;
    slave = s;
}

CORVANE_INLINE std::pair<int, int> Terminal::stream_ends() {
    const int child = copy_callers_fd(slave);
    try {
        return {child, copy_callers_fd(master)};
    } catch (...) {
        (void)::close(child);
        throw;
    }
}

CORVANE_INLINE void check_terminal_size(const char* who, int rows, int cols) {
    if (rows < 0 || rows > 65535 || cols < 0 || cols > 65535)
        throw std::invalid_argument(std::string("corvane: ") + who +
                                    ": rows and columns are from 0 to 65535");
}

CORVANE_INLINE void Terminal::resize(int new_rows, int new_cols) {
    struct winsize ws = {};
    ws.ws_row = static_cast<unsigned short>(new_rows);
    ws.ws_col = static_cast<unsigned short>(new_cols);
    if (::ioctl(master, TIOCSWINSZ, &ws) == -1)
        throw OSError("ioctl failed", errno);
    rows = new_rows;
    cols = new_cols;
}

CORVANE_INLINE void Terminal::prepare() {
    if (slave == -1)
        return;
    if (size_given)
        resize(rows, cols);
    if (echo && !raw)
        return; // a new terminal's modes are the default ones
    struct termios t;
    if (::tcgetattr(slave, &t) == -1)
        throw OSError("tcgetattr failed", errno);
    if (raw)
        ::cfmakeraw(&t);
    if (!echo)
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (::tcsetattr(slave, TCSANOW, &t) == -1)
        throw OSError("tcsetattr failed", errno);
}

// Writes the character(s) even on a descriptor the exchange made non-blocking; a terminal whose
// input stays full for a second (a child that reads nothing) gets none, rather than a wait
// without end.
CORVANE_INLINE void send_terminal_eof(int fd, bool line_open) {
    struct termios t;
    if (::tcgetattr(fd, &t) == -1 || (t.c_lflag & ICANON) == 0)
        return;
    const cc_t eof = t.c_cc[VEOF];
#ifdef _POSIX_VDISABLE
    if (eof == static_cast<cc_t>(_POSIX_VDISABLE))
        return;
#endif
    const char seq[2] = {static_cast<char>(eof), static_cast<char>(eof)};
    size_t n = line_open ? 2 : 1;
    size_t done = 0;
    int waits = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, seq + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < 10) {
            struct pollfd p = {fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        return;
    }
}

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_TERMINAL_IPP
