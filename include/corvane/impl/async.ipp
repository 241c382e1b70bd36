// corvane/impl/async.ipp: the bodies of the loop-driven operation. Included by async.hpp in
// header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_ASYNC_IPP
#define CORVANE_IMPL_ASYNC_IPP

#include <corvane/async.hpp>

#include <optional>  // std::optional
#include <stdexcept> // std::logic_error
#include <string>    // std::string

#include <poll.h> // POLLIN

CORVANE_NAMESPACE_BEGIN

CORVANE_INLINE Operation::Operation(Popen& p, Kind k, const std::chrono::nanoseconds* lim)
    : handle(&p), kind(k) {
    if (lim != nullptr) {
        bounded = true;
        limit = *lim;
        deadline = detail::Deadline::after(*lim);
    }
}

CORVANE_INLINE Operation::Operation(Operation&& other) noexcept
    : handle(other.handle), kind(other.kind), state(other.state), bounded(other.bounded),
      deadline(other.deadline),
      limit(other.limit), sinks{std::move(other.sinks[0]), std::move(other.sinks[1])},
      res(std::move(other.res)), code(other.code), process_fd(other.process_fd), pause(other.pause),
      handed_over(other.handed_over) {
    other.state = State::ended;
    other.process_fd = -1;
}

CORVANE_INLINE Operation& Operation::operator=(Operation&& other) noexcept {
    if (this != &other) {
        release();
        handle = other.handle;
        kind = other.kind;
        state = other.state;
        bounded = other.bounded;
        deadline = other.deadline;
        limit = other.limit;
        sinks[0] = std::move(other.sinks[0]);
        sinks[1] = std::move(other.sinks[1]);
        res = std::move(other.res);
        code = other.code;
        process_fd = other.process_fd;
        pause = other.pause;
        handed_over = other.handed_over;
        other.state = State::ended;
        other.process_fd = -1;
    }
    return *this;
}

CORVANE_INLINE Operation::~Operation() {
    release();
}

// An operation that stops before its end leaves the handle as a deadline would: communicate's
// exchange is kept (its input copied, as the caller's bytes may go), a stream is dropped, and a
// finished exchange whose child still runs is kept for the next communicate.
CORVANE_INLINE void Operation::release() noexcept {
    if (state == State::streams) {
        handle->stream_set.comm.interrupt_stepped(kind == Kind::communicate);
    } else if (state == State::process && kind == Kind::communicate) {
        handle->finished_exchange = std::move(res);
    }
    state = State::ended;
    detail::close_fd(process_fd);
}

CORVANE_INLINE void Operation::start(std::string_view input) {
    detail::Communication& comm = handle->stream_set.comm;
    if (kind == Kind::wait) {
        (void)enter_process();
        return;
    }
    const char* name = kind == Kind::communicate ? "communicate" : "stream";
    if (!handle->child_started)
        throw std::logic_error(std::string("corvane: ") + name +
                               ": the deferred child was never started");
    if (kind == Kind::communicate) {
        if (!comm.interrupted() && handle->finished_exchange.has_value()) {
            // The streams had ended, the child had not: only the wait is left.
            detail::refuse_resumed_input(input.data(), input.size());
            res = std::move(*handle->finished_exchange);
            handle->finished_exchange.reset();
            state = State::process;
            return;
        }
        comm.begin_stepped(input.data(), input.size(), true);
    } else {
        if (comm.interrupted())
            throw std::logic_error("corvane: stream: an interrupted communicate is still going on");
        comm.begin_stepped(input.data() != nullptr ? input.data() : "", input.size(), false);
    }
    state = State::streams;
}

// Collects the child if it has ended; wait's result for a child that was already collected, or
// never started, is 0.
CORVANE_INLINE bool Operation::reap() {
    if (!handle->child_started || handle->child_reaped) {
        code = 0;
    } else {
        std::optional<int> ended = handle->try_wait();
        if (!ended.has_value())
            return false;
        code = *ended;
    }
    state = State::finished;
    detail::close_fd(process_fd);
    return true;
}

// The streams have ended: from here on the child's end is what is waited for, through a copy of
// its process descriptor (the handle closes its own when another thread collects the child).
CORVANE_INLINE bool Operation::enter_process() {
    state = State::process;
    if (reap())
        return true;
    if (process_fd == -1)
        process_fd = handle->pidfd_copy();
    return false;
}

