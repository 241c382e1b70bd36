// corvane/detail/overlap.hpp: the launch that does not hold the caller until the exec. The child
// shares the caller's memory (clone3 with CLONE_VM, without CLONE_VFORK) and runs beside the
// caller's thread on a stack of its own, reading only a record that the launch owns on the heap.
// Record and stack go once the report pipe has reached its end: the exec has replaced the child's
// memory, or the child is gone. Elsewhere, and for launches that need more than the few steps
// below, the usual launch runs and only its report is kept for later. Included only by the
// handle's bodies. Above the mechanism; below the handle.
#ifndef CORVANE_DETAIL_OVERLAP_HPP
#define CORVANE_DETAIL_OVERLAP_HPP

#include <corvane/detail/launch.hpp>

#include <atomic>  // std::atomic
#include <cerrno>  // errno, ENOEXEC, EACCES
#include <cstddef> // size_t
#include <cstdint> // uintptr_t
#include <string>  // std::string
#include <utility> // std::pair
#include <vector>  // std::vector

#include <fcntl.h>     // F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, FD_CLOEXEC
#include <limits.h>    // PATH_MAX
#include <pthread.h>   // pthread_mutex_t, pthread_sigmask
#include <signal.h>    // sigset_t, sigfillset, SIGCHLD
#include <sys/mman.h>  // mmap, munmap, mprotect
#include <sys/types.h> // mode_t, ssize_t
#include <sys/wait.h>  // waitid, WEXITED, WNOWAIT
#include <time.h>      // timespec
#include <unistd.h>    // read, sysconf
#ifdef __linux__
#include <sys/syscall.h> // SYS_* numbers for the child's raw calls
#endif

CORVANE_NAMESPACE_BEGIN

namespace detail {

#if defined(CORVANE_HAVE_CLONE3) && !defined(CORVANE_ASAN)
// The overlapped child runs beside the caller's thread with that thread's thread pointer: every
// C library wrapper would write errno, which is the caller's, and a sanitizer's instrumentation
// keeps per-thread state as well. So the child makes its system calls here, in assembly, and
// gets each error back as a negative number; it is built only where the clone3 entry is, and
// never under AddressSanitizer (ThreadSanitizer builds have no shared-memory launch at all).
#define CORVANE_HAVE_OVERLAP_LAUNCH 1
// Nor does the child read the thread pointer (CORVANE_CHILD_CODE: no stack protector).
CORVANE_CHILD_CODE inline long raw_call(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
    long ret;
    // The fourth argument goes in r10, which no input may take (it is clobbered).
    __asm__ volatile("movq %5, %%r10\n\t"
                     "syscall"
                     : "=a"(ret)
                     : "0"(nr), "D"(a), "S"(b), "d"(c), "r"(d)
                     : "rcx", "r10", "r11", "memory");
    return ret;
}
template <typename T>
CORVANE_CHILD_CODE inline long raw_arg(T* p) {
    return static_cast<long>(reinterpret_cast<uintptr_t>(p));
}

// The overlapped children's stacks (each with an inaccessible guard page below it): mapped on
// demand, and a few kept for the next launches once their children have left them, which spares
// a launch the mapping and its page faults.
class StackCache {
public:
    static constexpr size_t usable = size_t{64} * 1024;

    // A stack of `usable` bytes above a guard page, null when none can be mapped.
    static char* take(size_t& total) {
        total = usable + page_size();
        {
            Held held;
            StackCache& c = instance();
            if (c.count > 0)
                return c.kept[--c.count];
        }
        void* mem = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mem == MAP_FAILED)
            return nullptr;
        (void)::mprotect(mem, page_size(), PROT_NONE); // the guard
        return static_cast<char*>(mem);
    }

