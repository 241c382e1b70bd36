// corvane/detail/system.hpp: the platform's system calls as the child makes them (raw calls on
// Linux, the C library elsewhere), the kernel's signal layout, the clone3 entry and the
// shared-memory child's stack. Included only by the launch's bodies, never by a caller's unit in
// compiled mode. Below the child steps; includes nothing of the library but the bottom layers.
#ifndef CORVANE_DETAIL_SYSTEM_HPP
#define CORVANE_DETAIL_SYSTEM_HPP

#include <corvane/util.hpp>

#include <cerrno>  // errno
#include <cstddef> // size_t
#include <cstdint> // uintptr_t

#include <fcntl.h>        // fcntl, F_GETFD, F_SETFD
#include <pthread.h>      // pthread_sigmask
#include <signal.h>       // sigset_t, sigaction, NSIG
#include <sys/ioctl.h>    // TIOCSCTTY
#include <sys/mman.h>     // mmap, munmap, mprotect
#include <sys/resource.h> // setrlimit, setpriority, PRIO_PROCESS
#include <sys/stat.h>     // umask
#include <sys/types.h>    // pid_t, uid_t, gid_t, mode_t
#include <unistd.h>       // close, dup2, chdir, setsid, execve, _exit
#ifndef __linux__
#include <grp.h> // setgroups (Linux makes the raw call: its struct group stays out of sight)
#endif
#ifdef __linux__
#include <sched.h>       // clone, CLONE_VM, CLONE_VFORK, CLONE_FILES
#include <sys/prctl.h>   // PR_SET_PDEATHSIG, PR_SET_NO_NEW_PRIVS
#include <sys/syscall.h> // SYS_* numbers for the child's raw system calls
#endif
#ifdef CORVANE_ASAN
#include <sanitizer/asan_interface.h> // __asan_unpoison_memory_region
#endif

CORVANE_NAMESPACE_BEGIN

//
// Everything here is a thin wrapper: the child's raw system calls, the kernel's signal layout,
// the clone3 entry and the shared-memory child's stack. The portable code below calls only these.

namespace detail {

// Raw system calls for the child. In the shared-memory child they bypass the C library's
// wrappers (and any sanitizer's interceptors); errno is the only thing they write outside the
// child's stack, and the parent saves and restores it around the launch.
namespace sys {
#ifdef __linux__
inline long close(int fd) {
    return ::syscall(SYS_close, fd);
}
inline long dup2(int fd, int target) {
    return ::syscall(SYS_dup3, fd, target, 0);
}
inline long dup_above(int fd, int lowest) {
    return ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, lowest);
}
inline long getfd(int fd) {
    return ::syscall(SYS_fcntl, fd, F_GETFD, 0);
}
inline long setfd(int fd, long flags) {
    return ::syscall(SYS_fcntl, fd, F_SETFD, flags);
}
inline long chdir(const char* dir) {
    return ::syscall(SYS_chdir, dir);
}
inline long setsid() {
    return ::syscall(SYS_setsid);
}
// Makes the terminal on fd the controlling terminal of this new session leader.
inline long set_controlling_terminal(int fd) {
    return ::syscall(SYS_ioctl, fd, TIOCSCTTY, 0);
}
inline long execve(const char* path, char* const* argv, char* const* envp) {
    return ::syscall(SYS_execve, path, argv, envp);
}
inline long write(int fd, const void* buf, size_t n) {
    return ::syscall(SYS_write, fd, buf, n);
}
inline long umask(mode_t mask) {
    return ::syscall(SYS_umask, mask);
}
inline long setpgid(pid_t pgid) {
    return ::syscall(SYS_setpgid, 0, pgid);
}
inline long setgroups(size_t n, const gid_t* gids) {
    return ::syscall(SYS_setgroups, n, gids);
}
// The raw calls change this task's ids only, which is the whole child: it has one thread.
// -1 would mean "unchanged" to setres*id; as an id it is refused, as setuid and setgid do.
inline long setgid(gid_t gid) {
    if (gid == static_cast<gid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    return ::syscall(SYS_setresgid, gid, gid, gid);
}
inline long setuid(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    return ::syscall(SYS_setresuid, uid, uid, uid);
}
inline long setrlimit(int resource, rlim_t soft, rlim_t hard) {
    struct ::rlimit lim;
    lim.rlim_cur = soft;
    lim.rlim_max = hard;
    return ::syscall(SYS_prlimit64, 0, resource, &lim, nullptr);
}
inline long set_death_signal(int sig) {
    return ::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(sig), 0, 0, 0);
}
inline long getppid() {
    return ::syscall(SYS_getppid);
}
inline long raise_self(int sig) {
    return ::syscall(SYS_kill, ::syscall(SYS_getpid), sig);
}
inline long setpriority(int value) {
    return ::syscall(SYS_setpriority, PRIO_PROCESS, 0, value);
}
// mask: one bit per CPU in unsigned longs, as the kernel's own set is laid out.
inline long sched_setaffinity(const unsigned long* mask, size_t words) {
    return ::syscall(SYS_sched_setaffinity, 0, words * sizeof(unsigned long), mask);
}
inline long ioprio_set(int value) {
    return ::syscall(SYS_ioprio_set, 1, 0, value); // IOPRIO_WHO_PROCESS, this process
}
inline long set_no_new_privs() {
    return ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
}
inline long close_range(unsigned lo, unsigned hi) {
#ifdef SYS_close_range
    return ::syscall(SYS_close_range, lo, hi, 0);
#else
    (void)lo;
    (void)hi;
    errno = ENOSYS;
    return -1;
#endif
}
// Gives the calling task a descriptor table of its own holding only the descriptors below
// `below`: a child that shared its parent's table copies just what it keeps, not every
// descriptor the parent holds. Where the kernel cannot limit the copy (before Linux 5.9) the
// whole table is copied, as a plain clone would have.
inline long private_table(unsigned below) {
#ifdef SYS_close_range
    const unsigned unshare_flag = 2; // CLOSE_RANGE_UNSHARE
    if (::syscall(SYS_close_range, below, ~0U, unshare_flag) == 0)
        return 0;
#else
    (void)below;
#endif
    return ::syscall(SYS_unshare, CLONE_FILES);
}
[[noreturn]] inline void exit_failed() {
    for (;;)
        (void)::syscall(SYS_exit_group, 1);
}

// Process descriptors (Linux 5.3): a handle on one process that a reused pid cannot fool.
inline long pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return ::syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}
inline long pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}
// The process group whose id is the process's pid (Linux 6.9; EINVAL before): the descriptor
// names the group's leader, so a group id since reused is never signalled.
inline long pidfd_signal_group(int pidfd, int sig) {
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
    constexpr unsigned PIDFD_SIGNAL_PROCESS_GROUP = 1U << 2;
#endif
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, PIDFD_SIGNAL_PROCESS_GROUP);
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// The kernel's own sigaction layout: the handler comes first on x86-64, and the rest is zero
// when a signal is set back to its default.
struct kernel_sigaction {
    uintptr_t handler;
    unsigned long flags;
    uintptr_t restorer;
    unsigned long mask[2];
};

