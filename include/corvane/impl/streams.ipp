// corvane/impl/streams.ipp: the bodies of the stream set and its exchange. Included by
// detail/streams.hpp in header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_STREAMS_IPP
#define CORVANE_IMPL_STREAMS_IPP

#include <corvane/detail/streams.hpp>

#include <cerrno>  // errno, EINTR, EAGAIN, EPIPE
#include <cstdio>  // fdopen, setvbuf, fflush, fclose
#include <cstring> // memcpy
#include <cwchar>  // fwide
#include <memory>  // std::unique_ptr
#include <string>  // std::string

#include <fcntl.h>   // fcntl, O_NONBLOCK
#include <limits.h>  // PIPE_BUF
#include <poll.h>    // poll
#include <pthread.h> // pthread_sigmask
#include <signal.h>  // sigset_t, sigtimedwait, SIGPIPE
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h> // __fpending, __fpurge
#define CORVANE_HAVE_FPENDING 1
#endif
// glibc's FILE shows its write area (uClibc defines __GLIBC__ too, with a FILE of its own).
#if defined(__GLIBC__) && !defined(__UCLIBC__) && defined(CORVANE_HAVE_FPENDING)
#define CORVANE_STDIO_WRITE_AREA 1
#endif
#include <unistd.h> // read, write, close

CORVANE_NAMESPACE_BEGIN