CORVANE_INLINE void Operation::expire() {
    const State was = state;
    state = State::ended;
    detail::close_fd(process_fd);
    const std::string command = handle->command_line();
    detail::Communication& comm = handle->stream_set.comm;
    if (kind == Kind::communicate) {
        if (was == State::streams) {
            comm.interrupt_stepped(true);
            throw TimeoutExpired(command, limit, comm.output_so_far(), comm.error_so_far());
        }
        handle->finished_exchange = std::move(res);
        throw TimeoutExpired(command, limit, handle->finished_exchange->first.str(),
                             handle->finished_exchange->second.str());
    }
    if (was == State::streams)
        comm.interrupt_stepped(false);
    throw TimeoutExpired(command, limit);
}

CORVANE_INLINE bool Operation::step() {
    if (state == State::finished)
        return true;
    if (state == State::ended)
        throw std::logic_error("corvane: step: the operation has ended; begin another one");
    try {
        if (state == State::streams) {
            const bool ended =
                handle->stream_set.comm.step_exchange(kind == Kind::stream ? sinks : nullptr);
            if (ended) {
                if (kind == Kind::communicate)
                    res = handle->stream_set.comm.finish_stepped();
                if (enter_process())
                    return true;
            }
        } else if (reap()) {
            return true;
        } else if (process_fd == -1 && pause < std::chrono::milliseconds(50)) {
            pause *= 2;
        }
    } catch (...) {
        // A failure ends the operation as it ends the blocking call; a stream's exchange goes
        // with it, communicate's is kept.
        release();
        throw;
    }
    if (bounded && deadline.passed())
        expire();
    return false;
}

CORVANE_INLINE Interests Operation::interests() const noexcept {
    Interests list;
    if (state == State::streams) {
        int fds[3];
        short events[3];
        int which[3];
        const size_t n = handle->stream_set.comm.pending_streams(fds, events, which);
        for (size_t i = 0; i < n; ++i)
            list.add(fds[i], events[i],
                     which[i] == 0   ? Watch::input
                     : which[i] == 1 ? Watch::output
                                     : Watch::error);
    } else if (state == State::process && process_fd != -1) {
        list.add(process_fd, POLLIN, Watch::process);
    }
    return list;
}

CORVANE_INLINE std::chrono::nanoseconds Operation::wake_after() const {
    std::chrono::nanoseconds after = std::chrono::nanoseconds::max();
    if (state == State::finished || state == State::ended)
        return after;
    if (state == State::process && process_fd == -1)
        after = pause;
    if (bounded && deadline.left() < after)
        after = deadline.left();
    return after;
}

CORVANE_INLINE int Operation::poll_timeout() const {
    const std::chrono::nanoseconds after = wake_after();
    if (after == std::chrono::nanoseconds::max())
        return -1;
    const long long ms = (after.count() + 999999) / 1000000;
    return ms > 86400000 ? 86400000 : static_cast<int>(ms);
}

CORVANE_INLINE std::pair<Buffer, Buffer> Operation::result() {
    if (kind != Kind::communicate)
        throw std::logic_error("corvane: result: only a communicate has output to hand over");
    if (state != State::finished)
        throw std::logic_error("corvane: result: the operation has not finished");
    if (handed_over)
        throw std::logic_error("corvane: result: the result was already handed over");
    handed_over = true;
    return std::move(res);
}

namespace detail {

CORVANE_INLINE Operation begin_operation(Popen& p, int kind, std::string_view input,
                                         const Sink* sinks, const std::chrono::nanoseconds* limit) {
    Operation op(p,
                 kind == 0   ? Operation::Kind::communicate
                 : kind == 1 ? Operation::Kind::stream
                             : Operation::Kind::wait,
                 limit);
    if (sinks != nullptr) {
        op.sinks[0] = sinks[0];
        op.sinks[1] = sinks[1];
    }
    op.start(input);
    return op;
}

} // namespace detail

CORVANE_INLINE Operation begin_communicate(Popen& p, std::string_view input) {
    return detail::begin_operation(p, 0, input, nullptr, nullptr);
}

CORVANE_INLINE Operation begin_stream(Popen& p, Sink on_output, Sink on_error,
                                      std::string_view input) {
    const Sink s[2] = {std::move(on_output), std::move(on_error)};
    return detail::begin_operation(p, 1, input, s, nullptr);
}

CORVANE_INLINE Operation begin_wait(Popen& p) {
    return detail::begin_operation(p, 2, std::string_view(), nullptr, nullptr);
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_ASYNC_IPP