// Handlers of the caller must not run in the child: each handled signal goes back to its
// default (ignored signals stay ignored, as exec would leave them).
inline void reset_signal_handlers() {
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        kernel_sigaction current{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, 8) != 0)
            continue;
        if (current.handler == 0 || current.handler == 1) // SIG_DFL, SIG_IGN
            continue;
        kernel_sigaction dfl{};
        (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    }
}

inline void restore_signal_mask(const sigset_t& mask) {
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, 8);
}
#else
inline long close(int fd) {
    return ::close(fd);
}
inline long dup2(int fd, int target) {
    return ::dup2(fd, target);
}
inline long dup_above(int fd, int lowest) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
}
inline long getfd(int fd) {
    return ::fcntl(fd, F_GETFD, 0);
}
inline long setfd(int fd, long flags) {
    return ::fcntl(fd, F_SETFD, static_cast<int>(flags));
}
inline long chdir(const char* dir) {
    return ::chdir(dir);
}
inline long setsid() {
    return ::setsid();
}
inline long set_controlling_terminal(int fd) {
    return ::ioctl(fd, TIOCSCTTY, 0);
}
inline long execve(const char* path, char* const* argv, char* const* envp) {
    return ::execve(path, argv, envp);
}
inline long write(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}
inline long umask(mode_t mask) {
    return static_cast<long>(::umask(mask));
}
inline long setpgid(pid_t pgid) {
    return ::setpgid(0, pgid);
}
inline long setgroups(size_t n, const gid_t* gids) {
    return ::setgroups(static_cast<int>(n), gids);
}
inline long setgid(gid_t gid) {
    return ::setgid(gid);
}
inline long setuid(uid_t uid) {
    return ::setuid(uid);
}
inline long setrlimit(int resource, rlim_t soft, rlim_t hard) {
    struct ::rlimit lim;
    lim.rlim_cur = soft;
    lim.rlim_max = hard;
    return ::setrlimit(resource, &lim);
}
inline long set_death_signal(int) {
    errno = ENOSYS; // no such setting outside Linux
    return -1;
}
inline long getppid() {
    return ::getppid();
}
inline long raise_self(int sig) {
    return ::kill(::getpid(), sig);
}
inline long setpriority(int value) {
    return ::setpriority(PRIO_PROCESS, 0, value);
}
// No such settings outside Linux.
inline long sched_setaffinity(const unsigned long*, size_t) {
    errno = ENOSYS;
    return -1;
}
inline long ioprio_set(int) {
    errno = ENOSYS;
    return -1;
}
inline long set_no_new_privs() {
    errno = ENOSYS;
    return -1;
}
inline long close_range(unsigned, unsigned) {
    errno = ENOSYS;
    return -1;
}
inline long private_table(unsigned) {
    return 0; // a table is shared only where clone3 is
}
[[noreturn]] inline void exit_failed() {
    ::_exit(1);
}