namespace detail {

CORVANE_INLINE Streams::Streams(Streams&& other) noexcept
    : in_file(std::move(other.in_file)), out_file(std::move(other.out_file)),
      err_file(std::move(other.err_file)), buffer_size(other.buffer_size), stdin_wr(other.stdin_wr),
      stdin_rd(other.stdin_rd), stdout_wr(other.stdout_wr), stdout_rd(other.stdout_rd),
      stderr_wr(other.stderr_wr), stderr_rd(other.stderr_rd), terminal_ends(other.terminal_ends),
      comm(this), raw_owned(other.raw_owned) {
    comm.output_capacity = other.comm.output_capacity;
    comm.error_capacity = other.comm.error_capacity;
    comm.ex = std::move(other.comm.ex);
    comm.unread = std::move(other.comm.unread);
    comm.line_open = other.comm.line_open;
    other.stdin_wr = other.stdin_rd = other.stdout_wr = -1;
    other.stdout_rd = other.stderr_wr = other.stderr_rd = -1;
    other.raw_owned = 0;
}

// Blocks SIGPIPE in the calling thread while the parent writes to a child that may have stopped
// reading, and discards the one this thread's write raised, so that the write fails with EPIPE
// instead of ending the caller's process. No handler is installed; the disposition is untouched.
class SigpipeGuard {
public:
    SigpipeGuard() noexcept {
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        (void)sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        (void)pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (broke && !was_pending) {
            sigset_t pending;
            sigemptyset(&pending);
            (void)sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const struct timespec zero = {0, 0};
                while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    bool broke = false; // set when a write failed with EPIPE

private:
    sigset_t pipe_set;
    sigset_t old_mask;
    bool was_pending = false;
};

// Closes an input handle without ever waiting for the child. Bytes still in stdio's buffer
// (written to input() and never sent by send or communicate) go as far as the pipe takes them at
// once; the rest is dropped: a blocking flush lasts as long as the child does not read, which a
// destructor must not wait for. Under the SIGPIPE guard.
CORVANE_INLINE void close_writer(FILE* fp) {
#ifdef CORVANE_HAVE_FPENDING
    const bool pending = __fpending(fp) > 0;
#else
    const bool pending = true;
#endif
    if (pending) {
        SigpipeGuard guard;
        guard.broke = true;
        const int fd = fileno(fp);
        const int flags = fd == -1 ? -1 : ::fcntl(fd, F_GETFL);
        if (flags != -1 && (flags & O_NONBLOCK) == 0)
            (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK); // the descriptor goes with the close
        (void)std::fclose(fp);
        return;
    }
    (void)std::fclose(fp);
}

// A stdio handle's deleter: closes the stream, then frees the buffer the library gave it, which
// stdio uses until the close. The handle calls it exactly once, wherever the handle has moved.
struct FileCloser {
    char* buffer; // from new[], or null
    bool writer;
    void operator()(FILE* fp) const noexcept {
        if (writer)
            close_writer(fp);
        else
            (void)std::fclose(fp);
        delete[] buffer;
    }
};

CORVANE_INLINE void Streams::set_handle(FileHandle& handle, FILE* fp, bool writer, char* buffer) {
    if (fp == nullptr) {
        delete[] buffer;
        handle.reset();
        return;
    }
    // If the control block cannot be allocated, shared_ptr itself calls the deleter before the
    // failure passes on.
    handle.reset(fp, FileCloser{buffer, writer});
}

// Hands one parent end to its stdio handle. Until fdopen succeeds the field owns the end (a
// failing fdopen leaves the stream unconnected and closes it); from then on the stream does, and
// a handle that cannot be allocated closes the stream as the failure passes on. bufsize's n bytes
// come from the library: given no buffer, setvbuf ignores the size (glibc and musl take one of
// their own choosing). The buffer is allocated first, while the field still owns the end.
CORVANE_INLINE void Streams::wrap(int& fd, unsigned end, FileHandle& handle, const char* mode,
                                  bool writer) {
    if ((raw_owned & end) == 0 || fd == -1)
        return;
    const bool buffered = buffer_size > 1;
    std::unique_ptr<char[]> buffer(buffered ? new char[static_cast<size_t>(buffer_size)] : nullptr);
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr)
        close_fd(fd);
    raw_owned &= ~end;
    if (fp != nullptr && buffered) {
        (void)std::setvbuf(fp, buffer.get(), _IOFBF, static_cast<size_t>(buffer_size));
#ifdef CORVANE_STDIO_WRITE_AREA
        // glibc writes straight through a buffer under 128 bytes until its write area exists; a
        // byte put and purged makes it, so that a short write is held as in a larger buffer.
        if (writer) {
            (void)std::fputc(0, fp);
            __fpurge(fp);
        }
#endif
    } else if (fp != nullptr) {
        (void)std::setvbuf(fp, nullptr, _IONBF, 0);
    }
    set_handle(handle, fp, writer, buffer.release());
}

CORVANE_INLINE void Streams::setup_comm_channels() {
    wrap(stdin_wr, in_end, in_file, "wb", true);
    wrap(stdout_rd, out_end, out_file, "rb", false);
    wrap(stderr_rd, err_end, err_file, "rb", false);
    raw_owned = 0; // the ends that were -1 have nothing to own
}

} // namespace detail

// ==========================================================================
// Capture and exchange
// ==========================================================================

namespace detail {

// Reads fd to end of file into b (see Capture). Returns the byte count, or -1 when the first
// read failed; a later failure keeps what was read.
CORVANE_INLINE long long capture(int fd, Buffer& b, size_t initial) {
    Capture c;
    c.start(initial);
    for (;;) {
        ssize_t r = c.read_once(fd);
        if (r > 0)
            continue;
        if (r < 0 && c.size() == 0)
            return -1;
        break;
    }
    b = c.finish();
    return static_cast<long long>(b.length);
}

// Moves the bytes stdio holds for the input to the end of `to`, leaving its buffer empty, so that
// the library writes them itself: a C library drops its whole buffer when the write that flushes
// it fails, also when a signal only interrupted it or a non-blocking descriptor had no room. Where
// the write area cannot be seen (another C library, a wide stream) stdio flushes it instead, under
// the SIGPIPE guard. Returns 0, or the errno of a failed flush (an interruption is not one).
CORVANE_INLINE int take_buffered(FILE* fp, std::string& to) {
#ifdef CORVANE_STDIO_WRITE_AREA
    if (fwide(fp, 0) <= 0) {
        if (fp->_IO_write_ptr > fp->_IO_write_base) {
            to.append(fp->_IO_write_base, fp->_IO_write_ptr);
            __fpurge(fp);
        }
        std::clearerr(fp);
        return 0;
    }
#else
    (void)to;
#endif
    SigpipeGuard guard;
    int err = 0;
    if (std::fflush(fp) == EOF && errno != EINTR && errno != EAGAIN)
        err = errno;
    if (err == EPIPE)
        guard.broke = true;
    std::clearerr(fp);
    return err;
}

// Writes n bytes at data to fd, going on after interruptions. Returns the count written; a
// failure that ends it early sets `err` to its errno.
CORVANE_INLINE size_t write_all(int fd, const char* data, size_t n, int& err) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w >= 0) {
            done += static_cast<size_t>(w);
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    return done;
}

// Writes what stdio holds for the input (see take_buffered), then msg, to the input handle's
// descriptor, with the library's own writes. An interrupted write goes on with the rest; a child
// that stopped reading ends it quietly (EPIPE). Returns the count of msg's bytes written; `err`
// is 0, or the errno of the failure that ended it early.
CORVANE_INLINE size_t write_past_stdio(FILE* fp, const char* msg, size_t length,
                                       SigpipeGuard& guard, int& err) {
    std::string held;
    err = take_buffered(fp, held);
    const int fd = fileno(fp);
    size_t done = 0;
    if (err == 0 && write_all(fd, held.data(), held.size(), err) == held.size())
        done = write_all(fd, msg, length, err);
    if (err == EPIPE)
        guard.broke = true;
    return done;
}

// A resumed exchange goes on with the input it was first given.
CORVANE_INLINE void refuse_resumed_input(const char* msg, size_t length) {
    if (msg != nullptr && length != 0)
        throw std::invalid_argument("corvane: communicate: an interrupted exchange goes on with "
                                    "the input it was given; pass no input");
}

// The exchange's write failures: anything but a closed pipe is "fwrite error". A terminal whose
// child side has closed refuses writes with EIO: the child stopped reading, as EPIPE says for a
// pipe.
CORVANE_INLINE void check_input_error(int err) {
    if (err != 0 && err != EPIPE && err != EINVAL && err != EIO)
        throw OSError("fwrite error", err);
}

CORVANE_INLINE void write_input(FILE* fp, const char* msg, size_t length, SigpipeGuard& guard) {
    int err;
    (void)write_past_stdio(fp, msg, length, guard, err);
    check_input_error(err);
}

CORVANE_INLINE ssize_t Communication::send(const char* msg, size_t length) {
    FILE* fp = owner->input();
    if (fp == nullptr)
        return -1;
    SigpipeGuard guard;
    int err;
    const size_t done = write_past_stdio(fp, msg, length, guard, err);
    if (done > 0)
        line_open = msg[done - 1] != '\n';
    return static_cast<ssize_t>(done);
}

// Sets O_NONBLOCK on the input's descriptor for the length of an exchange, so that a write never
// waits for room while the child waits for us to read; restored unless the input was closed.
class NonBlockingInput {
public:
    NonBlockingInput() = default;
    NonBlockingInput(const NonBlockingInput&) = delete;
    NonBlockingInput& operator=(const NonBlockingInput&) = delete;
    ~NonBlockingInput() { restore(); }
    void set(int descriptor) {
        if (fd != -1)
            return;
        int flags = ::fcntl(descriptor, F_GETFL);
        if (flags == -1 || (flags & O_NONBLOCK) != 0)
            return;
        if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0) {
            fd = descriptor;
            old_flags = flags;
        }
    }
    void forget() noexcept { fd = -1; } // the descriptor was closed
    void restore() noexcept {
        if (fd != -1)
            (void)::fcntl(fd, F_SETFL, old_flags);
        fd = -1;
    }

private:
    int fd = -1;
    int old_flags = 0;
};

