// corvane/asio.hpp: async_wait and async_communicate for Asio, taking completion tokens
// (callbacks, use_future, use_awaitable). Optional: <corvane.hpp> never includes it and the
// library never needs Asio. Standalone Asio by default; define CORVANE_ASIO_BOOST before
// including it to use Boost.Asio. The top layer: it drives an Operation (corvane/async.hpp) from
// the io_context, on a strand of its own, so that the child is never waited for in a blocking
// call on an io_context thread.
#ifndef CORVANE_ASIO_HPP
#define CORVANE_ASIO_HPP

#include <corvane/async.hpp>

#if defined(CORVANE_ASIO_BOOST)
#include <boost/asio/associated_cancellation_slot.hpp> // get_associated_cancellation_slot
#include <boost/asio/associated_executor.hpp>          // get_associated_executor
#include <boost/asio/async_result.hpp>                 // async_initiate
#include <boost/asio/execution/executor.hpp>           // execution::is_executor
#include <boost/asio/execution_context.hpp>            // execution_context
#include <boost/asio/executor_work_guard.hpp>          // make_work_guard
#include <boost/asio/is_executor.hpp>                  // is_executor
#include <boost/asio/posix/stream_descriptor.hpp>      // posix::stream_descriptor
#include <boost/asio/post.hpp>                         // post
#include <boost/asio/steady_timer.hpp>                 // steady_timer
#include <boost/asio/strand.hpp>                       // make_strand
#include <boost/asio/system_executor.hpp>              // system_executor
#include <boost/system/system_error.hpp>               // system_error
#define CORVANE_ASIO_NAMESPACE ::boost::asio
#else
#include <asio/associated_cancellation_slot.hpp> // get_associated_cancellation_slot
#include <asio/associated_executor.hpp>          // get_associated_executor
#include <asio/async_result.hpp>                 // async_initiate
#include <asio/execution/executor.hpp>           // execution::is_executor
#include <asio/execution_context.hpp>            // execution_context
#include <asio/executor_work_guard.hpp>          // make_work_guard
#include <asio/is_executor.hpp>                  // is_executor
#include <asio/posix/stream_descriptor.hpp>      // posix::stream_descriptor
#include <asio/post.hpp>                         // post
#include <asio/steady_timer.hpp>                 // steady_timer
#include <asio/strand.hpp>                       // make_strand
#include <asio/system_executor.hpp>              // system_executor
#define CORVANE_ASIO_NAMESPACE ::asio
#endif

#include <cerrno>       // errno, EINTR
#include <chrono>       // std::chrono::nanoseconds
#include <exception>    // std::exception_ptr, std::make_exception_ptr
#include <memory>       // std::shared_ptr, std::enable_shared_from_this
#include <optional>     // std::optional
#include <string>       // std::string
#include <system_error> // std::system_error
#include <type_traits>  // std::decay_t, std::enable_if_t
#include <utility>      // std::pair, std::move

#include <poll.h>      // POLLOUT
#include <sys/epoll.h> // epoll_create1, epoll_ctl, epoll_wait
#include <unistd.h>    // close

CORVANE_NAMESPACE_BEGIN

namespace detail {

namespace net = CORVANE_ASIO_NAMESPACE;
#if defined(CORVANE_ASIO_BOOST)
using AsioSystemError = ::boost::system::system_error;
#else
using AsioSystemError = std::system_error; // standalone Asio's error_code is std::error_code
#endif

// Drives one Operation on a strand. The operation's descriptors sit in an epoll set of its own,
// watched level-triggered, and Asio waits for that one descriptor to turn readable. Asio's
// reactor is edge-triggered and its waits do not look at readiness that came before them, so
// after each wait is started the set is asked once more without blocking: what became ready in
// between is then served at once instead of never. A retry or a deadline wakes it through a timer.
template <typename Handler, typename Executor, typename Result>
class AsioDriver : public std::enable_shared_from_this<AsioDriver<Handler, Executor, Result>> {
public:
    template <typename H>
    AsioDriver(H&& h, const Executor& ex, Popen& p, bool exchange, std::string in,
               std::optional<std::chrono::nanoseconds> within)
        : strand(net::make_strand(ex)), ready(strand), timer(strand), handler(std::forward<H>(h)),
          work(net::make_work_guard(net::get_associated_executor(handler, ex))), handle(&p),
          communicate(exchange), input(std::move(in)), limit(within) {}
    AsioDriver(const AsioDriver&) = delete;
    AsioDriver& operator=(const AsioDriver&) = delete;

