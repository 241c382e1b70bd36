// corvane/impl/options.ipp: the bodies of the redirection options: the files, pipes and copies of
// the caller's descriptors they open. Included by options.hpp in header-only mode, built once by
// src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_OPTIONS_IPP
#define CORVANE_IMPL_OPTIONS_IPP

#include <corvane/options.hpp>

#include <cerrno>    // errno
#include <stdexcept> // std::invalid_argument

#include <fcntl.h> // open, fcntl, O_CLOEXEC, F_DUPFD_CLOEXEC

CORVANE_NAMESPACE_BEGIN

namespace detail {

CORVANE_INLINE int open_redirect(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC, 0640);
    if (fd == -1) {
        const int err = errno;
        throw OSError("File not found: ", err, path);
    }
    return fd;
}

CORVANE_INLINE int copy_callers_fd(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy == -1)
        throw OSError("dup failed", errno);
    return copy;
}

CORVANE_INLINE void redirection::make_pipe() {
    std::pair<int, int> p = util::pipe_cloexec();
    read_fd = p.first;
    write_fd = p.second;
}

} // namespace detail

CORVANE_INLINE input::input(IOTYPE typ) {
    if (typ == PTY) {
        terminal = true;
        return;
    }
    if (typ == DEVNULL) {
        read_fd = detail::open_redirect("/dev/null", O_RDONLY);
        return;
    }
    if (typ != PIPE)
        throw std::invalid_argument("corvane: input accepts PIPE, not STDOUT or STDERR");
    make_pipe();
}

CORVANE_INLINE input::input(int fd) {
    read_fd = detail::copy_callers_fd(fd);
}

CORVANE_INLINE input::input(const char* path) {
    read_fd = detail::open_redirect(path, O_RDONLY);
}

CORVANE_INLINE output::output(IOTYPE typ) {
    if (typ == PTY) {
        terminal = true;
        return;
    }
    if (typ == DEVNULL) {
        write_fd = detail::open_redirect("/dev/null", O_WRONLY);
        return;
    }
    if (typ != PIPE)
        throw std::invalid_argument("corvane: output accepts PIPE, not STDOUT or STDERR");
    make_pipe();
}

CORVANE_INLINE output::output(int fd) {
    write_fd = detail::copy_callers_fd(fd);
}

CORVANE_INLINE output::output(const char* path) {
    write_fd = detail::open_redirect(path, O_RDWR | O_CREAT | O_APPEND);
}

CORVANE_INLINE error::error(IOTYPE typ) {
    if (typ == PTY) {
        terminal = true;
        return;
    }
    if (typ == STDOUT) {
        follow_output = true;
        return;
    }
    if (typ == DEVNULL) {
        write_fd = detail::open_redirect("/dev/null", O_WRONLY);
        return;
    }
    if (typ != PIPE)
        throw std::invalid_argument("corvane: error accepts PIPE or STDOUT, not STDERR");
    make_pipe();
}

CORVANE_INLINE error::error(int fd) {
    write_fd = detail::copy_callers_fd(fd);
}

CORVANE_INLINE error::error(const char* path) {
    write_fd = detail::open_redirect(path, O_RDWR | O_CREAT | O_APPEND);
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_OPTIONS_IPP
