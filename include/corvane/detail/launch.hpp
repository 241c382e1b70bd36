// corvane/detail/launch.hpp: the mechanism of a launch. It builds the plan from the settings,
// starts the child (shared-memory clone where built in, else fork), and reads its report.
// Included only by the handle's bodies. Above the child steps; below the handle.
#ifndef CORVANE_DETAIL_LAUNCH_HPP
#define CORVANE_DETAIL_LAUNCH_HPP

#include <corvane/detail/child.hpp>

#include <algorithm> // std::sort, std::unique, std::find, std::binary_search
#include <atomic>    // std::atomic
#include <cerrno>    // errno
#include <iterator>  // std::distance
#include <string>    // std::string
#include <utility>   // std::pair
#include <vector>    // std::vector

#include <fcntl.h>        // fcntl, F_DUPFD_CLOEXEC
#include <pthread.h>      // pthread_sigmask, pthread_setcancelstate
#include <signal.h>       // sigfillset
#include <sys/resource.h> // getrlimit, RLIMIT_NOFILE
#include <unistd.h>       // fork, getpid, sysconf, environ
#ifdef CORVANE_HAVE_CLONE3
#include <sys/eventfd.h> // eventfd, EFD_CLOEXEC
#endif

CORVANE_NAMESPACE_BEGIN

namespace detail {

struct StartedChild {
    pid_t pid;
    int report_rd;
    int pidfd; // -1 where the kernel gave none
};

// Moves fd to the lowest free number above 2 that the child is not to keep (kept is sorted).
// Returns false with errno set when no copy can be made; fd is closed either way.
inline bool move_off(int& fd, const std::vector<int>& kept) {
    int from = 3;
    for (;;) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, from);
        if (moved == -1 || !std::binary_search(kept.begin(), kept.end(), moved)) {
            const int err = errno;
            close_fd(fd);
            fd = moved;
            errno = err;
            return moved != -1;
        }
        close_fd(moved);
        from = moved + 1;
    }
}

// The report pipe: close-on-exec, with its write end above 2, so that placing the child's
// streams can never overwrite it, whichever of the caller's 0, 1 and 2 are closed. Neither end
// takes a number the child is to keep: a passed descriptor the caller has closed must fail the
// launch, not hand the program the pipe.
inline std::pair<int, int> report_pipe(const std::vector<int>& kept) {
    std::pair<int, int> p = util::pipe_cloexec();
    auto taken = [&kept](int fd) { return std::binary_search(kept.begin(), kept.end(), fd); };
    if ((taken(p.first) && !move_off(p.first, kept)) ||
        ((p.second <= 2 || taken(p.second)) && !move_off(p.second, kept))) {
        const int err = errno;
        close_fd(p.first);
        close_fd(p.second);
        throw OSError("pipe failure", err);
    }
    return p;
}

// The descriptors a process set holds for as long as its members run (their process
// descriptors) are moved up to high numbers, so that the pipes of the next launches take low
// ones. A child that starts in this process's descriptor table can then copy the few low numbers
// it keeps instead of the whole table: every child copies the table it starts with, and with a
// thousand members held a launch costs a fifth more. The bound sits at half the soft descriptor
// limit, at most 1024; a descriptor with no free number above it stays where it is.
class HighDescriptors {
public:
    // The lowest number a held descriptor moves to; 0 where the limit leaves no room.
    static int floor() {
        static const int at = [] {
            struct rlimit lim;
            if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
                return 0;
            const rlim_t half = lim.rlim_cur == RLIM_INFINITY ? 2048 : lim.rlim_cur / 2;
            return half < 64 ? 0 : static_cast<int>(half < 1024 ? half : 1024);
        }();
        return at;
    }

    // How many descriptors sets hold above the floor, in this whole process.
    static long held() noexcept { return count().load(std::memory_order_relaxed); }

    // Moves fd above the floor, and below `ceiling`, where a number is free there (fd is then
    // replaced by the copy).
    static void move_up(int& fd, int ceiling) noexcept {
        const int at = floor();
        if (fd == -1 || at == 0 || fd >= at)
            return;
        const int saved_errno = errno;
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, at);
        if (moved >= ceiling)
            close_fd(moved);
        errno = saved_errno;
        if (moved == -1)
            return;
        close_fd(fd);
        fd = moved;
        count().fetch_add(1, std::memory_order_relaxed);
    }

    // The set no longer holds fd (closed, or handed back to its handle).
    static void let_go(int fd) noexcept {
        const int at = floor();
        if (fd != -1 && at != 0 && fd >= at)
            count().fetch_sub(1, std::memory_order_relaxed);
    }