    // Takes back a stack no child runs on any more.
    static void give(char* base, size_t total) noexcept {
        {
            Held held;
            StackCache& c = instance();
            if (c.count < max_kept) {
                c.kept[c.count++] = base;
                return;
            }
        }
        (void)::munmap(base, total);
    }

private:
    static constexpr size_t max_kept = 128;
    static size_t page_size() {
        static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        return page;
    }
    static StackCache& instance() {
        static StackCache c;
        return c;
    }
    struct Held {
        Held() { (void)pthread_mutex_lock(&lock()); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { (void)pthread_mutex_unlock(&lock()); }
        static pthread_mutex_t& lock() {
            static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
            return m;
        }
    };
    char* kept[max_kept] = {};
    size_t count = 0;
};
#endif

// Overlapped launches in this whole process whose stack is still the child's: its exec (or its
// end) not yet seen.
inline std::atomic<long>& launches_in_flight() {
    static std::atomic<long> n{0};
    return n;
}

// A launch whose outcome the handle learns later: the report pipe still to read, or the report
// already read. For an overlapped child it also owns everything that child reads, and its stack.
struct PendingLaunch {
    PendingLaunch() = default;
    PendingLaunch(const PendingLaunch&) = delete;
    PendingLaunch& operator=(const PendingLaunch&) = delete;
    ~PendingLaunch() {
        release_stack();
        close_fd(report_rd);
    }

    int report_rd = -1; // the parent's end, until the report has been read
    ChildReport report; // once read
    pid_t pid = -1;     // the child, waited for when its pipe could not be read to its end
    bool overlapped = false;

    // What an overlapped child reads, unchanged until the report pipe reaches its end.
    std::vector<char> text; // every string below, one after the other
    std::vector<char*> argv;
    std::vector<char*> shell_argv; // {"/bin/sh", <file>, argv[1]..., null}; [1] set by the child
    std::vector<char*> envp;
    // The vectors' arrays, which the child reads through these (it calls no library code).
    char** argv_at = nullptr;
    char** shell_argv_at = nullptr;
    char** envp_at = nullptr;
    const char* program = nullptr;
    const char* search_path = nullptr;
    const char* work_dir = nullptr; // null: unchanged
    bool search = false;
    int stream_fds[3] = {-1, -1, -1};
    int report_wr = -1;
    bool close_all = false;
    long open_max = -1;
    int open_max_errno = 0;
    bool set_umask = false;
    mode_t umask_value = 0;
    bool new_session = false;
    sigset_t mask;
    // Non-zero: the child starts in this process's descriptor table and keeps only numbers below
    // this; table_word stays 1 until it has a table of its own (the kernel clears it as well,
    // as the child execs or exits).
    unsigned table_below = 0;
    int table_word = 0;

    char* stack_base = nullptr;
    size_t stack_total = 0;

    bool pipe_ended = false; // the report pipe was read to its end

    // The stack goes only once the child no longer runs on it: the pipe has reached its end (a
    // child leaves its memory, by exec or exit, before its descriptors go), or, where the pipe
    // cannot be read, the child is seen ended.
    void release_stack() noexcept {
        if (stack_base == nullptr)
            return;
        const int saved_errno = errno;
        while (!pipe_ended && report_rd != -1) {
            char rest[64];
            const ssize_t n = ::read(report_rd, rest, sizeof rest);
            if (n == 0)
                pipe_ended = true;
            else if (n < 0 && errno != EINTR)
                break;
        }
        if (!pipe_ended) {
            siginfo_t info;
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
                   errno == EINTR) {
            }
        }
#ifdef CORVANE_HAVE_OVERLAP_LAUNCH
        StackCache::give(stack_base, stack_total);
#endif
        launches_in_flight().fetch_sub(1, std::memory_order_relaxed);
        stack_base = nullptr;
        errno = saved_errno;
    }
};

// Reads the report pipe to its end and closes it; the report's bytes are decoded afterwards.
inline ChildReport read_pending_report(PendingLaunch& p) {
    const int saved_errno = errno;
    char buf[report_head + report_message_max];
    int n = util::read_atmost_n(p.report_rd, buf, sizeof buf);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf)
        p.pipe_ended = true;
    p.release_stack();
    close_fd(p.report_rd);
    errno = saved_errno;
    return decode_report(buf, n);
}

#ifdef CORVANE_HAVE_OVERLAP_LAUNCH
// Whether an overlapped child can do all this launch asks: its streams, close_fds, the directory,
// the creation mask, a new session, the environment and the program. Anything else (a hook, ids,
// groups, limits, a process group, passed descriptors, a death signal, a terminal, scheduling
// and privilege attributes) takes the usual launch.
inline bool overlap_fits(const LaunchSettings& h) {
    return !h.has_preexec && !h.set_pgid && !h.set_uid && !h.set_gid && !h.set_groups &&
           h.child_limits.empty() && h.death_signal == 0 && h.kept_fds.empty() &&
           h.term.streams == 0 && h.term.master == -1 && !h.set_nice && h.cpu_mask.empty() &&
           h.child_ioprio == -1 && !h.no_new_privs;
}