// On a terminal the close reaches nothing (the terminal stays open for the output): the child is
// sent the end-of-input character instead.
CORVANE_INLINE void Communication::close_input() {
    if ((owner->terminal_ends & terminal_in) != 0 && owner->input() != nullptr)
        send_terminal_eof(fileno(owner->input()), line_open);
    owner->in_file.reset(); // the exchange took what stdio held: the close writes nothing
    ex.input_open = false;
}

// Writes once what the pipe takes now, and leaves the rest to the next wake-up: reading the
// output in between keeps a child that answers as it reads (a filter) from stalling on a full
// output pipe while we fill its input. Returns false when the input is finished: all written,
// or the child stopped reading (EPIPE, quietly).
CORVANE_INLINE bool Communication::write_some(NonBlockingInput& nb) {
    const int fd = fileno(owner->input());
    // A write of at most PIPE_BUF to a pipe never waits once poll says there is room; a
    // terminal promises no such size.
    if (ex.input_left() > PIPE_BUF || (owner->terminal_ends & terminal_in) != 0)
        nb.set(fd);
    SigpipeGuard guard;
    while (ex.input_left() > 0) {
        const bool own = ex.held_done < ex.held.size();
        size_t& done = own ? ex.held_done : ex.in_done;
        const char* from = own ? ex.held.data() : ex.in_data;
        const size_t size = own ? ex.held.size() : ex.in_len;
        ssize_t n = ::write(fd, from + done, size - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            if (n > 0)
                line_open = from[done - 1] != '\n';
            return ex.input_left() > 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        if (errno == EPIPE)
            guard.broke = true;
        check_input_error(errno);
        return false;
    }
    return false;
}

// Reads once from one output stream into its capture or its sink; false at its end. A failed
// read ends the stream as end of file does; its errno is kept when nothing had been read.
CORVANE_INLINE bool Communication::read_some(int which, const Sink* sink) {
    FILE* fp = which == 1 ? owner->output() : owner->error();
    const int fd = fileno(fp);
    ssize_t r;
    if (sink != nullptr) {
        if (ex.chunk.empty())
            ex.chunk.resize(size_t{64} * 1024);
        do {
            r = ::read(fd, ex.chunk.data(), ex.chunk.size());
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            if (*sink) // a null sink drops its stream
                (*sink)(std::string_view(ex.chunk.data(), static_cast<size_t>(r)));
            return true;
        }
        if (*sink)
            (*sink)(std::string_view()); // the end of the stream
        return false;
    }
    Capture& c = which == 1 ? ex.out : ex.err;
    if (ex.failure) {
        // A capture that failed still reads its stream to the end, into nothing: a child
        // blocked writing to it would keep the other streams from their end.
        char sink_buf[16384];
        do {
            r = ::read(fd, sink_buf, sizeof sink_buf);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }
    try {
        r = c.read_once(fd);
    } catch (...) {
        ex.failure = std::current_exception();
        c = Capture();
        return true;
    }
    if (r > 0)
        return true;
    if (r < 0 && c.size() == 0)
        (which == 1 ? ex.out_errno : ex.err_errno) = errno;
    return false;
}

// The streams the exchange still waits on, as poll entries, with each one's stream (0 input, 1
// output, 2 error) in `which`. Returns the count.
CORVANE_INLINE size_t Communication::watched(struct pollfd* fds, int* which) const {
    size_t n = 0;
    if (ex.input_open) {
        fds[n] = {fileno(owner->input()), POLLOUT, 0};
        which[n++] = 0;
    }
    if (ex.out_open) {
        fds[n] = {fileno(owner->output()), POLLIN, 0};
        which[n++] = 1;
    }
    if (ex.err_open) {
        fds[n] = {fileno(owner->error()), POLLIN, 0};
        which[n++] = 2;
    }
    return n;
}

// Does what poll found ready: one write of the input, one read of each output stream.
CORVANE_INLINE void Communication::serve(const struct pollfd* fds, const int* which, size_t n,
                                         NonBlockingInput& nb, const Sink* sinks) {
    for (size_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0)
            continue;
        if (which[i] == 0) {
            if (!write_some(nb)) {
                nb.forget();
                close_input();
            }
        } else if (which[i] == 1) {
            ex.out_open = read_some(1, sinks != nullptr ? &sinks[0] : nullptr);
        } else {
            ex.err_open = read_some(2, sinks != nullptr ? &sinks[1] : nullptr);
        }
    }
}

// Whether every stream has ended; a capture that could not keep its bytes is raised then.
CORVANE_INLINE bool Communication::all_ended() {
    if (ex.input_open || ex.out_open || ex.err_open)
        return false;
    if (ex.failure) {
        std::exception_ptr failure = ex.failure;
        ex = Exchange();
        std::rethrow_exception(failure);
    }
    return true;
}

// The exchange: writes the input while it reads standard output and standard error as their
// bytes arrive, in this thread, until the input is finished and both streams have ended (true),
// or the deadline passes first (false: the state stays for the next call).
CORVANE_INLINE bool Communication::run_exchange(const Deadline& deadline, const Sink* sinks) {
    NonBlockingInput nb;
    for (;;) {
        struct pollfd fds[3];
        int which[3];
        const size_t n = watched(fds, which);
        if (all_ended())
            return true;
        int ready = ::poll(fds, static_cast<nfds_t>(n), deadline.poll_ms());
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            throw OSError("poll failed", errno);
        }
        if (ready == 0) {
            if (deadline.passed()) {
                if (ex.input_open)
                    nb.restore();
                return false;
            }
            continue;
        }
        serve(fds, which, n, nb, sinks);
        // A stream that never pauses keeps poll from ever timing out: the deadline is looked at
        // after every round as well.
        if (deadline.passed() && (ex.input_open || ex.out_open || ex.err_open)) {
            if (ex.input_open)
                nb.restore();
            return false;
        }
    }
}