private:
    static std::atomic<long>& count() {
        static std::atomic<long> n{0};
        return n;
    }
};

// With many descriptors held high, a launch shares the table up to its child's first step.
constexpr long shared_table_threshold = 512;

#ifdef CORVANE_HAVE_VFORK_LAUNCH
#ifdef CORVANE_HAVE_CLONE3
// Whether the last clone3 found no descriptor to spare for the child's process descriptor (this
// process's table full, or the system's). The kernel refuses such a clone only after it has
// copied the whole descriptor table (and released the copy), which with many descriptors open
// costs far more than the launch itself. While that lasts, a launch first asks whether a number
// is free, and starts the child without a process descriptor when none is; once one is, the
// descriptor comes with the child again.
inline std::atomic<bool>& descriptor_table_full() {
    static std::atomic<bool> full{false};
    return full;
}

// Whether a descriptor number is free: an eventfd takes the lowest one and gives it back at once.
// A copy of one of the caller's descriptors would do as well, but closing it would drop the
// caller's record locks on that file.
inline bool descriptor_number_free() {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd == -1)
        return errno != EMFILE && errno != ENFILE;
    close_fd(fd);
    return true;
}
#endif

// With close_fds the child keeps only its streams' sources, the report pipe, the passed
// descriptors and its cgroup's procs file. It can then start in this process's descriptor table
// and copy just the numbers up to the highest of those, rather than the whole table as the clone
// would: a caller holding a thousand descriptors makes every launch a fifth slower otherwise.
// Returns that bound, or 0 where the child needs the whole table.
inline unsigned kept_below(const Child& child) {
    const LaunchSettings& h = *child.process_handle;
    if (!h.close_all_fds)
        return 0;
    const Streams& s = h.stream_set;
    const LaunchPlan& plan = *child.plan;
    int top = 2;
    for (int fd : {s.stdin_rd, s.stdout_wr, s.stderr_wr, child.report_fd, plan.cgroup_procs,
                   plan.kept_fds.empty() ? -1 : plan.kept_fds.back()})
        top = fd > top ? fd : top;
    return static_cast<unsigned>(top) + 1;
}

inline int shared_child_entry(void* arg) {
    return static_cast<Child*>(arg)->run_and_report();
}

