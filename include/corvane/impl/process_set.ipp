// corvane/impl/process_set.ipp: the bodies of the process set and of the job runner. Included by
// process_set.hpp in header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_PROCESS_SET_IPP
#define CORVANE_IMPL_PROCESS_SET_IPP

#include <corvane/detail/launch.hpp> // HighDescriptors
#include <corvane/impl/streams.ipp>  // SigpipeGuard
#include <corvane/process_set.hpp>

#include <algorithm> // std::min
#include <cerrno>    // errno, EINTR, EAGAIN, EPIPE, ECHILD
#include <climits>   // INT_MAX
#include <csignal>   // SIGKILL
#include <stdexcept> // std::invalid_argument, std::logic_error

#include <fcntl.h>        // fcntl, O_NONBLOCK
#include <poll.h>         // poll
#include <sys/epoll.h>    // epoll_create1, epoll_ctl, epoll_wait, EPOLL_CLOEXEC
#include <sys/resource.h> // getrlimit, RLIMIT_NOFILE
#include <sys/timerfd.h>  // timerfd_create, timerfd_settime
#include <sys/wait.h>     // waitid, WEXITED, WNOHANG, WNOWAIT
#include <unistd.h>       // read, write

CORVANE_NAMESPACE_BEGIN

namespace detail {

// An epoll event's data: the member's id and the role of the descriptor. Id 0 is the timer.
constexpr uint64_t role_pidfd = 0, role_output = 1, role_error = 2, role_input = 3;
constexpr int role_bits = 2;
constexpr uint64_t event_data(uint64_t id, uint64_t role) {
    return id << role_bits | role;
}

// The descriptors a launch needs at once (the report pipe, up to three pipes) are kept free: a
// member whose process descriptor would leave fewer goes without it and is polled.
constexpr int descriptor_reserve = 16;

// The first number of that reserve under the soft limit as it is now.
inline int reserved_from() {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur > static_cast<rlim_t>(INT_MAX))
        return INT_MAX;
    const int limit = static_cast<int>(lim.rlim_cur);
    return limit > descriptor_reserve ? limit - descriptor_reserve : 0;
}

// Launches whose exec is still ahead, each holding its report pipe, before a new one waits.
constexpr size_t max_unconfirmed = 64;

constexpr std::chrono::microseconds first_pause(200);
constexpr std::chrono::microseconds last_pause(50000);
constexpr size_t npos = static_cast<size_t>(-1);

} // namespace detail

CORVANE_INLINE ProcessSet::ProcessSet() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd == -1)
        throw OSError("epoll_create1 failed", errno);
}

CORVANE_INLINE ProcessSet::~ProcessSet() {
    // The epoll goes first: no member's descriptor is closed while the set still watches it.
    detail::close_fd(epoll_fd);
    detail::close_fd(timer_fd);
    for (auto& kv : members) {
        detail::SetMember& m = *kv.second;
        detail::HighDescriptors::let_go(m.pidfd);
        if (m.pidfd != -1 && !m.proc.child_reaped)
            m.proc.child_pidfd = m.pidfd; // the handle closes it with its child
        else
            detail::close_fd(m.pidfd);
        m.pidfd = -1;
    }
    members.clear();
}

CORVANE_INLINE void ProcessSet::watch(int fd, uint64_t data, uint32_t events) {
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = data;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == -1)
        throw OSError("epoll_ctl failed", errno);
}

// Takes fd out of the epoll (before any close: a copy of it in a child still starting would keep
// its registration, and a later descriptor with the same number would receive its events).
CORVANE_INLINE void ProcessSet::unwatch(int& fd) noexcept {
    if (fd == -1)
        return;
    struct epoll_event ev = {}; // ignored, but required by kernels before 2.6.9
    (void)::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, &ev);
    fd = -1;
}

CORVANE_INLINE detail::SetMember& ProcessSet::member_of(const Popen& p) const {
    auto it = members.find(&p);
    if (it == members.end())
        throw std::invalid_argument("corvane: ProcessSet: the handle is not a member of this set");
    return *it->second;
}