// One round without waiting: poll asks what is ready now, and only that is done, so that a
// caller's loop that calls this without cause never blocks.
CORVANE_INLINE bool Communication::step_exchange(const Sink* sinks) {
    if (sinks != nullptr && !unread.empty()) { // what a read left comes first, as in stream
        const std::string left = std::move(unread);
        unread.clear();
        if (sinks[0])
            sinks[0](left);
    }
    struct pollfd fds[3];
    int which[3];
    const size_t n = watched(fds, which);
    if (n != 0) {
        int ready;
        do {
            ready = ::poll(fds, static_cast<nfds_t>(n), 0);
        } while (ready == -1 && errno == EINTR);
        if (ready == -1)
            throw OSError("poll failed", errno);
        if (ready > 0) {
            NonBlockingInput nb; // restored before the call returns, unless the input was closed
            serve(fds, which, n, nb, sinks);
        }
    }
    return all_ended();
}

CORVANE_INLINE size_t Communication::pending_streams(int* fds, short* events, int* which) const {
    struct pollfd entries[3];
    const size_t n = watched(entries, which);
    for (size_t i = 0; i < n; ++i) {
        fds[i] = entries[i].fd;
        events[i] = entries[i].events;
    }
    return n;
}

// Starts an exchange unless an interrupted one goes on. Input may only be given to a new one (an
// empty one is no input).
CORVANE_INLINE void Communication::begin_exchange(const char* msg, size_t length,
                                                  bool capture_all) {
    if (ex.started) {
        refuse_resumed_input(msg, length);
        if (ex.input_open) // what the caller wrote to input() since goes after the rest
            check_input_error(take_buffered(owner->input(), ex.held));
        return;
    }
    ex = Exchange();
    // What stdio holds goes first, through the exchange like the rest: a blocking flush here
    // would wait for a child that waits for us to read its output. Taken before the exchange
    // counts as started, so that a failure leaves none to go on with.
    if (FILE* in = owner->input())
        check_input_error(take_buffered(in, ex.held));
    ex.started = true;
    ex.single =
        (owner->input() == nullptr) + (owner->output() == nullptr) + (owner->error() == nullptr) >=
        2;
    size_t input_size = 0;
    if (FILE* in = owner->input()) {
        ex.input_open = true;
        ex.in_data = msg;
        ex.in_len = msg != nullptr ? length : 0;
        input_size = ex.input_left();
        if (input_size == 0)
            close_input();
        else if (input_size > size_t{64} * 1024)
            widen_pipe(fileno(in)); // more per wake-up of the child and per write of ours
    }
    if (input_size > size_t{64} * 1024) {
        // A large input is likely answered by a large output: wider pipes from the start.
        if (FILE* out = owner->output())
            widen_pipe(fileno(out));
        if (FILE* err = owner->error())
            widen_pipe(fileno(err));
    }
    ex.out_open = owner->output() != nullptr;
    ex.err_open = owner->error() != nullptr;
    if (capture_all) {
        if (ex.out_open) // a large input is likely answered by about as much output
            ex.out.start(output_capacity, input_size > size_t{64} * 1024 ? input_size : 0);
        if (ex.err_open)
            ex.err.start(error_capacity);
        if (ex.out_open && !unread.empty()) { // what a read left comes first
            ex.out.append(unread.data(), unread.size());
            unread.clear();
        }
    }
}

