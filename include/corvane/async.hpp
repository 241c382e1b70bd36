// corvane/async.hpp: an exchange that the caller's own event loop drives (poll, epoll, libuv,
// Asio): an Operation lists the descriptors it waits on and does, in step(), what they allow
// without ever blocking. It runs communicate, stream and wait on the handle's own exchange, so
// that a blocking call can take over where it stopped. Above the process handle.
#ifndef CORVANE_ASYNC_HPP
#define CORVANE_ASYNC_HPP

#include <corvane/popen.hpp>

#include <chrono>      // std::chrono::nanoseconds
#include <cstddef>     // size_t
#include <string_view> // std::string_view
#include <utility>     // std::pair

CORVANE_NAMESPACE_BEGIN

class Operation;

namespace detail {
// Every begin_ function in one (kind 0 communicate, 1 stream, 2 wait); limit may be null.
Operation begin_operation(Popen& p, int kind, std::string_view input, const Sink* sinks,
                          const std::chrono::nanoseconds* limit);
} // namespace detail

/// What a descriptor of an Operation stands for.
enum class Watch : unsigned char {
    input,  ///< the child's standard input: wait for room to write (POLLOUT)
    output, ///< the child's standard output (POLLIN)
    error,  ///< the child's standard error (POLLIN)
    process ///< a copy of the process descriptor: readable once the child has ended (POLLIN)
};

/// One descriptor to watch and the poll events (POLLIN or POLLOUT) to watch it for.
struct Interest {
    int fd;       ///< the descriptor, owned by the handle or the operation: never close it
    short events; ///< POLLIN or POLLOUT
    Watch what;   ///< what it stands for
};

/// The descriptors an Operation waits on now: at most four, held without allocation.
class Interests {
public:
    /// The entries, for a range-for.
    ///@{
    const Interest* begin() const noexcept { return items; }
    const Interest* end() const noexcept { return items + count; }
    ///@}
    /// How many there are, 0 to 4.
    size_t size() const noexcept { return count; }
    /// Whether there are none.
    bool empty() const noexcept { return count == 0; }
    /// Entry i, below size().
    const Interest& operator[](size_t i) const noexcept { return items[i]; }

private:
    friend class Operation;
    void add(int fd, short events, Watch what) noexcept { items[count++] = {fd, events, what}; }
    Interest items[4] = {};
    size_t count = 0;
};

/// communicate, stream or wait on one handle, driven by the caller's loop: watch interests()
/// (level-triggered: poll, or epoll without EPOLLET) and at most poll_timeout() milliseconds,
/// then call step(); repeat until step() returns true. step() never blocks, also when called
/// with nothing ready. Made by begin_communicate, begin_stream and begin_wait.
///
/// The handle must outlive the operation and stay where it is (not moved from) meanwhile; while
/// the operation runs the handle takes no other exchange or wait, and one thread at a time uses
/// the operation. kill, terminate, poll, try_wait and pid may still come from other threads.
/// Interests change as the exchange goes on: rebuild the poll set after each step. A descriptor
/// that leaves the list may already be closed (take it out of an epoll set, ignoring EBADF).
/// Movable, not copyable. Destroying an unfinished communicate keeps its exchange for a later
/// communicate, as a deadline does; an unfinished stream is dropped, the child left running.
class Operation {
public:
    /// Takes over other's operation; other is left ended.
    ///@{
    Operation(Operation&& other) noexcept;
    Operation& operator=(Operation&& other) noexcept;
    ///@}
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation();

    /// The descriptors to watch now; empty when there is nothing to watch (finished, or a wait
    /// without a process descriptor: then call step() again after poll_timeout()).
    Interests interests() const noexcept;

    /// Does what is ready now, without waiting: true once the operation has finished (the
    /// streams have ended and the child has been collected).
    /// Throws what the blocking call throws: TimeoutExpired when a deadline was given and has
    /// passed (the operation then ends; begin another, or call the blocking one, to go on),
    /// OSError, std::bad_alloc, what a sink throws; std::logic_error when called after it ended.
    bool step();

    /// Whether step() has returned true.
    bool done() const noexcept { return state == State::finished; }