    void start() {
        auto self = this->shared_from_this();
        // A cancellation (bind_cancellation_slot, or an awaitable operator) ends the operation as
        // destroying an Operation does; it may come from any thread, so it goes to the strand.
        auto slot = net::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            std::weak_ptr<AsioDriver> weak = self;
            slot.assign([weak](net::cancellation_type type) {
                if (type == net::cancellation_type::none)
                    return;
                if (std::shared_ptr<AsioDriver> d = weak.lock())
                    net::post(d->strand, [d] { d->cancel(); });
            });
        }
        net::post(strand, [self] { self->drive(); });
    }

private:
    void drive() {
        if (finished)
            return;
        try {
            if (!op.has_value()) {
                op.emplace(begin());
                open_set();
            }
            // A few rounds while the set stays ready, before going back to the reactor; then
            // the io_context's other work gets its turn.
            for (int round = 0; round < 8; ++round) {
                if (op->step())
                    return complete(nullptr);
                sync();
                if (!ready_now())
                    break;
            }
        } catch (...) {
            return complete(std::current_exception());
        }
        arm();
    }

    Operation begin() {
        if (limit.has_value())
            return communicate ? begin_communicate(*handle, input, *limit)
                               : begin_wait(*handle, *limit);
        return communicate ? begin_communicate(*handle, input) : begin_wait(*handle);
    }

    // Whether the epoll set has something ready at this moment.
    bool ready_now() {
        struct epoll_event ev;
        int n;
        do {
            n = ::epoll_wait(ready.native_handle(), &ev, 1, 0);
        } while (n == -1 && errno == EINTR);
        return n > 0;
    }