CORVANE_INLINE bool ProcessSet::contains(const Popen& member) const noexcept {
    return members.find(&member) != members.end();
}

CORVANE_INLINE bool ProcessSet::timed_out(const Popen& member) const {
    return member_of(member).timed_out;
}

CORVANE_INLINE Popen& ProcessSet::insert(Popen&& handle, detail::MemberOptions&& mo) {
    if (!handle.child_started)
        throw std::invalid_argument("corvane: ProcessSet::add: the handle has no child");
    std::unique_ptr<detail::SetMember> owned;
    detail::SetMember* m = nullptr;
    try {
        members.reserve(members.size() + 1);
        by_id.reserve(by_id.size() + 1);
        owned.reset(new detail::SetMember(std::move(handle))); // the handle moves once allocated
        m = owned.get();
        m->id = ++last_id;
        members.emplace(&m->proc, std::move(owned)); // reserved: only the node may fail, unmoved
    } catch (...) {
        // The child must not outlive its handle unseen.
        Popen& p = owned ? owned->proc : handle;
        try {
            p.kill(SIGKILL);
            (void)p.wait();
        } catch (...) { // the first failure is the one to raise
        }
        throw;
    }
    Popen& p = m->proc;
    ++pending_members;
    try {
        by_id.emplace(m->id, m);
        // A launch that failed is learned from its collection, polled for (its pid is gone).
        // The soft limit is read once per member, for its report pipe and its process descriptor.
        const int reserved = detail::reserved_from();
        const bool failed_launch = !p.child_reaped && !watch_launch(*m, reserved);
        m->pidfd = p.child_pidfd.exchange(-1);
        m->collected = p.child_reaped && !failed_launch;
        for (int which = 0; which < 2; ++which) {
            FILE* fp = which == 0 ? p.output() : p.error();
            if (!mo.has_sink[which] || fp == nullptr)
                continue;
            m->sinks[which] = std::move(mo.sinks[which]);
            const int fd = ::fileno(fp);
            watch(fd,
                  detail::event_data(m->id, which == 0 ? detail::role_output : detail::role_error),
                  EPOLLIN);
            m->read_fd[which] = fd;
        }
        if (p.has_run_input && p.input() != nullptr) {
            m->pending = p.run_input;
            m->close_input_after = true;
            if (m->pending.empty() || m->collected)
                end_input(*m);
            else {
                const int fd = ::fileno(p.input());
                watch(fd, detail::event_data(m->id, detail::role_input), EPOLLOUT);
                m->input_fd = fd;
            }
        }
        if (!m->collected) {
            if (m->pidfd >= reserved)
                detail::close_fd(m->pidfd);
            if (m->pidfd != -1) {
                detail::HighDescriptors::move_up(m->pidfd, reserved);
                struct epoll_event ev = {};
                ev.events = EPOLLIN;
                ev.data.u64 = detail::event_data(m->id, detail::role_pidfd);
                if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, m->pidfd, &ev) == -1) {
                    detail::HighDescriptors::let_go(m->pidfd);
                    detail::close_fd(m->pidfd); // no room in the epoll: polled instead
                }
            } else {
                detail::close_fd(m->pidfd);
            }
            if (m->pidfd == -1) {
                m->polled_at = polled.size();
                polled.push_back(m);
                poll_pause = detail::first_pause;
                next_poll = std::chrono::steady_clock::now() + poll_pause;
            }
            if (p.has_run_timeout) {
                m->has_deadline = true;
                m->deadline = std::chrono::steady_clock::now() + p.run_timeout;
                deadlines.push(DeadlineEntry(m->deadline, m->id));
            }
            arm_timer();
        }
        mark_if_done(*m);
    } catch (...) {
        try {
            p.kill(SIGKILL);
            (void)remove(p).wait();
        } catch (...) { // the first failure is the one to raise
        }
        throw;
    }
    confirm_launches();
    return p;
}