    /// How long the caller's loop may wait for the interests before calling step() anyway: the
    /// time left to the deadline, or the next retry of a wait without a process descriptor;
    /// std::chrono::nanoseconds::max() when the descriptors alone are enough.
    std::chrono::nanoseconds wake_after() const;
    /// wake_after() in whole milliseconds rounded up, for poll; -1 for no limit.
    int poll_timeout() const;

    /// The child's return code, as the blocking call gives it; -1 before step() returned true.
    int returncode() const noexcept { return code; }

    /// communicate's result, `{output, error}`, handed over once. Throws std::logic_error before
    /// step() returned true, a second time, or for a stream or a wait.
    std::pair<Buffer, Buffer> result();

private:
    enum class Kind : unsigned char { communicate, stream, wait };
    enum class State : unsigned char { streams, process, finished, ended };

    friend Operation detail::begin_operation(Popen& p, int kind, std::string_view input,
                                             const Sink* sinks,
                                             const std::chrono::nanoseconds* limit);

    Operation(Popen& p, Kind k, const std::chrono::nanoseconds* limit);
    void start(std::string_view input);
    bool enter_process();
    bool reap();
    [[noreturn]] void expire();
    void release() noexcept;

    Popen* handle = nullptr;
    Kind kind = Kind::wait;
    State state = State::ended;
    bool bounded = false;
    detail::Deadline deadline;
    std::chrono::nanoseconds limit{0};
    Sink sinks[2];
    std::pair<Buffer, Buffer> res;
    int code = -1;
    int process_fd = -1;                  // a copy of the process descriptor, owned
    std::chrono::microseconds pause{100}; // the next retry of a wait without one
    bool handed_over = false;             // result() was called
};

/// Starts communicate(input) on p for the caller's loop: input is written (after what stdio
/// holds), standard output and standard error captured, then the child collected. input must
/// stay valid until the operation has finished or ended. An interrupted exchange goes on instead
/// (pass no input: more throws std::invalid_argument, as communicate does). Throws
/// std::logic_error for a deferred handle never started.
Operation begin_communicate(Popen& p, std::string_view input = std::string_view());

/// Starts stream(on_output, on_error, input) on p for the caller's loop: each chunk goes to its
/// sink in step(), as it arrives. Throws std::logic_error for a deferred handle never started or
/// while an interrupted communicate waits to go on.
Operation begin_stream(Popen& p, Sink on_output, Sink on_error = Sink(),
                       std::string_view input = std::string_view());

/// Starts wait() on p for the caller's loop. Nothing to wait for (no child started, or already
/// collected) finishes at the first step with return code 0.
Operation begin_wait(Popen& p);

/// begin_communicate within `limit` from now: step() throws TimeoutExpired (with the output so
/// far) once it has passed; the exchange then goes on at the next communicate or
/// begin_communicate on p.
template <typename Rep, typename Period>
Operation begin_communicate(Popen& p, std::string_view input,
                            std::chrono::duration<Rep, Period> limit) {
    const std::chrono::nanoseconds ns = detail::to_nanoseconds(limit);
    return detail::begin_operation(p, 0, input, nullptr, &ns);
}

/// begin_stream within `limit` from now: step() throws TimeoutExpired once it has passed (the
/// child goes on running, the input not yet written is dropped).
template <typename Rep, typename Period>
Operation begin_stream(Popen& p, Sink on_output, Sink on_error, std::string_view input,
                       std::chrono::duration<Rep, Period> limit) {
    const std::chrono::nanoseconds ns = detail::to_nanoseconds(limit);
    const Sink s[2] = {std::move(on_output), std::move(on_error)};
    return detail::begin_operation(p, 1, input, s, &ns);
}

/// begin_wait within `limit` from now: step() throws TimeoutExpired once it has passed (the
/// child goes on running).
template <typename Rep, typename Period>
Operation begin_wait(Popen& p, std::chrono::duration<Rep, Period> limit) {
    const std::chrono::nanoseconds ns = detail::to_nanoseconds(limit);
    return detail::begin_operation(p, 2, std::string_view(), nullptr, &ns);
}

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/async.ipp>
#endif

#endif // CORVANE_ASYNC_HPP