    void open_set() {
        const int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd == -1)
            throw OSError("epoll_create1 failed", errno);
        try {
            ready.assign(fd);
        } catch (...) {
            (void)::close(fd);
            throw;
        }
    }

    // Brings the epoll set in line with what the operation waits on now. A descriptor that left
    // may be closed already (the kernel then took it out itself), or its number reused: taking
    // it out fails then, harmlessly.
    void sync() {
        const Interests now = op->interests();
        const int set = ready.native_handle();
        size_t kept = 0;
        for (size_t i = 0; i < watched_count; ++i) {
            bool still = false;
            for (const Interest& in : now)
                still = still || same(in, watched[i]);
            if (still)
                watched[kept++] = watched[i];
            else
                (void)::epoll_ctl(set, EPOLL_CTL_DEL, watched[i].fd, nullptr);
        }
        watched_count = kept;
        for (const Interest& in : now) {
            bool known = false;
            for (size_t i = 0; i < watched_count; ++i)
                known = known || same(in, watched[i]);
            if (known)
                continue;
            struct epoll_event ev = {};
            ev.events = in.events == POLLOUT ? EPOLLOUT : EPOLLIN;
            ev.data.fd = in.fd;
            if (::epoll_ctl(set, EPOLL_CTL_ADD, in.fd, &ev) == -1 &&
                (errno != EEXIST || ::epoll_ctl(set, EPOLL_CTL_MOD, in.fd, &ev) == -1))
                throw OSError("epoll_ctl failed", errno);
            watched[watched_count++] = in;
        }
    }

    static bool same(const Interest& a, const Interest& b) {
        return a.fd == b.fd && a.events == b.events && a.what == b.what;
    }

    void arm() {
        auto self = this->shared_from_this();
        if (!waiting && watched_count > 0) {
            waiting = true;
            ready.async_wait(net::posix::descriptor_base::wait_read, [self](const auto& ec) {
                self->waiting = false;
                if (ec != net::error::operation_aborted)
                    self->drive();
            });
        }
        const std::chrono::nanoseconds after = op->wake_after();
        if (after != std::chrono::nanoseconds::max()) {
            timer.expires_after(after);
            timer.async_wait([self](const auto& ec) {
                if (ec != net::error::operation_aborted)
                    self->drive();
            });
        }
        if (ready_now())
            net::post(strand, [self] { self->drive(); });
    }

    void cancel() {
        if (finished)
            return;
        op.reset(); // communicate's exchange is kept for the next communicate
        complete(std::make_exception_ptr(
            AsioSystemError(net::error::make_error_code(net::error::operation_aborted))));
    }

    void complete(std::exception_ptr failure) {
        finished = true;
        auto slot = net::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.clear();
        Result res{};
        if (!failure) {
            try {
                res = take(*op);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        op.reset();
        try {
            ready.close(); // the epoll set, and the wait on it
            (void)timer.cancel();
        } catch (...) { // nothing is left to report a failure to close to
        }
        auto guard = std::move(work);
        net::post(guard.get_executor(),
                  [h = std::move(handler), failure, r = std::move(res)]() mutable {
                      std::move(h)(failure, std::move(r));
                  });
        guard.reset();
    }

    static std::pair<Buffer, Buffer> take_result(Operation& o, std::pair<Buffer, Buffer>*) {
        return o.result();
    }
    static int take_result(Operation& o, int*) { return o.returncode(); }
    static Result take(Operation& o) { return take_result(o, static_cast<Result*>(nullptr)); }

    net::strand<Executor> strand;
    net::posix::stream_descriptor ready; // the epoll set
    net::steady_timer timer;
    Handler handler;
    net::executor_work_guard<net::associated_executor_t<Handler, Executor>> work;
    Popen* handle;
    bool communicate;
    std::string input;
    std::optional<std::chrono::nanoseconds> limit; // the deadline, from the operation's start
    std::optional<Operation> op;
    Interest watched[4] = {};
    size_t watched_count = 0;
    bool waiting = false;
    bool finished = false;
};

// An execution context stands for its executor.
template <
    typename E,
    std::enable_if_t<net::is_executor<E>::value || net::execution::is_executor<E>::value, int> = 0>
E asio_executor(const E& e) {
    return e;
}
template <typename C,
          std::enable_if_t<std::is_convertible<C&, net::execution_context&>::value, int> = 0>
typename C::executor_type asio_executor(C& c) {
    return c.get_executor();
}

template <typename Result>
struct AsioStart {
    template <typename Handler, typename Executor>
    static void run(Handler&& h, const Executor& ex, Popen& p, std::string input,
                    std::optional<std::chrono::nanoseconds> limit) {
        using Driver = AsioDriver<std::decay_t<Handler>, Executor, Result>;
        std::make_shared<Driver>(std::forward<Handler>(h), ex, p,
                                 std::is_same<Result, std::pair<Buffer, Buffer>>::value,
                                 std::move(input), limit)
            ->start();
    }
};

// The initiation with a given executor.
template <typename Executor, typename Result>
struct AsioInitiate {
    Executor ex;
    template <typename Handler>
    void operator()(Handler&& h, Popen* p, std::string input,
                    std::optional<std::chrono::nanoseconds> limit) const {
        AsioStart<Result>::run(std::forward<Handler>(h), ex, *p, std::move(input), limit);
    }
};

// The initiation with the executor that the completion handler is bound to.
template <typename Result>
struct AsioInitiateBound {
    template <typename Handler>
    void operator()(Handler&& h, Popen* p, std::string input,
                    std::optional<std::chrono::nanoseconds> limit) const {
        auto ex = net::get_associated_executor(h);
        static_assert(!std::is_same<decltype(ex), net::system_executor>::value,
                      "corvane: give async_wait or async_communicate an executor or io_context, "
                      "or a token bound to one (use_awaitable, bind_executor)");
        AsioStart<Result>::run(std::forward<Handler>(h), ex, *p, std::move(input), limit);
    }
};

using WaitSignature = void(std::exception_ptr, int);
using CommunicateSignature = void(std::exception_ptr, std::pair<Buffer, Buffer>);

} // namespace detail

/// Waits for p's child on `where` (an executor or an io_context) and completes with
/// `(std::exception_ptr, int return code)`, as wait() would give them, without blocking a
/// thread: through the process descriptor, or by retrying at a growing interval where there is
/// none. p must outlive the operation; until it completes only kill, terminate, poll, try_wait
/// and pid may be used on p, from any thread.
template <typename Where, typename Token>
auto async_wait(Where&& where, Popen& p, Token&& token) {
    using Executor = decltype(detail::asio_executor(where));
    return detail::net::async_initiate<Token, detail::WaitSignature>(
        detail::AsioInitiate<Executor, int>{detail::asio_executor(where)}, token, &p, std::string(),
        std::optional<std::chrono::nanoseconds>());
}