// Copies what the child reads into the record: the strings into one block, then the pointers.
inline void fill_overlap_record(PendingLaunch& r, const LaunchSettings& h, const LaunchPlan& plan) {
    size_t total = 0;
    auto count = [&total](const char* s) {
        while (*s++ != '\0')
            ++total;
        ++total;
    };
    size_t argc = 0;
    for (char* const* a = plan.argv; *a != nullptr; ++a, ++argc)
        count(*a);
    size_t envc = 0;
    for (char* const* e = plan.envp; e != nullptr && *e != nullptr; ++e, ++envc)
        count(*e);
    count(plan.program);
    count(plan.search_path.c_str());
    count(h.work_dir.c_str());
    r.text.resize(total);
    size_t at = 0;
    auto put = [&r, &at](const char* s) {
        char* start = &r.text[at];
        do
            r.text[at++] = *s;
        while (*s++ != '\0');
        return start;
    };
    r.argv.reserve(argc + 1);
    for (size_t i = 0; i < argc; ++i)
        r.argv.push_back(put(plan.argv[i]));
    r.argv.push_back(nullptr);
    r.envp.reserve(envc + 1);
    for (size_t i = 0; i < envc; ++i)
        r.envp.push_back(put(plan.envp[i]));
    r.envp.push_back(nullptr);
    r.program = put(plan.program);
    r.search_path = put(plan.search_path.c_str());
    const char* dir = put(h.work_dir.c_str());
    r.work_dir = h.work_dir.empty() ? nullptr : dir;
    r.search = plan.search;
    r.shell_argv.reserve(argc + 2);
    r.shell_argv.push_back(const_cast<char*>("/bin/sh"));
    r.shell_argv.push_back(nullptr);
    for (size_t i = 1; i < argc; ++i)
        r.shell_argv.push_back(r.argv[i]);
    r.shell_argv.push_back(nullptr);
    r.argv_at = r.argv.data();
    r.shell_argv_at = r.shell_argv.data();
    r.envp_at = r.envp.data();
    const Streams& s = h.stream_set;
    r.stream_fds[0] = s.stdin_rd;
    r.stream_fds[1] = s.stdout_wr;
    r.stream_fds[2] = s.stderr_wr;
    r.close_all = h.close_all_fds;
    r.open_max = plan.open_max;
    r.open_max_errno = plan.open_max_errno;
    r.set_umask = h.set_umask;
    r.umask_value = h.child_umask;
    r.new_session = h.new_session;
}

// ---- the overlapped child: raw calls on the record and its own stack, nothing else ----

// Moves the child's ends onto 0, 1 and 2, as Child::place_streams does.
CORVANE_CHILD_CODE inline int overlap_place_streams(const PendingLaunch& r, long& err) {
    const int* src = r.stream_fds;
    long fds[3] = {src[0], src[1], src[2]};
    for (int t = 0; t < 3; ++t) {
        if (fds[t] != -1 && fds[t] <= 2 && fds[t] != t) {
            long moved = raw_call(SYS_fcntl, fds[t], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                err = -moved;
                return step_dup;
            }
            fds[t] = moved;
        }
    }
    for (int t = 0; t < 3; ++t) {
        const long fd = fds[t];
        if (fd == -1)
            continue;
        if (fd == t) {
            long flags = raw_call(SYS_fcntl, fd, F_GETFD, 0);
            if (flags >= 0)
                (void)raw_call(SYS_fcntl, fd, F_SETFD, flags & ~static_cast<long>(FD_CLOEXEC));
            continue;
        }
        long rv = raw_call(SYS_dup3, fd, t, 0);
        if (rv < 0) {
            err = -rv;
            return step_dup2;
        }
    }
    for (int t = 0; t < 3; ++t) {
        const long fd = fds[t];
        if (fd > 2 && (t == 0 || fd != fds[t - 1]) && (t < 2 || fd != fds[0]))
            (void)raw_call(SYS_close, fd);
        const int orig = src[t];
        if (orig != -1 && orig <= 2 && orig != t && src[orig] == -1)
            (void)raw_call(SYS_close, orig);
    }
    return step_none;
}