CORVANE_INLINE void ProcessSet::stop_polling(detail::SetMember& m) noexcept {
    if (m.polled_at == detail::npos)
        return;
    detail::SetMember* last = polled.back();
    polled[m.polled_at] = last;
    last->polled_at = m.polled_at;
    polled.pop_back();
    m.polled_at = detail::npos;
}

CORVANE_INLINE void ProcessSet::mark_if_done(detail::SetMember& m) {
    if (m.removed || m.queued || m.returned || !m.collected || m.read_fd[0] != -1 ||
        m.read_fd[1] != -1)
        return;
    m.queued = true;
    m.next_done = nullptr;
    if (done_tail != nullptr)
        done_tail->next_done = &m;
    else
        done_head = &m;
    done_tail = &m;
}

CORVANE_INLINE void ProcessSet::drop_from_done(detail::SetMember& m) noexcept {
    if (!m.queued)
        return;
    detail::SetMember* prev = nullptr;
    for (detail::SetMember* at = done_head; at != nullptr; prev = at, at = at->next_done) {
        if (at != &m)
            continue;
        (prev != nullptr ? prev->next_done : done_head) = at->next_done;
        if (done_tail == at)
            done_tail = prev;
        break;
    }
    m.queued = false;
    m.next_done = nullptr;
}

CORVANE_INLINE Popen* ProcessSet::pop_done() noexcept {
    detail::SetMember* m = done_head;
    if (m == nullptr)
        return nullptr;
    done_head = m->next_done;
    if (done_head == nullptr)
        done_tail = nullptr;
    m->next_done = nullptr;
    m->queued = false;
    m->returned = true;
    --pending_members;
    return &m->proc;
}

CORVANE_INLINE Popen ProcessSet::remove(Popen& member) {
    detail::SetMember& m = member_of(member);
    auto it = members.find(&member);
    if (m.pidfd != -1) {
        int fd = m.pidfd;
        detail::HighDescriptors::let_go(fd);
        unwatch(m.pidfd);
        if (!m.proc.child_reaped)
            m.proc.child_pidfd = fd; // the handle's again
        else
            detail::close_fd(fd);
    }
    stop_polling(m);
    unwatch(m.read_fd[0]);
    unwatch(m.read_fd[1]);
    unwatch(m.input_fd);
    if (m.input_flags != -1 && m.proc.input() != nullptr) // blocking again, as the handle had it
        (void)::fcntl(::fileno(m.proc.input()), F_SETFL, m.input_flags);
    drop_from_done(m);
    if (!m.returned)
        --pending_members;
    by_id.erase(m.id);
    m.removed = true;
    Popen out(std::move(m.proc));
    std::unique_ptr<detail::SetMember> owned = std::move(it->second);
    members.erase(it);
    if (dispatching) // a sink may be removing its own member: it dies once the round is over
        graveyard.push_back(std::move(owned));
    return out;
}

CORVANE_INLINE void ProcessSet::feed(Popen& member, std::string_view data) {
    detail::SetMember& m = member_of(member);
    if (m.input_closed || m.close_input_after)
        throw std::invalid_argument("corvane: ProcessSet::feed: the member's input is closed");
    if (member.input() == nullptr)
        throw std::invalid_argument("corvane: ProcessSet::feed: the member's input is not a pipe");
    if (data.empty())
        return;
    m.pending.append(data.data(), data.size());
    if (m.input_fd == -1) {
        const int fd = ::fileno(member.input());
        watch(fd, detail::event_data(m.id, detail::role_input), EPOLLOUT);
        m.input_fd = fd;
    }
}

CORVANE_INLINE void ProcessSet::close_input(Popen& member) {
    detail::SetMember& m = member_of(member);
    if (m.input_closed)
        return;
    if (member.input() == nullptr)
        throw std::invalid_argument("corvane: ProcessSet::feed: the member's input is not a pipe");
    m.close_input_after = true;
    if (m.pending_done == m.pending.size())
        end_input(m);
}

CORVANE_INLINE void ProcessSet::end_input(detail::SetMember& m) {
    unwatch(m.input_fd);
    m.proc.stream_set.in_file.reset(); // nothing went through stdio: the close writes nothing
    m.input_closed = true;
    m.pending.clear();
    m.pending_done = 0;
}