inline long pidfd_open(pid_t) {
    errno = ENOSYS;
    return -1;
}
inline long pidfd_send_signal(int, int) {
    errno = ENOSYS;
    return -1;
}
inline long pidfd_signal_group(int, int) {
    errno = ENOSYS;
    return -1;
}

inline void reset_signal_handlers() {
#ifdef NSIG
    const int last = NSIG;
#else
    const int last = 65;
#endif
    for (int sig = 1; sig < last; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) != 0)
            continue;
        if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        (void)::sigaction(sig, &dfl, nullptr);
    }
}

inline void restore_signal_mask(const sigset_t& mask) {
    (void)::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}
#endif
} // namespace sys

#ifdef CORVANE_HAVE_VFORK_LAUNCH
#if defined(SYS_clone3)
#define CORVANE_HAVE_CLONE3 1
// struct clone_args of <linux/sched.h>, up to the cgroup (88 bytes, Linux 5.7); an older kernel
// takes the larger size as long as the fields it does not know are zero.
struct clone3_args {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
    uint64_t set_tid;
    uint64_t set_tid_size;
    uint64_t cgroup;
};
constexpr uint64_t clone_clear_sighand = 0x100000000ULL; // CLONE_CLEAR_SIGHAND, Linux 5.5
constexpr uint64_t clone_pidfd = 0x1000;                 // CLONE_PIDFD, Linux 5.2
constexpr uint64_t clone_into_cgroup = 0x200000000ULL;   // CLONE_INTO_CGROUP, Linux 5.7
constexpr uint64_t clone_child_cleartid = 0x200000;      // CLONE_CHILD_CLEARTID

// clone3 whose child starts in fn(arg) on the stack named in args and never returns into this
// function. With CLONE_CLEAR_SIGHAND the kernel sets every handled signal back to its default
// as it makes the child, which spares the child a query of each of the 64 signals. Returns the
// pid, or -errno (ENOSYS from kernels or seccomp filters without clone3).
inline long clone3_launch(clone3_args* args, int (*fn)(void*), void* arg) {
    long ret;
    // The child keeps the parent's registers, so fn and arg cross the call in r12 and r13.
    __asm__ volatile(
        "movq %[fn], %%r12\n\t"
        "movq %[arg], %%r13\n\t"
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "movl %[exit_nr], %%eax\n\t"
        "movl $1, %%edi\n\t"
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(ret)
        : "0"(static_cast<long>(SYS_clone3)), "D"(args),
          "S"(sizeof(clone3_args)), [fn] "r"(fn), [arg] "r"(arg), [exit_nr] "i"(SYS_exit_group)
        : "rcx", "r11", "r12", "r13", "memory", "cc");
    return ret;
}
#endif

// The shared-memory child's stack: mapped once per thread, the first time that thread launches,
// with an inaccessible page below it, so that a launch takes almost nothing from the caller's
// own stack (which may be small) and an overflow faults instead of writing into other memory.
// Unmapped when the thread ends.
class ChildStack {
public:
    ChildStack() = default;
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() {
        if (base == nullptr)
            return;
#ifdef CORVANE_ASAN
        // The children's frames were marked in the shadow of this memory and never left; a
        // later mapping at the same place must not inherit the marks.
        __asan_unpoison_memory_region(base, total);
#endif
        (void)::munmap(base, total);
    }

    // The highest address of the stack, null when it cannot be mapped.
    char* top() {
        if (base == nullptr) {
            const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
            const size_t size = total - page;
            void* mem = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (mem == MAP_FAILED)
                return nullptr;
            (void)::mprotect(mem, page, PROT_NONE); // the guard
            base = static_cast<char*>(mem);
            usable = size;
        }
        return base + total;
    }
    size_t size() const noexcept {
        return usable;
    }

private:
    static constexpr size_t total = size_t{68} * 1024;
    char* base = nullptr;
    size_t usable = 0;
};

inline ChildStack& thread_child_stack() {
    static thread_local ChildStack stack;
    return stack;
}
#endif

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_DETAIL_SYSTEM_HPP