// Closes every descriptor above 2 but the report pipe's end.
CORVANE_CHILD_CODE inline int overlap_close_inherited(const PendingLaunch& r, long& err) {
    const long wr = r.report_wr; // above 2
    long rv = wr > 3 ? raw_call(SYS_close_range, 3, wr - 1, 0) : 0;
    if (rv == 0)
        rv = raw_call(SYS_close_range, wr + 1, 0xffffffffL, 0); // up to ~0U
    if (rv == 0)
        return step_none;
    if (r.open_max == -1) {
        err = r.open_max_errno;
        return step_sysconf;
    }
    for (long fd = 3; fd < r.open_max; ++fd)
        if (fd != wr)
            (void)raw_call(SYS_close, fd);
    return step_none;
}

// Executes the program, searching the path for a name without a slash, as Child::exec_program.
CORVANE_CHILD_CODE inline int overlap_exec_program(PendingLaunch& r, long& err) {
    const char* name = r.program;
    size_t name_len = 0;
    while (name[name_len] != '\0')
        ++name_len;
    if (name_len == 0) {
        err = ENOENT;
        return step_execve;
    }
    char candidate[PATH_MAX];
    bool got_eacces = false;
    const char* dir = r.search_path;
    for (;;) {
        const char* path = name;
        size_t dir_len = 0;
        if (r.search) {
            while (dir[dir_len] != '\0' && dir[dir_len] != ':')
                ++dir_len;
            path = join_candidate(candidate, dir, dir_len, name, name_len);
            if (path == nullptr)
                err = ENAMETOOLONG;
        }
        if (path != nullptr) {
            err = -raw_call(SYS_execve, raw_arg(path), raw_arg(r.argv_at), raw_arg(r.envp_at));
            if (err == ENOEXEC) {
                r.shell_argv_at[1] = const_cast<char*>(path); // the parent reads none of it now
                err = -raw_call(SYS_execve, raw_arg("/bin/sh"), raw_arg(r.shell_argv_at),
                                raw_arg(r.envp_at));
            }
        }
        if (!r.search || !search_goes_on(err, got_eacces))
            return step_execve;
        if (dir[dir_len] == '\0')
            break;
        dir += dir_len + 1;
    }
    if (got_eacces)
        err = EACCES;
    return step_execve;
}

constexpr long futex_wait_op = 0, futex_wake_op = 1; // FUTEX_WAIT, FUTEX_WAKE (not private:
                                                     // the kernel's wake at exec is shared)

// A child that shares the parent's descriptor table takes a table of its own holding only the
// numbers it keeps, then lets the parent go on, which until then touches no descriptor.
CORVANE_CHILD_CODE inline int overlap_own_table(PendingLaunch& r, long& err) {
    long rv = raw_call(SYS_close_range, r.table_below, 0xffffffffL, 2); // CLOSE_RANGE_UNSHARE
    if (rv < 0)
        rv = raw_call(SYS_unshare, CLONE_FILES); // the whole table, before Linux 5.9
    if (rv < 0) {
        err = -rv;
        return step_unshare; // reported while the parent waits: it still holds the pipe
    }
    __atomic_store_n(&r.table_word, 0, __ATOMIC_RELEASE);
    (void)raw_call(SYS_futex, raw_arg(&r.table_word), futex_wake_op, 1);
    return step_none;
}

CORVANE_CHILD_CODE inline int overlap_steps(PendingLaunch& r, long& err) {
    if (r.table_below != 0)
        if (int step = overlap_own_table(r, err))
            return step;
    // The kernel set the handled signals back to their defaults (CLONE_CLEAR_SIGHAND).
    (void)raw_call(SYS_rt_sigprocmask, SIG_SETMASK, raw_arg(&r.mask), 0, 8);
    if (int step = overlap_place_streams(r, err))
        return step;
    if (r.close_all)
        if (int step = overlap_close_inherited(r, err))
            return step;
    if (r.work_dir != nullptr) {
        long rv = raw_call(SYS_chdir, raw_arg(r.work_dir));
        if (rv < 0) {
            err = -rv;
            return step_chdir;
        }
    }
    if (r.set_umask)
        (void)raw_call(SYS_umask, static_cast<long>(r.umask_value));
    if (r.new_session) {
        long rv = raw_call(SYS_setsid);
        if (rv < 0) {
            err = -rv;
            return step_setsid;
        }
    }
    return overlap_exec_program(r, err);
}