// Writes once what the pipe takes now; the rest waits for the next report of room.
CORVANE_INLINE void ProcessSet::write_input(detail::SetMember& m) {
    const int fd = m.input_fd;
    if (m.input_flags == -1) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1 && (flags & O_NONBLOCK) == 0 &&
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
            m.input_flags = flags;
    }
    int err = 0;
    {
        detail::SigpipeGuard guard;
        ssize_t n;
        do {
            n = ::write(fd, m.pending.data() + m.pending_done, m.pending.size() - m.pending_done);
        } while (n == -1 && errno == EINTR);
        if (n >= 0) {
            m.pending_done += static_cast<size_t>(n);
            if (m.pending_done < m.pending.size())
                return;
            m.pending.clear();
            m.pending_done = 0;
            if (m.close_input_after)
                end_input(m);
            else
                unwatch(m.input_fd); // watched again when more is fed
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        err = errno;
        if (err == EPIPE)
            guard.broke = true;
    }
    end_input(m); // the child stopped reading: the rest is dropped
    if (err != EPIPE && err != EINVAL)
        throw OSError("fwrite error", err);
}

CORVANE_INLINE void ProcessSet::read_stream(detail::SetMember& m, int which) {
    if (chunk.empty())
        chunk.resize(size_t{64} * 1024);
    ssize_t r;
    do {
        r = ::read(m.read_fd[which], chunk.data(), chunk.size());
    } while (r == -1 && errno == EINTR);
    if (r > 0) {
        if (m.sinks[which])
            m.sinks[which](std::string_view(chunk.data(), static_cast<size_t>(r)));
        return;
    }
    if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    end_stream(m, which, false);
}