// Keeps the unwritten input of an interrupted exchange in the exchange itself: the caller's bytes
// need not outlive the call that gave them.
CORVANE_INLINE void Communication::suspend_exchange() {
    if (ex.input_open) {
        ex.held.erase(0, ex.held_done);
        ex.held_done = 0;
        if (ex.in_data != nullptr)
            ex.held.append(ex.in_data + ex.in_done, ex.in_len - ex.in_done);
    }
    ex.in_data = nullptr;
    ex.in_len = 0;
    ex.in_done = 0;
}

CORVANE_INLINE std::pair<Buffer, Buffer> Communication::finish_exchange(bool single) {
    std::pair<Buffer, Buffer> res;
    if (owner->output() != nullptr) {
        if (single && ex.out_errno != 0)
            throw OSError("read to obuf failed", ex.out_errno);
        res.first = ex.out.finish();
        if (single)
            owner->out_file.reset();
    }
    if (owner->error() != nullptr) {
        if (single && ex.err_errno != 0)
            throw OSError("read to ebuf failed", ex.err_errno);
        res.second = ex.err.finish();
        if (single)
            owner->err_file.reset();
    }
    ex = Exchange();
    return res;
}

CORVANE_INLINE bool Communication::communicate_until(const char* msg, size_t length,
                                                     const Deadline& deadline,
                                                     std::pair<Buffer, Buffer>& result) {
    begin_exchange(msg, length, true);
    bool ended;
    try {
        ended = run_exchange(deadline, nullptr);
    } catch (...) {
        suspend_exchange(); // a failed write or read: resumable, with its own copy of the input
        throw;
    }
    if (!ended) {
        suspend_exchange();
        return false;
    }
    result = finish_exchange(ex.single);
    return true;
}