// The child's entry: the steps, then the report of the one that failed; returns into the clone3
// entry, which exits.
CORVANE_CHILD_CODE inline int overlap_child_entry(void* arg) {
    PendingLaunch& r = *static_cast<PendingLaunch*>(arg);
    long err = 0;
    const int head[2] = {overlap_steps(r, err), static_cast<int>(err)};
    const char* bytes = reinterpret_cast<const char*>(head);
    long done = 0;
    while (done < static_cast<long>(sizeof head)) {
        long w = raw_call(SYS_write, r.report_wr, raw_arg(bytes + done),
                          static_cast<long>(sizeof head) - done);
        if (w == -EINTR)
            continue;
        if (w < 0)
            break; // nothing more can be told
        done += w;
    }
    return 1;
}

// Whether the child is to start in this process's descriptor table, copying only the numbers it
// keeps: where sets hold many descriptors above the low numbers the child needs. Sharing costs a
// wait for the child's first step, short while CPUs are free: a launch that waits for its child
// anyway (one at a time) gains the whole copy, but in a burst of launches, whose children queue
// for the CPUs, the wait would cost more than the copy. So the table is shared only while no
// other overlapped child is still on its way to its exec. Returns the bound, or 0 to copy the
// table as the clone is made.
inline unsigned shared_table_below(const PendingLaunch& r) {
    if (!r.close_all || HighDescriptors::held() < shared_table_threshold ||
        launches_in_flight().load(std::memory_order_relaxed) != 0)
        return 0;
    int top = r.report_wr;
    for (int fd : r.stream_fds)
        top = fd > top ? fd : top;
    return top < HighDescriptors::floor() ? static_cast<unsigned>(top) + 1 : 0;
}

// Until the child has a table of its own it shares this one: nothing may close or open a
// descriptor it needs. The kernel clears the word as the child execs or exits, so the wait ends
// whatever the child did; it looks again every few milliseconds all the same.
inline void await_own_table(PendingLaunch& r) {
    const int saved_errno = errno;
    struct timespec pause = {0, 5000000};
    while (__atomic_load_n(&r.table_word, __ATOMIC_ACQUIRE) != 0)
        (void)::syscall(SYS_futex, &r.table_word, futex_wait_op, 1, &pause, nullptr, 0);
    errno = saved_errno;
}

// Starts the overlapped child on a stack of its own. Returns false, with nothing left open or
// mapped, when it cannot be started so (the caller then takes the usual launch); true with the
// child's pid and process descriptor (-1 when none) otherwise. Signals stay blocked in this
// thread around the clone, so that none of the caller's handlers runs in the child before the
// kernel has reset them.
inline bool start_overlapped(PendingLaunch& r, StartedChild& started) {
    size_t total = 0;
    char* mem = StackCache::take(total);
    if (mem == nullptr)
        return false;
    std::pair<int, int> rep;
    try {
        rep = report_pipe(std::vector<int>());
    } catch (const OSError&) {
        StackCache::give(mem, total);
        return false;
    }
    r.report_wr = rep.second;
    clone3_args args{};
    args.flags = CLONE_VM | clone_clear_sighand | clone_pidfd;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(mem + (total - StackCache::usable));
    args.stack_size = StackCache::usable;
    int pidfd = -1;
    args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &r.mask);
    r.table_below = shared_table_below(r);
    if (r.table_below != 0) {
        args.flags |= CLONE_FILES | clone_child_cleartid;
        r.table_word = 1;
        args.child_tid = reinterpret_cast<uintptr_t>(&r.table_word);
    }
    const long cloned = clone3_launch(&args, overlap_child_entry, &r);
    (void)pthread_sigmask(SIG_SETMASK, &r.mask, nullptr);
    if (cloned > 0 && r.table_below != 0)
        await_own_table(r);
    close_fd(rep.second); // the record keeps its number: the child may be reading it
    if (cloned <= 0) {
        close_fd(rep.first);
        StackCache::give(mem, total);
        return false;
    }
    launches_in_flight().fetch_add(1, std::memory_order_relaxed);
    r.overlapped = true;
    r.pid = static_cast<pid_t>(cloned);
    r.report_rd = rep.first;
    r.stack_base = mem;
    r.stack_total = total;
    started = StartedChild{r.pid, -1, pidfd};
    return true;
}
#endif

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_DETAIL_OVERLAP_HPP