// Starts the child in this memory on the stack below top, suspended until it has exec'd or
// exited. Returns the pid, or -1 with err set when the kernel refused.
inline pid_t clone_child(Child& child, char* top, size_t stack_size, int& err, int& pidfd) {
    err = 0;
#ifdef CORVANE_HAVE_CLONE3
    clone3_args args{};
    args.flags = CLONE_VM | CLONE_VFORK | clone_clear_sighand;
    // This thread waits until the child has exec'd, and the child's first step is to take a
    // table of its own (the fallback below copies the table, as ever).
    child.plan->table_below = kept_below(child);
    if (child.plan->table_below != 0)
        args.flags |= CLONE_FILES;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(top - stack_size);
    args.stack_size = stack_size;
    // The process descriptor comes with the child for free; without a descriptor to spare the
    // child is started without one.
    int fd = -1;
    std::atomic<bool>& table_full = descriptor_table_full();
    const bool was_full = table_full.load(std::memory_order_relaxed);
    if (!was_full || descriptor_number_free()) {
        args.flags |= clone_pidfd;
        args.pidfd = reinterpret_cast<uintptr_t>(&fd);
    }
    if (child.plan->cgroup_dir != -1) {
        // Placed before its first instruction; refused, the child moves itself (below).
        args.flags |= clone_into_cgroup;
        args.cgroup = static_cast<uint64_t>(child.plan->cgroup_dir);
        child.plan->cgroup_placed = true;
    }
    child.plan->handlers_cleared = true;
    long cloned = clone3_launch(&args, shared_child_entry, &child);
    if ((cloned == -EMFILE || cloned == -ENFILE) && (args.flags & clone_pidfd) != 0) {
        table_full.store(true, std::memory_order_relaxed);
        args.flags &= ~clone_pidfd;
        args.pidfd = 0;
        cloned = clone3_launch(&args, shared_child_entry, &child);
    } else if (was_full && cloned > 0 && (args.flags & clone_pidfd) != 0) {
        table_full.store(false, std::memory_order_relaxed);
    }
    if (cloned > 0) {
        pidfd = (args.flags & clone_pidfd) != 0 ? fd : -1;
        return static_cast<pid_t>(cloned);
    }
    child.plan->handlers_cleared = false; // refused: the child below resets them itself
    child.plan->cgroup_placed = false;    // and writes cgroup.procs, reporting what refused it
    child.plan->table_below = 0;          // in a table of its own from the start
#else
    (void)stack_size;
#endif
    pid_t pid = ::clone(shared_child_entry, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    if (pid == -1)
        err = errno;
    return pid;
}
#endif

// Whether a child has been seen running in this process's memory. Until then every launch makes
// a report pipe as well: where the shared-memory clone is turned into a plain fork (valgrind does
// this), the report reaches the parent only through the pipe. Once sharing is proven, the
// shared-memory path reports through the plan alone and spares the pipe's three system calls.
inline std::atomic<bool>& shared_clone_seen() {
    static std::atomic<bool> seen{false};
    return seen;
}

// Starts the child: in this memory where that is built in, there is no hook and this thread has
// a stack for it, else by fork. All signals stay blocked in this thread from before the child
// exists until it has left this memory, so that no handler of the caller runs in the child
// (which resets them first). Throws OSError "fork failed" or "pipe failure"; errno is as it was.
inline StartedChild start_child(LaunchSettings* h, LaunchPlan& plan) {
    const int saved_errno = errno;
    std::atomic<bool>& shared_seen = shared_clone_seen();
#ifdef CORVANE_HAVE_VFORK_LAUNCH
    // The path is settled before the pipe: a thread without a stack for the child forks, and a
    // forked child can report only through the pipe.
    char* stack_top = nullptr;
    size_t stack_size = 0;
    if (!plan.use_fork) {
        ChildStack& stack = thread_child_stack();
        stack_top = stack.top();
        stack_size = stack.size();
        plan.use_fork = stack_top == nullptr;
    }
#endif
    std::pair<int, int> rep(-1, -1);
    if (plan.use_fork || !shared_seen.load(std::memory_order_relaxed))
        rep = report_pipe(plan.kept_fds);
    Child child(h, rep.second, &plan);
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &plan.old_mask);
    pid_t pid = -1;
    int err = 0;
    int pidfd = -1;
#ifdef CORVANE_HAVE_VFORK_LAUNCH
    if (!plan.use_fork)
        pid = clone_child(child, stack_top, stack_size, err, pidfd);
#endif
    if (plan.use_fork) {
        pid = ::fork();
        err = errno;
        if (pid == 0)
            child.execute_forked(rep.first);
    }
    if (pid > 0 && pidfd == -1)
        pidfd = static_cast<int>(sys::pidfd_open(pid)); // -1 where there is none
    (void)pthread_sigmask(SIG_SETMASK, &plan.old_mask, nullptr);
    if (plan.child_ran)
        shared_seen.store(true, std::memory_order_relaxed);
    close_fd(rep.second);
    if (pid == -1) {
        close_fd(rep.first);
        throw OSError("fork failed", err);
    }
    errno = saved_errno;
    return StartedChild{pid, rep.first, pidfd};
}

// The child's report: from the plan when it ran in this memory, else from the pipe, read to its
// end (a child with no pipe that never ran, killed at its start, reported nothing). Closes the
// pipe before decoding, whose message may find no memory (std::bad_alloc).
inline ChildReport collect_report(const LaunchPlan& plan, int& report_rd) {
    const int saved_errno = errno;
    if (plan.child_ran) {
        close_fd(report_rd);
        errno = saved_errno;
        return decode_report(plan.report, plan.report_len);
    }
    char buf[report_head + report_message_max];
    int n = 0;
    if (report_rd != -1)
        n = util::read_atmost_n(report_rd, buf, sizeof buf);
    close_fd(report_rd);
    errno = saved_errno;
    return decode_report(buf, n);
}

} // namespace detail

// ---- the plan ----