// Ends one watched stream: its last bytes first when `drain` (a member killed at its deadline,
// whose pipe a descendant may keep open), then the sink's empty view.
CORVANE_INLINE void ProcessSet::end_stream(detail::SetMember& m, int which, bool drain) {
    if (m.read_fd[which] == -1)
        return;
    if (drain) {
        const int fd = m.read_fd[which];
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1)
            (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (chunk.empty())
            chunk.resize(size_t{64} * 1024);
        for (;;) {
            const ssize_t r = ::read(fd, chunk.data(), chunk.size());
            if (r == -1 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            if (m.sinks[which])
                m.sinks[which](std::string_view(chunk.data(), static_cast<size_t>(r)));
            if (m.removed)
                return;
        }
    }
    unwatch(m.read_fd[which]);
    (which == 0 ? m.proc.stream_set.out_file : m.proc.stream_set.err_file).reset();
    Sink sink = std::move(m.sinks[which]);
    m.sinks[which] = Sink();
    if (m.polled_at != detail::npos) { // its end is likely near: ask at once
        poll_pause = detail::first_pause;
        next_poll = std::chrono::steady_clock::time_point();
    }
    mark_if_done(m);
    if (sink)
        sink(std::string_view()); // last: the sink may remove the member
}

// A member whose exec is still ahead holds its launch's report pipe. Close to the descriptor
// limit the launch is confirmed at once; otherwise it waits its turn among the unconfirmed
// launches. Returns false for a launch that failed here: its failure is thrown when the member
// is collected, by wait_next or try_next, as for any other member.
CORVANE_INLINE bool ProcessSet::watch_launch(detail::SetMember& m, int reserved) {
    const int fd = m.proc.launch_report_fd();
    if (fd == -1)
        return true;
    if (fd >= reserved) {
        try {
            m.proc.confirm_launch();
        } catch (...) {
            return false;
        }
        return true;
    }
    unconfirmed.push_back(m.id);
    return true;
}

// Confirms the oldest launches whose children have exec'd, asking each report pipe without
// waiting; children mostly exec in the order they started. Past max_unconfirmed launches the
// oldest is waited for, so that a burst of launches holds a bounded number of descriptors. A
// launch that failed is left to its collection (its child has ended, or ends at once).
CORVANE_INLINE void ProcessSet::confirm_launches() {
    while (!unconfirmed.empty()) {
        auto it = by_id.find(unconfirmed.front());
        detail::SetMember* m = it == by_id.end() ? nullptr : it->second;
        const int fd = m != nullptr && !m->collected ? m->proc.launch_report_fd() : -1;
        if (fd == -1) {
            unconfirmed.pop_front(); // gone, collected, or confirmed by the caller
            continue;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        const bool ready = ::poll(&pfd, 1, 0) == 1;
        if (!ready && unconfirmed.size() <= detail::max_unconfirmed)
            return;
        unconfirmed.pop_front();
        if (ready && (pfd.revents & POLLIN) != 0)
            continue; // a failure's report: thrown when the member is collected
        try {
            m->proc.confirm_launch();
        } catch (...) { // waited for and failed: thrown when the member is collected
        }
    }
}

CORVANE_INLINE void ProcessSet::collect(detail::SetMember& m) {
    if (m.collected)
        return;
    if (m.pidfd != -1) {
        int fd = m.pidfd;
        detail::HighDescriptors::let_go(fd);
        unwatch(m.pidfd);
        detail::close_fd(fd);
    }
    stop_polling(m);
    m.collected = true;
    try {
        (void)m.proc.wait(); // it has ended: this returns at once
    } catch (...) {
        // A launch that did not wait for the exec learns its failure here: the member has ended
        // all the same (its handle collected and its ends closed) and is returned later.
        end_stream(m, 0, false);
        if (!m.removed)
            end_stream(m, 1, false);
        if (!m.removed)
            mark_if_done(m);
        throw;
    }
    if (!m.input_closed && m.proc.input() != nullptr)
        end_input(m);
    if (m.timed_out) {
        end_stream(m, 0, true);
        if (!m.removed)
            end_stream(m, 1, true);
    }
    if (!m.removed)
        mark_if_done(m);
}

CORVANE_INLINE void ProcessSet::apply_deadlines(std::chrono::steady_clock::time_point now) {
    while (!deadlines.empty() && deadlines.top().first <= now) {
        const uint64_t id = deadlines.top().second;
        deadlines.pop();
        auto it = by_id.find(id);
        if (it == by_id.end())
            continue;
        detail::SetMember& m = *it->second;
        if (m.collected || m.timed_out)
            continue;
        m.timed_out = true;
        try {
            m.proc.kill(SIGKILL);
        } catch (...) { // an overlapped launch that failed: raised when it is collected
        }
        if (m.polled_at != detail::npos) {
            poll_pause = detail::first_pause;
            next_poll = now;
        }
    }
}

// Asks each member without a process descriptor whether it has ended, by its own pid only and
// without collecting; the interval grows while none has.
CORVANE_INLINE void ProcessSet::poll_members(std::chrono::steady_clock::time_point now) {
    if (polled.empty() || now < next_poll)
        return;
    bool ended = false;
    for (size_t i = polled.size(); i-- > 0;) {
        detail::SetMember& m = *polled[i];
        siginfo_t info;
        info.si_pid = 0;
        const int r = ::waitid(P_PID, static_cast<id_t>(m.proc.child_pid), &info,
                               WEXITED | WNOHANG | WNOWAIT);
        if (r == -1 && errno == EINTR)
            continue; // asked again at the next round
        if (r == -1 || info.si_pid != 0) {
            collect(m); // ended, or collected by someone else (wait tells which)
            ended = true;
        }
    }
    poll_pause = ended ? detail::first_pause : std::min(poll_pause * 2, detail::last_pause);
    next_poll = now + poll_pause;
}

// The timer wakes the epoll at the earliest deadline or poll; one a little early costs a round.
CORVANE_INLINE void ProcessSet::arm_timer() {
    using clock = std::chrono::steady_clock;
    clock::time_point want = clock::time_point::max();
    if (!deadlines.empty())
        want = deadlines.top().first;
    if (!polled.empty())
        want = std::min(want, next_poll);
    if (want == clock::time_point::max() || want >= timer_at)
        return;
    if (timer_fd == -1) {
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd == -1)
            throw OSError("timerfd_create failed", errno);
        timer_fd = fd;
        try {
            watch(timer_fd, detail::event_data(0, 0), EPOLLIN);
        } catch (...) {
            detail::close_fd(timer_fd);
            throw;
        }
    }
    long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(want.time_since_epoch()).count();
    if (ns <= 0)
        ns = 1; // zero would disarm it
    struct itimerspec its = {};
    its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) == -1)
        throw OSError("timerfd_settime failed", errno);
    timer_at = want;
}