/// async_wait on the executor the token is bound to (use_awaitable, bind_executor).
template <typename Token>
auto async_wait(Popen& p, Token&& token) {
    return detail::net::async_initiate<Token, detail::WaitSignature>(
        detail::AsioInitiateBound<int>{}, token, &p, std::string(),
        std::optional<std::chrono::nanoseconds>());
}

/// async_wait within `limit` from its start: completes with TimeoutExpired when the child still
/// runs then (it goes on running).
template <typename Where, typename Rep, typename Period, typename Token>
auto async_wait(Where&& where, Popen& p, std::chrono::duration<Rep, Period> limit, Token&& token) {
    using Executor = decltype(detail::asio_executor(where));
    return detail::net::async_initiate<Token, detail::WaitSignature>(
        detail::AsioInitiate<Executor, int>{detail::asio_executor(where)}, token, &p, std::string(),
        std::optional<std::chrono::nanoseconds>(detail::to_nanoseconds(limit)));
}

/// async_wait within `limit`, on the executor the token is bound to.
template <typename Rep, typename Period, typename Token>
auto async_wait(Popen& p, std::chrono::duration<Rep, Period> limit, Token&& token) {
    return detail::net::async_initiate<Token, detail::WaitSignature>(
        detail::AsioInitiateBound<int>{}, token, &p, std::string(),
        std::optional<std::chrono::nanoseconds>(detail::to_nanoseconds(limit)));
}

/// Runs communicate(input) with p's child on `where` (an executor or an io_context) and
/// completes with `(std::exception_ptr, {output, error})`, as communicate() gives them and
/// throws them, without blocking a thread. The input is copied (move a string in to save the
/// copy). p must outlive the operation; until it completes only kill, terminate, poll, try_wait
/// and pid may be used on p, from any thread.
template <typename Where, typename Token>
auto async_communicate(Where&& where, Popen& p, std::string input, Token&& token) {
    using Executor = decltype(detail::asio_executor(where));
    return detail::net::async_initiate<Token, detail::CommunicateSignature>(
        detail::AsioInitiate<Executor, std::pair<Buffer, Buffer>>{detail::asio_executor(where)},
        token, &p, std::move(input), std::optional<std::chrono::nanoseconds>());
}

/// async_communicate on the executor the token is bound to (use_awaitable, bind_executor).
template <typename Token>
auto async_communicate(Popen& p, std::string input, Token&& token) {
    return detail::net::async_initiate<Token, detail::CommunicateSignature>(
        detail::AsioInitiateBound<std::pair<Buffer, Buffer>>{}, token, &p, std::move(input),
        std::optional<std::chrono::nanoseconds>());
}

/// async_communicate within `limit` from its start: completes with TimeoutExpired (carrying the
/// output so far) when the exchange has not ended then; the child goes on running, and the next
/// communicate or async_communicate on p (without input) goes on where it stopped.
template <typename Where, typename Rep, typename Period, typename Token>
auto async_communicate(Where&& where, Popen& p, std::string input,
                       std::chrono::duration<Rep, Period> limit, Token&& token) {
    using Executor = decltype(detail::asio_executor(where));
    return detail::net::async_initiate<Token, detail::CommunicateSignature>(
        detail::AsioInitiate<Executor, std::pair<Buffer, Buffer>>{detail::asio_executor(where)},
        token, &p, std::move(input),
        std::optional<std::chrono::nanoseconds>(detail::to_nanoseconds(limit)));
}

/// async_communicate within `limit`, on the executor the token is bound to.
template <typename Rep, typename Period, typename Token>
auto async_communicate(Popen& p, std::string input, std::chrono::duration<Rep, Period> limit,
                       Token&& token) {
    return detail::net::async_initiate<Token, detail::CommunicateSignature>(
        detail::AsioInitiateBound<std::pair<Buffer, Buffer>>{}, token, &p, std::move(input),
        std::optional<std::chrono::nanoseconds>(detail::to_nanoseconds(limit)));
}

CORVANE_NAMESPACE_END

#endif // CORVANE_ASIO_HPP