CORVANE_INLINE bool Communication::stream_until(std::string_view input, const Sink& on_output,
                                                const Sink& on_error, const Deadline& deadline) {
    const Sink sinks[2] = {on_output, on_error};
    if (ex.started)
        throw std::logic_error("corvane: stream: an interrupted communicate is still going on");
    begin_exchange(input.data() != nullptr ? input.data() : "", input.size(), false);
    try {
        if (!unread.empty()) { // what a read left comes first
            const std::string left = std::move(unread);
            unread.clear();
            if (on_output)
                on_output(left);
        }
        if (!run_exchange(deadline, sinks)) {
            ex = Exchange();
            return false;
        }
    } catch (...) {
        ex = Exchange(); // a sink that threw ends the exchange; the child is left as it is
        throw;
    }
    ex = Exchange();
    return true;
}

CORVANE_INLINE std::pair<Buffer, Buffer> Communication::communicate(const char* msg,
                                                                    size_t length) {
    int absent =
        (owner->input() == nullptr) + (owner->output() == nullptr) + (owner->error() == nullptr);
    if (absent < 2 || ex.started || !unread.empty())
        return communicate_threaded(msg, length);

    // One stream: plain blocking calls, nothing to interleave.
    Buffer obuf;
    Buffer ebuf;
    if (FILE* in = owner->input()) {
        {
            SigpipeGuard guard;
            write_input(in, msg, msg != nullptr ? length : 0, guard); // after what stdio holds
        }
        if (msg != nullptr && length > 0)
            line_open = msg[length - 1] != '\n';
        close_input();
    } else if (FILE* out = owner->output()) {
        long long n = capture(fileno(out), obuf, output_capacity);
        if (n == -1)
            throw OSError("read to obuf failed", errno);
        obuf.length = static_cast<size_t>(n);
        owner->out_file.reset();
    } else if (FILE* err = owner->error()) {
        long long n = capture(fileno(err), ebuf, error_capacity);
        if (n == -1)
            throw OSError("read to ebuf failed", errno);
        ebuf.length = static_cast<size_t>(n);
        owner->err_file.reset();
    }
    return std::pair<Buffer, Buffer>(std::move(obuf), std::move(ebuf));
}

// Two or three streams: one poll loop in the calling thread (no thread is started).
CORVANE_INLINE std::pair<Buffer, Buffer> Communication::communicate_threaded(const char* msg,
                                                                             size_t length) {
    std::pair<Buffer, Buffer> res;
    (void)communicate_until(msg, length, Deadline(), res);
    return res;
}

// ---- options ----

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_STREAMS_IPP