// Each role reads, writes or collects, and learns from that call what the event meant.
CORVANE_INLINE void ProcessSet::dispatch(uint64_t data) {
    if (data == 0) {
        uint64_t ticks;
        (void)::read(timer_fd, &ticks, sizeof ticks);
        timer_at = std::chrono::steady_clock::time_point::max();
        return;
    }
    auto it = by_id.find(data >> detail::role_bits);
    if (it == by_id.end())
        return; // a member removed earlier in this round
    detail::SetMember& m = *it->second;
    const uint64_t role = data & ((uint64_t{1} << detail::role_bits) - 1);
    switch (role) {
    case detail::role_pidfd:
        collect(m);
        break;
    case detail::role_output:
    case detail::role_error: {
        const int which = static_cast<int>(role) - 1;
        if (m.read_fd[which] != -1)
            read_stream(m, which);
        break;
    }
    default:
        if (m.input_fd != -1)
            write_input(m);
        break;
    }
}

// One round: deadlines and polling that are due, then what the epoll reports within timeout_ms.
CORVANE_INLINE void ProcessSet::step(int timeout_ms) {
    struct Round {
        ProcessSet& set;
        explicit Round(ProcessSet& s) : set(s) { set.dispatching = true; }
        Round(const Round&) = delete;
        Round& operator=(const Round&) = delete;
        ~Round() {
            set.dispatching = false;
            set.graveyard.clear();
        }
    } round(*this);
    confirm_launches();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    apply_deadlines(now);
    poll_members(now);
    if (done_head != nullptr)
        timeout_ms = 0;
    arm_timer();
    struct epoll_event events[64];
    const int n = ::epoll_wait(epoll_fd, events, 64, timeout_ms);
    if (n == -1) {
        if (errno == EINTR)
            return;
        throw OSError("epoll_wait failed", errno);
    }
    for (int i = 0; i < n; ++i)
        dispatch(events[i].data.u64);
    if (!deadlines.empty() || !polled.empty()) {
        now = std::chrono::steady_clock::now();
        apply_deadlines(now);
        poll_members(now);
        arm_timer(); // a caller's loop sees only fileno(): the timer must be set before it waits
    }
}

CORVANE_INLINE Popen* ProcessSet::next_until(const detail::Deadline& deadline) {
    if (dispatching)
        throw std::logic_error("corvane: ProcessSet: wait_next and try_next cannot be called "
                               "from a sink");
    for (;;) {
        if (Popen* p = pop_done())
            return p;
        if (pending_members == 0)
            return nullptr;
        step(deadline.poll_ms());
        if (done_head == nullptr && deadline.passed())
            return nullptr;
    }
}

CORVANE_INLINE Popen* ProcessSet::try_next() {
    if (dispatching)
        throw std::logic_error("corvane: ProcessSet: wait_next and try_next cannot be called "
                               "from a sink");
    if (Popen* p = pop_done())
        return p;
    if (pending_members == 0)
        return nullptr;
    step(0);
    return pop_done();
}

