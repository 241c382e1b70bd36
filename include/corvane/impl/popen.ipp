// corvane/impl/popen.ipp: the bodies of the process handle. Included by popen.hpp in
// header-only mode, built once by src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_POPEN_IPP
#define CORVANE_IMPL_POPEN_IPP

#include <corvane/detail/launch.hpp>
#include <corvane/detail/overlap.hpp>
#include <corvane/popen.hpp>

#include <cassert>   // assert
#include <cerrno>    // errno, ECHILD, EINTR
#include <cstdint>   // std::uint64_t
#include <exception> // std::terminate
#include <memory>    // std::unique_ptr
#include <new>       // std::bad_alloc
#include <stdexcept> // std::logic_error

#include <fcntl.h>        // fcntl, F_DUPFD_CLOEXEC
#include <poll.h>         // poll
#include <signal.h>       // kill, SIGKILL
#include <sys/resource.h> // struct rusage
#include <sys/wait.h>     // wait4, waitid, WNOHANG, WNOWAIT
#include <time.h>         // nanosleep

CORVANE_NAMESPACE_BEGIN

namespace detail {

// A count of the kernel's (a long, never negative) as the usage's unsigned figure.
CORVANE_INLINE std::uint64_t usage_count(long n) noexcept {
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

CORVANE_INLINE std::chrono::microseconds usage_time(const struct timeval& tv) noexcept {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// What wait4 reported for the child it collected.
CORVANE_INLINE ResourceUsage usage_of(const struct rusage& ru) noexcept {
    ResourceUsage u;
    u.user_time = usage_time(ru.ru_utime);
    u.system_time = usage_time(ru.ru_stime);
#ifdef __APPLE__
    u.max_rss = usage_count(ru.ru_maxrss); // bytes there
#else
    u.max_rss = usage_count(ru.ru_maxrss) * 1024; // KiB on Linux and the BSDs
#endif
    u.minor_faults = usage_count(ru.ru_minflt);
    u.major_faults = usage_count(ru.ru_majflt);
    u.voluntary_switches = usage_count(ru.ru_nvcsw);
    u.involuntary_switches = usage_count(ru.ru_nivcsw);
    return u;
}

} // namespace detail

CORVANE_INLINE Popen::Popen(command_tag, const std::string& cmd_args) {
    command_text = cmd_args;
    from_string = true;
    if (cmd_args.find('\0') != std::string::npos)
        throw std::invalid_argument("corvane: the command string contains a NUL byte");
    arg_list = util::split(cmd_args, " \t");
}

CORVANE_INLINE Popen::Popen(command_tag, std::initializer_list<const char*> cmd_args) {
    arg_list.reserve(cmd_args.size());
    for (const char* arg : cmd_args)
        arg_list.emplace_back(arg);
}

CORVANE_INLINE Popen::Popen(command_tag, std::vector<std::string> cmd_args) {
    arg_list = std::move(cmd_args);
    for (size_t i = 0; i < arg_list.size(); ++i)
        if (arg_list[i].find('\0') != std::string::npos)
            throw std::invalid_argument("corvane: argument " + std::to_string(i) +
                                        " contains a NUL byte");
}

CORVANE_INLINE void Popen::finish_construction() {
    if (arg_list.empty() && exe_path.empty())
        throw std::invalid_argument("corvane: empty argument list and no executable");
    if (new_session && set_pgid) // setsid makes the child a group leader setpgid cannot move
        throw std::invalid_argument("corvane: process_group and session_leader exclude each "
                                    "other");
    settle_terminal();
    stream_set.setup_comm_channels();
    if (!defer_start)
        execute_process();
}

CORVANE_INLINE void Popen::populate_c_argv() {
    c_argv.clear();
    c_argv.reserve(arg_list.size() + 1);
    for (std::string& arg : arg_list)
        c_argv.push_back(&arg[0]);
    c_argv.push_back(nullptr);
}

CORVANE_INLINE Popen::Popen(Popen&& other) noexcept
    : detail::LaunchSettings(std::move(other)), child_started(other.child_started),
      child_pid(other.child_pid), exit_code(other.exit_code.load()),
      child_reaped(other.child_reaped.load()), lost_status(other.lost_status.load()),
      child_pidfd(other.child_pidfd.load()), end_signal(other.end_signal.load()),
      child_usage(other.child_usage), finished_exchange(std::move(other.finished_exchange)),
      launch_tried(other.launch_tried), pending_launch(other.pending_launch),
      launch_pending(other.launch_pending.load()) {
    // Only the settings moved above; the handle's own fields are still other's to give up.
    other.child_started = false; // NOLINT(bugprone-use-after-move)
    other.child_pid = -1;
    other.child_pidfd = -1;
    other.c_argv.clear();
    other.pending_launch = nullptr; // on the heap: an overlapped child never reads the handle
    other.launch_pending = false;
}

CORVANE_INLINE Popen::~Popen() {
    if (pending_launch != nullptr) {
        // The outcome is learned first (an overlapped child may still read the record), and a
        // child that failed to start is collected.
        try {
            settle_launch();
        } catch (...) { // a destructor reports nothing
        }
        delete pending_launch;
        pending_launch = nullptr;
        launch_pending = false;
    }
    if (kill_at_destruction && child_started && !child_reaped) {
        try {
            kill(SIGKILL); // the outcome is known by now: nothing is thrown
            (void)wait();
        } catch (...) { // a destructor reports nothing; the child was signalled either way
        }
    }
    release_pidfd();
}

CORVANE_INLINE void Popen::start_process() {
    assert(defer_start && "start_process on a handle that was not deferred");
    if (launch_tried)
        throw std::logic_error("corvane: start_process: the child was already started");
    execute_process();
}

CORVANE_INLINE void Popen::execute_process() {
    detail::CancelHold hold;
    launch_tried = true; // once, whether or not a child came of it
    // CalledProcessError, OSError and std::bad_alloc leave a launch, every descriptor it opened
    // closed and any child it started collected; anything else would be a fault of the launch
    // itself and ends the program.
    try {
        launch();
    } catch (const CalledProcessError&) {
        throw;
    } catch (const OSError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        std::terminate();
    }
}

// The command as the child runs it: through the shell when asked, and the program named by the
// first argument unless an executable was given.
CORVANE_INLINE void Popen::prepare_command() {
    if (use_shell) {
        if (from_string) {
            // The shell gets the caller's command line whole, as its script.
            std::string script = command_text;
            arg_list.clear();
            arg_list.push_back("/bin/sh");
            arg_list.push_back("-c");
            arg_list.push_back(std::move(script));
        } else {
            arg_list.insert(arg_list.begin(), {"/bin/sh", "-c"});
        }
        use_shell = false;
        populate_c_argv();
    }
    if (exe_path.empty() && !arg_list.empty())
        exe_path = arg_list[0];
}

CORVANE_INLINE void Popen::launch() {
    prepare_command();
    detail::LaunchPlan plan(*this);
    term.prepare();
    if (overlap_launch) {
        launch_overlapped(plan);
        return;
    }
    detail::StartedChild started = detail::start_child(this, plan);
    child_pid = started.pid;
    child_pidfd = started.pidfd;
    child_started = true;
    stream_set.close_child_fds();
    term.close_child_side();
    detail::ChildReport report;
    try {
        report = detail::collect_report(plan, started.report_rd);
    } catch (...) {
        // No memory for the report of a child that failed: the child is killed and collected,
        // the parent's ends go, and the allocation's failure is raised in the report's place.
        kill(SIGKILL);
        try {
            (void)wait();
        } catch (...) { // the first failure is the one to raise
        }
        release_pidfd();
        stream_set.cleanup_fds();
        throw;
    }
    if (report.step != detail::step_none)
        fail_launch(report);
}

// The child could not become the program: it is collected, the parent's ends go, and its report
// becomes the exception.
CORVANE_INLINE void Popen::fail_launch(const detail::ChildReport& report) {
    try {
        (void)collect_child();
        if (report.step == detail::step_hook)
            throw CalledProcessError(report.message, detail::step_name(report.step), 0, "");
        std::string file;
        if (report.step == detail::step_execve)
            file = exe_path;
        else if (report.step == detail::step_chdir)
            file = work_dir;
        throw CalledProcessError(OSError(detail::step_text(report.step), report.err).what(),
                                 detail::step_name(report.step), report.err, std::move(file));
    } catch (const std::exception&) {
        stream_set.cleanup_fds();
        throw;
    }
}

CORVANE_INLINE void Popen::record_status(int status) {
    if (WIFEXITED(status)) {
        exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit_code = WTERMSIG(status);
        end_signal = WTERMSIG(status);
    } else {
        exit_code = 255;
    }
    child_reaped = true;
    release_pidfd();
}

// The process descriptor goes with the child it names; the caller holds status_mutex (or owns
// the handle alone).
CORVANE_INLINE void Popen::release_pidfd() noexcept {
    int fd = child_pidfd.exchange(-1);
    detail::close_fd(fd);
}

// Collects the child if it has ended; the caller holds status_mutex. Returns whether it was
// collected (or found already gone); false while it runs. Every way of collecting comes here:
// the one call that collects the child also gives its resource usage (wait4 is waitpid with the
// usage filled in, the same system call on Linux).
CORVANE_INLINE bool Popen::reap_if_ended() {
    int status = 0;
    struct rusage ru;
    int ret;
    do {
        ret = ::wait4(child_pid, &status, WNOHANG, &ru);
    } while (ret == -1 && errno == EINTR);
    if (ret == child_pid) {
        child_usage = detail::usage_of(ru); // before record_status publishes the collection
        record_status(status);
        return true;
    }
    if (ret == -1) {
        if (errno != ECHILD)
            throw OSError("waitpid failed", errno);
        // Collected by someone else (SIGCHLD ignored, or a waitpid(-1) elsewhere): the return
        // code is lost.
        child_reaped = true;
        lost_status = true;
        release_pidfd();
        return true;
    }
    return false;
}

CORVANE_INLINE int Popen::wait() {
    settle_launch();
    return collect_child();
}

CORVANE_INLINE int Popen::collect_child() {
    if (!child_started || child_reaped)
        return 0; // a collected child's pid may already be another's: it is never asked again
    // Waits for the end without collecting: until it is collected below, the child's pid cannot
    // be reused, so a kill from another thread in the meantime still reaches this child.
    siginfo_t info;
    int ret;
    do {
        ret = ::waitid(P_PID, static_cast<id_t>(child_pid), &info, WEXITED | WNOWAIT);
    } while (ret == -1 && errno == EINTR);
    if (ret == -1 && errno != ECHILD)
        throw OSError("waitpid failed", errno);
    detail::StatusLock lock(status_mutex);
    if (child_reaped) // another thread collected it meanwhile
        return lost_status ? 0 : exit_code.load();
    if (!reap_if_ended())
        throw OSError("waitpid failed", ECHILD); // ended, by waitid, yet not there to collect
    return lost_status ? 0 : exit_code.load();
}

CORVANE_INLINE const ResourceUsage& Popen::usage() const {
    if (!child_reaped) // read first: the figures were written before it was set
        throw std::logic_error("corvane: usage: the child has not been collected");
    return child_usage;
}

CORVANE_INLINE int Popen::poll() {
    if (!child_started)
        return 0;
    settle_launch();
    detail::StatusLock lock(status_mutex);
    if (!child_reaped && !reap_if_ended()) {
        exit_code = 0;
        return 0;
    }
    if (exit_code == -1)
        exit_code = 0;
    return exit_code;
}

CORVANE_INLINE void Popen::kill(int sig) {
    settle_launch();
    // Under the lock the child cannot be collected, so its pid is still its own.
    detail::StatusLock lock(status_mutex);
    if (!child_started || child_reaped)
        return;
    if (new_session)
        (void)::killpg(child_pid, sig);
    else if (child_pidfd == -1 ||
             (detail::sys::pidfd_send_signal(child_pidfd.load(), sig) == -1 && errno == ENOSYS))
        (void)::kill(child_pid, sig); // no descriptor, or a kernel without the call
}

CORVANE_INLINE std::pair<Buffer, Buffer> Popen::communicate(const char* msg, size_t length) {
    if (!child_started)
        throw std::logic_error("corvane: communicate: the deferred child was never started");
    settle_launch();
    if (finished_exchange.has_value()) {
        // An exchange interrupted while only the wait was left.
        detail::refuse_resumed_input(msg, length);
        (void)wait();
        std::pair<Buffer, Buffer> res = std::move(*finished_exchange);
        finished_exchange.reset();
        return res;
    }
    std::pair<Buffer, Buffer> res = stream_set.communicate(msg, length);
    (void)wait();
    return res;
}

// The arguments as one line, for messages.
CORVANE_INLINE std::string Popen::command_line() const {
    if (from_string && !command_text.empty())
        return command_text;
    std::string line;
    for (const std::string& arg : arg_list) {
        if (!line.empty())
            line += ' ';
        line += arg;
    }
    return line;
}

// A copy of the process descriptor, taken under the lock: another thread that collects the
// child meanwhile closes the handle's own, and a descriptor closed while it is polled never
// wakes the poll (its number may even be reused). -1 when there is none.
CORVANE_INLINE int Popen::pidfd_copy() {
    detail::StatusLock lock(status_mutex);
    if (child_pidfd == -1 || child_reaped)
        return -1;
    return ::fcntl(child_pidfd.load(), F_DUPFD_CLOEXEC, 3);
}

CORVANE_INLINE int Popen::wait_until(const detail::Deadline& deadline,
                                     std::chrono::nanoseconds limit) {
    settle_launch();
    if (!child_started || child_reaped)
        return 0;
    int fd = pidfd_copy();
    if (fd != -1) {
        // The descriptor turns readable when the child ends: the wait sleeps in the kernel.
        struct Closer {
            int& fd;
            ~Closer() { detail::close_fd(fd); }
        } closer{fd};
        for (;;) {
            struct pollfd pfd = {fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, deadline.poll_ms());
            if (ready > 0)
                return wait();
            if (ready == -1 && errno != EINTR)
                throw OSError("poll failed", errno);
            if (ready == 0 && deadline.passed())
                throw TimeoutExpired(command_line(), limit);
        }
    }
    // No process descriptor: ask without collecting, sleeping a growing interval in between.
    std::chrono::microseconds pause(100);
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        int ret = ::waitid(P_PID, static_cast<id_t>(child_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (ret == -1 && errno == EINTR)
            continue;
        if (ret == -1 || info.si_pid != 0)
            return wait(); // ended (or not ours to ask: wait says which)
        const std::chrono::nanoseconds left = deadline.left();
        if (left == std::chrono::nanoseconds::zero())
            throw TimeoutExpired(command_line(), limit);
        const std::chrono::nanoseconds nap = std::min<std::chrono::nanoseconds>(pause, left);
        struct timespec ts = {static_cast<time_t>(nap.count() / 1000000000),
                              static_cast<long>(nap.count() % 1000000000)};
        (void)::nanosleep(&ts, nullptr);
        if (pause < std::chrono::milliseconds(50))
            pause *= 2;
    }
}

CORVANE_INLINE std::optional<int> Popen::try_wait() {
    if (!child_started)
        return std::nullopt;
    settle_launch();
    detail::StatusLock lock(status_mutex);
    if (!child_reaped && !reap_if_ended())
        return std::nullopt;
    return lost_status ? 0 : exit_code.load();
}

CORVANE_INLINE int Popen::stop_within(std::chrono::nanoseconds grace) {
    if (!child_started)
        return 0;
    settle_launch();
    if (child_reaped)
        return lost_status ? 0 : exit_code.load();
    kill(SIGTERM);
    try {
        return wait_until(detail::Deadline::after(grace), grace);
    } catch (const TimeoutExpired&) {
        kill(SIGKILL);
        return wait();
    }
}

CORVANE_INLINE std::pair<Buffer, Buffer> Popen::communicate_within(const char* msg, size_t length,
                                                                   std::chrono::nanoseconds limit) {
    if (!child_started)
        throw std::logic_error("corvane: communicate: the deferred child was never started");
    settle_launch();
    const detail::Deadline deadline = detail::Deadline::after(limit);
    detail::Communication& comm = stream_set.comm;
    if (!comm.interrupted() && finished_exchange.has_value()) {
        // The streams had ended, the child had not: only the wait is left.
        detail::refuse_resumed_input(msg, length);
        try {
            (void)wait_until(deadline, limit);
        } catch (const TimeoutExpired&) {
            throw TimeoutExpired(command_line(), limit, finished_exchange->first.str(),
                                 finished_exchange->second.str());
        }
        std::pair<Buffer, Buffer> res = std::move(*finished_exchange);
        finished_exchange.reset();
        return res;
    }
    std::pair<Buffer, Buffer> res;
    if (!comm.communicate_until(msg, length, deadline, res))
        throw TimeoutExpired(command_line(), limit, comm.output_so_far(), comm.error_so_far());
    try {
        (void)wait_until(deadline, limit);
    } catch (const TimeoutExpired&) {
        finished_exchange = std::move(res);
        throw TimeoutExpired(command_line(), limit, finished_exchange->first.str(),
                             finished_exchange->second.str());
    }
    return res;
}

CORVANE_INLINE int Popen::stream_within(const Sink& on_output, const Sink& on_error,
                                        std::string_view input,
                                        const std::chrono::nanoseconds* limit) {
    if (!child_started)
        throw std::logic_error("corvane: stream: the deferred child was never started");
    settle_launch();
    const detail::Deadline deadline =
        limit != nullptr ? detail::Deadline::after(*limit) : detail::Deadline();
    const std::chrono::nanoseconds ns = limit != nullptr ? *limit : std::chrono::nanoseconds(0);
    if (!stream_set.comm.stream_until(input, on_output, on_error, deadline))
        throw TimeoutExpired(command_line(), ns);
    return limit != nullptr ? wait_until(deadline, ns) : wait();
}

// Starts the child without learning the outcome: overlapped where it fits, else the usual way
// with its report kept for later (read already from a child that ran in this memory, to be read
// from the pipe of a forked one). errno is as it was.
CORVANE_INLINE void Popen::launch_overlapped(detail::LaunchPlan& plan) {
    const int saved_errno = errno;
    std::unique_ptr<detail::PendingLaunch> pending(new detail::PendingLaunch);
    detail::StartedChild started{-1, -1, -1};
    bool overlapped = false;
#ifdef CORVANE_HAVE_OVERLAP_LAUNCH
    if (detail::overlap_fits(*this)) {
        detail::fill_overlap_record(*pending, *this, plan);
        overlapped = detail::start_overlapped(*pending, started);
    }
#endif
    if (!overlapped)
        started = detail::start_child(this, plan);
    child_pid = started.pid;
    child_pidfd = started.pidfd;
    child_started = true;
    stream_set.close_child_fds();
    term.close_child_side();
    if (!overlapped && plan.child_ran) {
        try {
            pending->report = detail::collect_report(plan, started.report_rd);
        } catch (...) {
            // As in launch: no memory for the report of a child that failed.
            kill(SIGKILL);
            try {
                (void)collect_child();
            } catch (...) { // the first failure is the one to raise
            }
            release_pidfd();
            stream_set.cleanup_fds();
            throw;
        }
        if (pending->report.step == detail::step_none) {
            errno = saved_errno;
            return; // known, and a success: nothing is pending
        }
    } else if (!overlapped) {
        pending->report_rd = started.report_rd;
    }
    pending_launch = pending.release();
    launch_pending = true;
    errno = saved_errno;
}

// Learns the outcome of an overlapped launch, once; a failure is thrown now and by every later
// call that needs the child. launch_mutex is held throughout, so that a second thread waits for
// the outcome; the failed child is collected without coming back here.
CORVANE_INLINE void Popen::settle_pending() {
    detail::CancelHold hold;
    detail::StatusLock lock(launch_mutex);
    detail::PendingLaunch* p = pending_launch;
    if (p == nullptr)
        return;
    if (p->report_rd != -1)
        p->report = detail::read_pending_report(*p);
    if (p->report.step == detail::step_none) {
        pending_launch = nullptr;
        launch_pending = false;
        delete p;
        return;
    }
    fail_launch(p->report);
}

CORVANE_INLINE int Popen::launch_report_fd() const noexcept {
    return pending_launch != nullptr ? pending_launch->report_rd : -1;
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_POPEN_IPP
