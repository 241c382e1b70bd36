// corvane/impl/run.ipp: the bodies of the run-to-end calls and of wait_any. Included by run.hpp
// in header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_RUN_IPP
#define CORVANE_IMPL_RUN_IPP

#include <corvane/run.hpp>

#include <algorithm> // std::min
#include <cerrno>    // errno, EINTR
#include <stdexcept> // std::invalid_argument

#include <poll.h> // poll
#include <time.h> // nanosleep

CORVANE_NAMESPACE_BEGIN

namespace detail {

[[noreturn]] CORVANE_INLINE void raise_failed(const RunOutcome& r, bool fixed_message) {
    if (fixed_message)
        throw CalledProcessError("Command failed", r.command, r.returncode, r.signaled,
                                 r.streams.first.str(), r.streams.second.str());
    throw CalledProcessError(r.command, r.returncode, r.signaled, r.streams.first.str(),
                             r.streams.second.str());
}

// Runs the child's exchange to its end, within the handle's timeout option if it has one: on
// expiry the child (its group with session_leader) is killed and collected before
// TimeoutExpired, with the output so far, passes on.
CORVANE_INLINE std::pair<Buffer, Buffer> run_to_end(Popen& p) {
    const char* msg = p.has_run_input ? p.run_input.data() : nullptr;
    const size_t length = p.has_run_input ? p.run_input.size() : 0;
    if (!p.has_run_timeout)
        return p.communicate(msg, length);
    try {
        return p.communicate(msg, length, p.run_timeout);
    } catch (const TimeoutExpired&) {
        p.kill(SIGKILL);
        (void)p.wait();
        throw;
    }
}

CORVANE_INLINE RunOutcome finish_run(Popen& p) {
    RunOutcome r;
    r.streams = run_to_end(p);
    if (p.lost_status) // a success that cannot be known is not reported as one
        throw OSError("waitpid failed", ECHILD);
    r.returncode = p.exit_code;
    r.signaled = p.end_signal != 0;
    r.check = p.run_check;
    r.command = p.command_line();
    r.args = p.arg_list;
    r.usage = p.child_usage;
    return r;
}

// The first of the handles whose child ends, collected; null when the deadline passes first.
CORVANE_INLINE Popen* wait_any_until(const std::vector<Popen*>& handles, const Deadline& deadline,
                                     std::chrono::nanoseconds limit) {
    (void)limit;
    std::vector<struct pollfd> fds;
    std::vector<Popen*> owners;
    bool all_have_pidfd = true;
    struct Copies { // the process descriptors' copies (see Popen::pidfd_copy), closed on every way
                    // out
        std::vector<struct pollfd>& list;
        ~Copies() {
            for (struct pollfd& p : list)
                close_fd(p.fd);
        }
    } copies{fds};
    for (Popen* h : handles) {
        if (h == nullptr || !h->child_started)
            continue;
        if (h->child_reaped)
            return h;
        owners.push_back(h);
        const int fd = h->pidfd_copy();
        if (fd == -1)
            all_have_pidfd = false;
        fds.push_back({fd, POLLIN, 0});
    }
    if (owners.empty())
        throw std::invalid_argument("corvane: wait_any: no started child among the handles");
    std::chrono::microseconds pause(100);
    for (;;) {
        if (all_have_pidfd) {
            // Blocks in the kernel on every process descriptor at once.
            int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), deadline.poll_ms());
            if (ready == -1 && errno != EINTR)
                throw OSError("poll failed", errno);
            for (size_t i = 0; ready > 0 && i < fds.size(); ++i)
                if (fds[i].revents != 0) {
                    (void)owners[i]->wait();
                    return owners[i];
                }
            if (ready == 0 && deadline.passed())
                return nullptr;
            continue;
        }
        for (Popen* h : owners)
            if (h->try_wait().has_value())
                return h;
        const std::chrono::nanoseconds left = deadline.left();
        if (left == std::chrono::nanoseconds::zero())
            return nullptr;
        const std::chrono::nanoseconds nap = std::min<std::chrono::nanoseconds>(pause, left);
        struct timespec ts = {static_cast<time_t>(nap.count() / 1000000000),
                              static_cast<long>(nap.count() % 1000000000)};
        (void)::nanosleep(&ts, nullptr);
        if (pause < std::chrono::milliseconds(50))
            pause *= 2;
    }
}

// An entry for a sequence of handles; it leaves them as they are.
CORVANE_INLINE void pipeline_impl(std::vector<Popen>& cmds) {
    (void)cmds;
}

} // namespace detail

CORVANE_INLINE Popen* wait_any(const std::vector<Popen*>& handles) {
    return detail::wait_any_until(handles, detail::Deadline(), std::chrono::nanoseconds(0));
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_RUN_IPP