namespace detail {

CORVANE_INLINE input replicate(const input& option) {
    if (option.write_fd != -1)
        return input(PIPE);
    if (option.read_fd != -1)
        return input(option.read_fd);
    throw std::invalid_argument("corvane: run_all: an input option that was already used");
}

CORVANE_INLINE output replicate(const output& option) {
    if (option.read_fd != -1)
        return output(PIPE);
    if (option.write_fd != -1)
        return output(option.write_fd);
    throw std::invalid_argument("corvane: run_all: an output option that was already used");
}

CORVANE_INLINE error replicate(const error& option) {
    if (option.follow_output)
        return error(STDOUT);
    if (option.read_fd != -1)
        return error(PIPE);
    if (option.write_fd != -1)
        return error(option.write_fd);
    return error(false);
}

CORVANE_INLINE std::vector<CompletedProcess>
JobRunner::run(size_t count, size_t parallel, bool stop_at_failure, const Launch& launch,
               const std::vector<std::vector<std::string>>& args) {
    if (parallel == 0)
        throw std::invalid_argument("corvane: run_all: max_parallel must be at least 1");
    struct Job {
        bool timed_out = false;
        bool lost = false;
        bool check = false;
        std::string command;
        std::chrono::nanoseconds limit{0};
    };
    std::vector<CompletedProcess> results(count);
    std::vector<Job> jobs(count);
    for (size_t i = 0; i < count; ++i) {
        results[i].args = args[i];
        results[i].returncode = -1; // never started
    }
    ProcessSet set;
    std::unordered_map<const Popen*, size_t> index;
    auto failed = [&](size_t i) {
        return jobs[i].lost || jobs[i].timed_out || results[i].returncode != 0;
    };
    auto stop_running = [&set]() noexcept {
        for (Popen& p : set) {
            try {
                p.kill(SIGKILL);
            } catch (...) { // an overlapped launch that failed: it has ended already
            }
        }
    };
    // The running jobs go with a run that fails: killed and collected before the error passes.
    auto abandon = [&set, &stop_running]() noexcept {
        stop_running();
        for (;;) {
            try {
                if (set.wait_next() == nullptr)
                    return;
            } catch (...) { // the first failure is the one to raise
            }
        }
    };
    size_t next = 0;
    size_t running = 0;
    size_t first_failure = npos;
    while (next < count || running > 0) {
        while (first_failure == npos && running < parallel && next < count) {
            const size_t i = next++;
            try {
                Popen p = launch(i);
                CompletedProcess* r = &results[i];
                jobs[i].check = ProcessSet::check_of(p);
                jobs[i].command = ProcessSet::command_of(p);
                jobs[i].limit = ProcessSet::timeout_of(p);
                r->args = ProcessSet::args_of(p);
                Popen& m = set.add(
                    std::move(p),
                    on_output([r](std::string_view c) { r->output.append(c.data(), c.size()); }),
                    on_error([r](std::string_view c) { r->error.append(c.data(), c.size()); }));
                index.emplace(&m, i);
                if (m.input() != nullptr)
                    set.close_input(m); // after input_text, if any: a job reads no more
            } catch (...) {
                abandon();
                throw;
            }
            ++running;
        }
        Popen* done = nullptr;
        try {
            done = set.wait_next(); // with overlap_exec, a failed launch is learned here
        } catch (...) {
            abandon();
            throw;
        }
        if (done == nullptr)
            break;
        --running;
        const size_t i = index.at(done);
        index.erase(done);
        results[i].returncode = done->retcode();
        results[i].signaled = done->term_signal() != 0;
        jobs[i].timed_out = set.timed_out(*done);
        jobs[i].lost = done->status_lost();
        set.erase(*done);
        if (stop_at_failure && first_failure == npos && failed(i)) {
            first_failure = i;
            stop_running();
        }
    }
    auto raise = [&](size_t i) {
        const CompletedProcess& r = results[i];
        if (jobs[i].lost)
            throw OSError("waitpid failed", ECHILD);
        if (jobs[i].timed_out)
            throw TimeoutExpired(jobs[i].command, jobs[i].limit, r.output, r.error);
        throw CalledProcessError(jobs[i].command, r.returncode, r.signaled, r.output, r.error);
    };
    if (first_failure != npos) {
        if (jobs[first_failure].lost || jobs[first_failure].check)
            raise(first_failure);
        return results;
    }
    for (size_t i = 0; i < count; ++i)
        if (jobs[i].lost || (jobs[i].check && failed(i)))
            raise(i);
    return results;
}

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_PROCESS_SET_IPP