namespace detail {

// Everything the child reads is built here.
// Names that setenv or unsetenv would refuse are refused before anything is started.
inline void LaunchPlan::check_environment_names(const LaunchSettings& h) {
    auto bad = [](const std::string& name) {
        return name.empty() || name.find('=') != std::string::npos ||
               name.find('\0') != std::string::npos;
    };
    for (const auto& kv : h.env_overrides)
        if (bad(kv.first) || kv.second.find('\0') != std::string::npos)
            throw OSError("setenv failed", EINVAL);
    for (const std::string& name : h.env_removals)
        if (bad(name))
            throw OSError("unsetenv failed", EINVAL);
}

// The name of an environment entry: what precedes its first '='.
inline std::string entry_name(const char* entry) {
    const char* eq = std::strchr(entry, '=');
    return eq != nullptr ? std::string(entry, static_cast<size_t>(eq - entry)) : entry;
}

// The environment the program sees: the caller's (none with env_clear), without the removed
// names, with the overrides applied in place or appended in key order, as setenv would leave it.
// Built in the parent on both paths, so that a forked child allocates nothing (an allocator may
// be locked by another thread at the fork). Untouched, the caller's own array is used.
inline void LaunchPlan::build_environment(const LaunchSettings& h) {
    envp = environ;
    if (h.env_overrides.empty() && h.env_removals.empty() && !h.clear_env)
        return;
    const std::map<std::string, std::string>& over = h.env_overrides;
    std::vector<bool> used(over.size(), false);
    for (char** e = h.clear_env ? nullptr : environ; e != nullptr && *e != nullptr; ++e) {
        const std::string key = entry_name(*e);
        if (std::find(h.env_removals.begin(), h.env_removals.end(), key) != h.env_removals.end())
            continue;
        auto it = over.find(key);
        if (it != over.end()) {
            size_t idx = static_cast<size_t>(std::distance(over.begin(), it));
            if (!used[idx]) {
                used[idx] = true;
                env_store.push_back(key + "=" + it->second);
                continue;
            }
        }
        env_store.emplace_back(*e);
    }
    size_t idx = 0;
    for (const auto& kv : over) {
        if (!used[idx])
            env_store.push_back(kv.first + "=" + kv.second);
        ++idx;
    }
    env_ptrs.reserve(env_store.size() + 1);
    for (std::string& entry : env_store)
        env_ptrs.push_back(&entry[0]);
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
}

// The directories searched for a name without a slash: PATH of the environment the program gets.
inline void LaunchPlan::find_search_path(const LaunchSettings& h) {
    search = !h.exe_path.empty() && h.exe_path.find('/') == std::string::npos;
    if (!search)
        return;
    auto it = h.env_overrides.find("PATH");
    const bool removed = h.clear_env || std::find(h.env_removals.begin(), h.env_removals.end(),
                                                  "PATH") != h.env_removals.end();
    const char* inherited = removed ? nullptr : ::getenv("PATH");
    if (it != h.env_overrides.end())
        search_path = it->second;
    else if (inherited != nullptr)
        search_path = inherited;
    else
        search_path = default_search_path;
}

// Everything the child reads is built here.
inline LaunchPlan::LaunchPlan(LaunchSettings& h) {
#ifdef CORVANE_HAVE_VFORK_LAUNCH
    use_fork = h.has_preexec;
#endif
    check_environment_names(h);
    argv = h.c_argv.data();
    program = h.exe_path.c_str();
    find_search_path(h);

    shell_argv.reserve(h.c_argv.size() + 2);
    shell_argv.push_back(const_cast<char*>("/bin/sh"));
    shell_argv.push_back(nullptr);
    for (size_t i = 1; i + 1 < h.c_argv.size(); ++i)
        shell_argv.push_back(h.c_argv[i]);
    shell_argv.push_back(nullptr);

    for (int fd : h.kept_fds)
        if (fd > 2)
            kept_fds.push_back(fd);
    std::sort(kept_fds.begin(), kept_fds.end());
    kept_fds.erase(std::unique(kept_fds.begin(), kept_fds.end()), kept_fds.end());
    if (h.death_signal != 0)
        parent_pid = ::getpid(); // read back by the child only for the death signal
    if (h.close_all_fds) {
        errno = 0;
        open_max = ::sysconf(_SC_OPEN_MAX);
        open_max_errno = errno != 0 ? errno : EINVAL;
    }

    build_environment(h);
    cgroup_dir = h.tree_group.directory_fd();
    cgroup_procs = h.tree_group.procs_fd();

    // A hook may change the environment; the child compares what it finds afterwards with this.
    if (use_fork && h.has_preexec) {
        watch_environ = true;
        env_overrides = &h.env_overrides;
        environ_seen = environ;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            environ_entries.push_back(*e);
    }
}

// Holds off cancellation of the calling thread for its lifetime: a launch must not be unwound
// half-way (the child would be lost, its descriptors leaked), and a child that shares this
// thread's memory must reach no cancellation point. A pending cancellation acts at the caller's
// next cancellation point.
class CancelHold {
public:
    CancelHold() noexcept { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state); }
    CancelHold(const CancelHold&) = delete;
    CancelHold& operator=(const CancelHold&) = delete;
    ~CancelHold() { (void)pthread_setcancelstate(old_state, nullptr); }

private:
    int old_state = PTHREAD_CANCEL_ENABLE;
};

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_DETAIL_LAUNCH_HPP
