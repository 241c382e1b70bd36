// corvane/impl/reading.ipp: the handle's terminal calls and its reading calls (read_until,
// read_some), which read standard output ahead into the exchange's kept bytes. Included by
// popen.hpp in header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_READING_IPP
#define CORVANE_IMPL_READING_IPP

#include <corvane/popen.hpp>

#include <cerrno>    // errno, EINTR, EAGAIN, EIO
#include <cstdio>    // fileno
#include <stdexcept> // std::invalid_argument, std::logic_error
#include <string>    // std::string

#include <poll.h>   // poll
#include <unistd.h> // read

CORVANE_NAMESPACE_BEGIN

namespace detail {

// One wait for standard output and one read of it, appended to the kept bytes: 1 when bytes
// came, 0 at the end of the output (a terminal says EIO there), -1 when the deadline passed.
CORVANE_INLINE int read_ahead(Communication& comm, const Deadline& deadline) {
    const int fd = fileno(comm.owner->output());
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, deadline.poll_ms());
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            throw OSError("poll failed", errno);
        }
        if (ready == 0) {
            if (deadline.passed())
                return -1;
            continue;
        }
        char buf[16384];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            comm.unread.append(buf, static_cast<size_t>(n));
            return 1;
        }
        if (n == 0 || errno == EIO)
            return 0;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue; // another reader of the caller's took the bytes first
        throw OSError("read failed", errno);
    }
}

// Hands out the first n kept bytes.
CORVANE_INLINE std::string take_unread(Communication& comm, size_t n) {
    std::string part = comm.unread.substr(0, n);
    comm.unread.erase(0, n);
    return part;
}

} // namespace detail

CORVANE_INLINE void Popen::settle_terminal() {
    if (term.streams == 0) {
        if (term.size_given || !term.echo || term.raw)
            throw std::invalid_argument("corvane: terminal_size, terminal_echo and terminal_raw "
                                        "need a stream on PTY");
        term.close_child_side(); // a terminal whose streams were all replaced
        detail::close_fd(term.master);
        return;
    }
    if (set_pgid) // the terminal's session leader leads its own group
        throw std::invalid_argument(
            "corvane: process_group and a stream on PTY exclude each other");
    // Standard error on the terminal beside standard output: one terminal, read once, through
    // output().
    if ((term.streams & detail::terminal_out) != 0 && (term.streams & detail::terminal_err) != 0)
        detail::close_fd(stream_set.stderr_rd);
    stream_set.terminal_ends = term.streams;
}

CORVANE_INLINE void Popen::resize_terminal(int rows, int cols) {
    if (term.master == -1)
        throw std::logic_error("corvane: resize_terminal: no stream is on PTY");
    detail::check_terminal_size("resize_terminal", rows, cols);
    term.resize(rows, cols);
}

CORVANE_INLINE detail::Deadline Popen::read_deadline(const char* who,
                                                     const std::chrono::nanoseconds* limit) {
    if (!child_started)
        throw std::logic_error(std::string("corvane: ") + who +
                               ": the deferred child was never started");
    if (stream_set.output() == nullptr)
        throw std::logic_error(std::string("corvane: ") + who +
                               ": standard output is not a pipe or a terminal");
    if (stream_set.comm.interrupted())
        throw std::logic_error(std::string("corvane: ") + who +
                               ": an interrupted communicate is still going on");
    return limit != nullptr ? detail::Deadline::after(*limit) : detail::Deadline();
}

CORVANE_INLINE std::string Popen::read_until_within(std::string_view delimiter,
                                                    const std::chrono::nanoseconds* limit) {
    if (delimiter.empty())
        throw std::invalid_argument("corvane: read_until: the delimiter is empty");
    const detail::Deadline deadline = read_deadline("read_until", limit);
    detail::Communication& comm = stream_set.comm;
    size_t from = 0; // where the delimiter may begin among bytes not yet searched
    for (;;) {
        const size_t at = comm.unread.find(delimiter.data(), from, delimiter.size());
        if (at != std::string::npos)
            return detail::take_unread(comm, at + delimiter.size());
        // A delimiter split between two reads begins within its length of the end.
        from =
            comm.unread.size() >= delimiter.size() ? comm.unread.size() - delimiter.size() + 1 : 0;
        const int got = detail::read_ahead(comm, deadline);
        if (got == 0)
            return detail::take_unread(comm, comm.unread.size());
        if (got < 0)
            throw TimeoutExpired(command_line(), *limit, comm.unread);
    }
}

CORVANE_INLINE std::string Popen::read_some_within(const std::chrono::nanoseconds* limit) {
    const detail::Deadline deadline = read_deadline("read_some", limit);
    detail::Communication& comm = stream_set.comm;
    if (comm.unread.empty() && detail::read_ahead(comm, deadline) < 0)
        throw TimeoutExpired(command_line(), *limit);
    return detail::take_unread(comm, comm.unread.size());
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_READING_IPP
