// corvane/detail/child.hpp: the child's side of a launch. The plan the parent prepares, the
// steps the child runs in order (streams, descriptors, directory, limits, scheduling, hook,
// session, ids, environment, exec), and the fixed report of a step that failed. Included only by
// the launch's bodies. Above the system calls and the settings record; below the mechanism.
#ifndef CORVANE_DETAIL_CHILD_HPP
#define CORVANE_DETAIL_CHILD_HPP

#include <corvane/detail/settings.hpp>
#include <corvane/detail/system.hpp>

#include <cerrno>  // errno, EBADF, ENOENT, EACCES
#include <cstring> // memcpy, strchr
#include <map>     // std::map
#include <string>  // std::string
#include <vector>  // std::vector

#include <limits.h>    // PATH_MAX
#include <signal.h>    // sigset_t
#include <sys/types.h> // pid_t
#include <unistd.h>    // environ

CORVANE_NAMESPACE_BEGIN

//
// Everything the child reads is prepared by the parent before the launch, in the launch plan:
// the argument vector, the search path, the environment with the overrides applied, the
// descriptors. Without a hook the child runs in the parent's memory (the parent suspended until
// the exec) on a stack of its own: it makes raw system calls only and writes nothing but its own
// stack and the plan's report fields. With a hook it is a forked copy. The known exceptions to
// "system calls only" are there: the caller's hook, setenv and getenv when the hook changed the
// environment, and the failure report of a hook that threw (its message). Either way the child
// starts with every signal blocked and its handled signals set back to their default, and a
// failed child ends with exit status 1 through _exit: exit would run the caller's atexit
// handlers and flush stdio buffers copied at the fork.

namespace detail {

// Steps whose failure the child reports; the parent turns (step, errno) into the message.
enum ChildStep : int {
    step_none = 0,
    step_dup = 1,
    step_dup2 = 2,
    step_sysconf = 3,
    step_chdir = 4,
    step_hook = 5,
    step_setsid = 6,
    step_execve = 7,
    step_setpgid = 8,
    step_setgroups = 9,
    step_setgid = 10,
    step_setuid = 11,
    step_setrlimit = 12,
    step_prctl = 13,
    step_fcntl = 14,
    step_setpriority = 15,
    step_sched_setaffinity = 16,
    step_ioprio_set = 17,
    step_ioctl = 18,
    step_cgroup = 19,
    step_unshare = 20,
    step_last = step_unshare,
};

// The call each step names, as the failure's step() and in its message.
inline const char* step_name(int step) {
    static const char* const names[] = {"",
                                        "dup",
                                        "dup2",
                                        "sysconf",
                                        "chdir",
                                        "preexec_func",
                                        "setsid",
                                        "execve",
                                        "setpgid",
                                        "setgroups",
                                        "setgid",
                                        "setuid",
                                        "setrlimit",
                                        "prctl",
                                        "fcntl",
                                        "setpriority",
                                        "sched_setaffinity",
                                        "ioprio_set",
                                        "ioctl",
                                        "cgroup",
                                        "unshare"};
    return step > step_none && step <= step_last ? names[step] : "execve";
}

inline std::string step_text(int step) {
    return std::string(step_name(step)) + " failed";
}

// The report of a failed child: step and errno as two ints, then, for a hook that threw, its
// message (at most 1024 bytes). A child that became the program reports nothing.
constexpr size_t report_head = 2 * sizeof(int);
constexpr size_t report_message_max = 1024;

struct ChildReport {
    int step = step_none;
    int err = 0;
    std::string message; // a hook's failure, or the description of a report that makes no sense
};

// Turns the bytes of a report into its fields. A report that is short or names no step is a
// fault of the launch itself and is surfaced as such, never taken for a success.
inline ChildReport decode_report(const char* bytes, long n) {
    ChildReport r;
    if (n == 0)
        return r;
    if (n > 0 && static_cast<size_t>(n) >= report_head) {
        int head[2];
        std::memcpy(head, bytes, sizeof head);
        if (head[0] > step_none && head[0] <= step_last) {
            r.step = head[0];
            r.err = head[1];
            if (r.step == step_hook)
                r.message.assign(bytes + report_head, static_cast<size_t>(n) - report_head);
            return r;
        }
    }
    r.step = step_hook;
    r.message = n < 0 ? std::string("corvane: the launch report could not be read")
                      : "corvane: malformed launch report of " + std::to_string(n) + " bytes";
    return r;
}

// Default search path when PATH is unset, as execvp uses.
constexpr const char* default_search_path = "/bin:/usr/bin";

// What a launch derives for the child beyond the handle's own settings (which the child reads
// through its handle pointer). Built in one piece before the child exists and kept, unmoved,
// until the child has become the program or reported its failure: the child reads it, in the
// shared-memory case from this very object.
struct LaunchPlan {
    explicit LaunchPlan(LaunchSettings& h);
    LaunchPlan(const LaunchPlan&) = delete;
    LaunchPlan& operator=(const LaunchPlan&) = delete;
    static void check_environment_names(const LaunchSettings& h);
    void build_environment(const LaunchSettings& h);
    void find_search_path(const LaunchSettings& h);

    bool use_fork = true;          // a hook, no shared-memory launch built in, or no child stack
    char* const* argv = nullptr;   // the handle's argument vector
    const char* program = nullptr; // the file executed, or the name searched for
    bool search = false;           // the name has no slash: it is searched along search_path
    std::string search_path;       // PATH of the environment the program gets
    std::vector<char*> shell_argv; // {"/bin/sh", <file>, argv[1]..., null} for a script
    std::vector<std::string> env_store;
    std::vector<char*> env_ptrs;
    char* const* envp = nullptr; // the program's environment (env_ptrs, or environ)
    std::vector<int> kept_fds;   // pass_fds, sorted, without duplicates or 0-2
    pid_t parent_pid = 0;        // to notice a parent that ended before the death signal
    long open_max = -1;          // fallback bound where close_range is missing
    int open_max_errno = 0;
    sigset_t old_mask;             // the caller's mask, restored by the child
    bool handlers_cleared = false; // the kernel already reset the handlers (clone3)
    int cgroup_dir = -1;           // the cgroup to start in (CLONE_INTO_CGROUP), or -1
    int cgroup_procs = -1;         // its cgroup.procs, for a child that moves itself
    bool cgroup_placed = false;    // the kernel started the child there (clone3)
    // Non-zero: the child starts in this process's descriptor table and keeps only descriptors
    // below this number, so it takes a table of its own holding just those before anything else.
    unsigned table_below = 0;

    // A forked child with a hook compares the environment it finds after the hook with this one.
    bool watch_environ = false;
    const std::map<std::string, std::string>* env_overrides = nullptr;
    char** environ_seen = nullptr;
    std::vector<char*> environ_entries;

    // Written by a child that runs in this memory: the parent then reads the report from here
    // instead of the pipe, which another thread's child may be holding open.
    int child_ran = 0;
    char report[report_head] = {};
    long report_len = 0;
};

// Whether environ is still the array, with the same entries, that the parent saw at the launch.
inline bool environ_unchanged(const LaunchPlan& pl) {
    if (environ != pl.environ_seen)
        return false;
    const size_t n = pl.environ_entries.size();
    for (size_t i = 0; i < n; ++i)
        if (environ[i] != pl.environ_entries[i])
            return false;
    return environ == nullptr || environ[n] == nullptr;
}

// Code that the overlapped child runs beside the caller's thread, with that thread's thread
// pointer: it must not read it, and a stack protector's canary sits behind it, in the caller's
// thread block, which may be gone by then (a handle moved to another thread, and the launching
// thread ended).
#if defined(__has_attribute)
#if __has_attribute(no_stack_protector)
#define CORVANE_CHILD_CODE __attribute__((no_stack_protector))
#endif
#endif
#ifndef CORVANE_CHILD_CODE
#define CORVANE_CHILD_CODE
#endif

// The candidate dir/name for a search along the path, built in `out` (PATH_MAX bytes); an empty
// directory is the current one. Null when it would not fit.
CORVANE_CHILD_CODE inline const char* join_candidate(char* out, const char* dir, size_t dir_len,
                                                     const char* name, size_t name_len) {
    if (dir_len + 1 + name_len + 1 > PATH_MAX)
        return nullptr;
    size_t at = 0;
    for (size_t i = 0; i < dir_len; ++i)
        out[at++] = dir[i];
    if (dir_len > 0)
        out[at++] = '/';
    for (size_t i = 0; i <= name_len; ++i)
        out[at++] = name[i];
    return out;
}

// Whether the search goes on after a candidate failed with err, as execvp's does: past a file
// that is missing or out of reach, and past one it may not execute, remembered so that the
// search fails with EACCES when nothing else is found. Takes err rather than reading errno,
// which the overlapped child must leave alone.
CORVANE_CHILD_CODE inline bool search_goes_on(long err, bool& got_eacces) {
    switch (err) {
    case EACCES:
        got_eacces = true;
        return true;
    case ENOENT:
    case ESTALE:
    case ENOTDIR:
    case ENODEV:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ENAMETOOLONG:
        return true;
    default:
        return false;
    }
}

class Child {
public:
    Child(LaunchSettings* p, int write_fd, LaunchPlan* launch_plan)
        : process_handle(p), report_fd(write_fd), plan(launch_plan) {}

    // Never returns: becomes the program, or reports its failure and exits with status 1.
    [[noreturn]] void execute_child() {
        (void)run_and_report();
        sys::exit_failed();
    }

    // Becomes the program, or reports its failure and returns 1, the exit status. The
    // shared-memory child returns into its entry, which exits: it calls nothing that does not
    // return, which a sanitizer would take for a jump off the thread's known stack.
    int run_and_report();

    // The same in a forked copy, which first lets go of the parent's ends of the stream pipes
    // and of the report pipe.
    [[noreturn]] void execute_forked(int report_rd) {
        process_handle->stream_set.close_parent_fds();
        (void)sys::close(report_rd);
        execute_child();
    }

    LaunchSettings* process_handle;
    int report_fd;
    LaunchPlan* plan;

private:
    // The steps in the order they run; each returns the failing step (errno as the failure set
    // it) or step_none.
    int run_steps();
    void restore_signals();
    int place_streams();
    int keep_passed_fds();
    int close_inherited();
    int apply_scheduling();
    int apply_identity();
    char* const* program_environment(const char*& path_list);
    int exec_program(char* const* envp, const char* path_list);
    void report(int step, int err, const char* msg, size_t len);
    bool kept(long fd) const;
};

inline void Child::restore_signals() {
    if (!plan->handlers_cleared)
        sys::reset_signal_handlers();
    sys::restore_signal_mask(plan->old_mask);
}

// Moves the child's ends onto 0, 1 and 2. A child end sitting on a low number that another
// stream is about to take is moved above 2 first, so that placing one stream never overwrites
// another's source.
inline int Child::place_streams() {
    const Streams& s = process_handle->stream_set;
    const int src[3] = {s.stdin_rd, s.stdout_wr, s.stderr_wr};
    int fds[3] = {src[0], src[1], src[2]}; // the child's own copies; the handle stays unchanged
    for (int t = 0; t < 3; ++t) {
        if (fds[t] != -1 && fds[t] <= 2 && fds[t] != t) {
            long moved = sys::dup_above(fds[t], 3);
            if (moved == -1)
                return step_dup;
            fds[t] = static_cast<int>(moved);
        }
    }
    for (int t = 0; t < 3; ++t) {
        int fd = fds[t];
        if (fd == -1)
            continue;
        if (fd == t) {
            long flags = sys::getfd(fd);
            if (flags != -1)
                (void)sys::setfd(fd, flags & ~static_cast<long>(FD_CLOEXEC));
            continue;
        }
        if (sys::dup2(fd, t) == -1)
            return step_dup2;
    }
    for (int t = 0; t < 3; ++t) {
        // The copies above 2 go; one shared by two streams goes once.
        int fd = fds[t];
        if (fd > 2 && (t == 0 || fd != fds[t - 1]) && (t < 2 || fd != fds[0]))
            (void)sys::close(fd);
        // A pipe end that was moved away from a low number must not stay there as a stream the
        // caller never gave the child (its own descriptor at that number was closed).
        int orig = src[t];
        if (orig != -1 && orig <= 2 && orig != t && src[orig] == -1)
            (void)sys::close(orig);
    }
    return step_none;
}

// Closes every descriptor above 2 but the report pipe.
// Whether fd is one the child keeps: the report pipe or a passed descriptor.
inline bool Child::kept(long fd) const {
    if (fd == report_fd)
        return true;
    for (int k : plan->kept_fds)
        if (k == fd)
            return true;
    return false;
}

// Closes every descriptor above 2 but the report pipe and the passed ones: close_range over each
// gap between them, in ascending order (the passed list is sorted; the report end is merged in).
inline int Child::close_inherited() {
    const std::vector<int>& pass = plan->kept_fds;
    bool done = true;
    unsigned lo = 3;
    size_t i = 0;
    bool report_placed = report_fd == -1;
    for (;;) {
        long next;
        if (!report_placed && (i == pass.size() || report_fd < pass[i])) {
            next = report_fd;
            report_placed = true;
        } else if (i < pass.size()) {
            next = pass[i++];
        } else {
            break;
        }
        const unsigned k = static_cast<unsigned>(next);
        if (k > lo)
            done = done && sys::close_range(lo, k - 1) == 0;
        if (k + 1 > lo)
            lo = k + 1;
    }
    done = done && sys::close_range(lo, ~0U) == 0;
    if (done)
        return step_none;
    if (plan->open_max == -1) {
        errno = plan->open_max_errno;
        return step_sysconf;
    }
    for (long fd = 3; fd < plan->open_max; ++fd)
        if (!kept(fd))
            (void)sys::close(static_cast<int>(fd));
    return step_none;
}

// The environment the program gets, and the search path that goes with it. A hook that changed
// its own environment has it kept: the overrides go on top with setenv, and the search follows
// the PATH that results. Only then does the child allocate, the hook having already run the
// caller's code in this copy.
inline char* const* Child::program_environment(const char*& path_list) {
    const LaunchPlan& pl = *plan;
    if (!pl.watch_environ || environ_unchanged(pl))
        return pl.envp;
    const LaunchSettings& h = *process_handle;
    // This forked copy has one thread: the environment calls cannot race here.
    if (h.clear_env)
        (void)::clearenv(); // NOLINT(concurrency-mt-unsafe)
    for (const std::string& name : h.env_removals)
        (void)::unsetenv(name.c_str()); // NOLINT(concurrency-mt-unsafe)
    for (const auto& kv : *pl.env_overrides)
        (void)::setenv(kv.first.c_str(), kv.second.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    const char* path = ::getenv("PATH");
    path_list = path != nullptr ? path : default_search_path;
    return environ;
}

// Executes the program, trying each directory of path_list in turn for a name without a slash,
// as execvp does; the candidate is built on the child's own stack.
inline int Child::exec_program(char* const* envp, const char* path_list) {
    LaunchPlan& pl = *plan;
    const char* name = pl.program;
    size_t name_len = 0;
    while (name[name_len] != '\0')
        ++name_len;
    if (name_len == 0) {
        errno = ENOENT; // an empty name names no file
        return step_execve;
    }
    char candidate[PATH_MAX];
    bool got_eacces = false;
    const char* dir = path_list;
    for (;;) {
        const char* path = name;
        size_t dir_len = 0;
        if (pl.search) {
            while (dir[dir_len] != '\0' && dir[dir_len] != ':')
                ++dir_len;
            path = join_candidate(candidate, dir, dir_len, name, name_len);
            if (path == nullptr)
                errno = ENAMETOOLONG;
        }
        if (path != nullptr) {
            (void)sys::execve(path, pl.argv, envp);
            if (errno == ENOEXEC) {
                // A file without a recognised header is run as a shell script, as execvp does.
                pl.shell_argv[1] = const_cast<char*>(path);
                (void)sys::execve("/bin/sh", pl.shell_argv.data(), envp);
            }
        }
        if (!pl.search || !search_goes_on(errno, got_eacces))
            return step_execve;
        if (dir[dir_len] == '\0')
            break;
        dir += dir_len + 1;
    }
    if (got_eacces)
        errno = EACCES;
    return step_execve;
}

// The caller's descriptors passed on keep their numbers across the exec. A passed number that
// names the parent's end of a stream pipe is one the caller had closed before the pipe took it:
// it fails as a closed descriptor, also in a child that shares the parent's memory and still
// holds those ends (a forked copy has closed them).
inline int Child::keep_passed_fds() {
    const Streams& s = process_handle->stream_set;
    for (int fd : plan->kept_fds) {
        if (fd == s.stdin_wr || fd == s.stdout_rd || fd == s.stderr_rd) {
            errno = EBADF;
            return step_fcntl;
        }
        long flags = sys::getfd(fd);
        if (flags == -1 || sys::setfd(fd, flags & ~static_cast<long>(FD_CLOEXEC)) == -1)
            return step_fcntl;
    }
    return step_none;
}

// The niceness, the CPU set, the I/O priority and no_new_privileges, before the ids change: a
// privileged caller may raise the priority of a child that then drops its privileges.
inline int Child::apply_scheduling() {
    const LaunchSettings& h = *process_handle;
    if (h.set_nice && sys::setpriority(h.child_nice) == -1)
        return step_setpriority;
    if (!h.cpu_mask.empty() && sys::sched_setaffinity(h.cpu_mask.data(), h.cpu_mask.size()) == -1)
        return step_sched_setaffinity;
    if (h.child_ioprio != -1 && sys::ioprio_set(h.child_ioprio) == -1)
        return step_ioprio_set;
    if (h.no_new_privs && sys::set_no_new_privs() == -1)
        return step_prctl;
    return step_none;
}

// Limits, then the process group, then the ids in the safe order (groups, group, user), then the
// death signal, which a change of ids would clear.
inline int Child::apply_identity() {
    const LaunchSettings& h = *process_handle;
    if (h.set_pgid && sys::setpgid(h.child_pgid) == -1)
        return step_setpgid;
    if (h.set_groups && sys::setgroups(h.child_groups.size(), h.child_groups.data()) == -1)
        return step_setgroups;
    if (h.set_gid && sys::setgid(h.child_gid) == -1)
        return step_setgid;
    if (h.set_uid && sys::setuid(h.child_uid) == -1)
        return step_setuid;
    if (h.death_signal != 0) {
        if (sys::set_death_signal(h.death_signal) == -1)
            return step_prctl;
        // A parent that ended before the setting took hold is never signalled for: say it now.
        if (sys::getppid() != plan->parent_pid)
            (void)sys::raise_self(h.death_signal);
    }
    return step_none;
}

inline int Child::run_steps() {
    const LaunchSettings& h = *process_handle;
    // Before any descriptor changes: until then they are the parent's own.
    if (plan->table_below != 0 && sys::private_table(plan->table_below) == -1)
        return step_unshare;
    restore_signals();
    // "0" moves the writer itself: the child needs no pid of its own to format.
    if (plan->cgroup_procs != -1 && !plan->cgroup_placed &&
        sys::write(plan->cgroup_procs, "0", 1) == -1)
        return step_cgroup;
    if (int step = place_streams())
        return step;
    if (int step = keep_passed_fds())
        return step;
    if (h.close_all_fds)
        if (int step = close_inherited())
            return step;
    if (!h.work_dir.empty() && sys::chdir(h.work_dir.c_str()) == -1)
        return step_chdir;
    if (h.set_umask)
        (void)sys::umask(h.child_umask);
    for (const resource_limit& lim : h.child_limits)
        if (sys::setrlimit(lim.resource, lim.soft, lim.hard) == -1)
            return step_setrlimit;
    if (int step = apply_scheduling())
        return step;
    if (h.has_preexec)
        process_handle->preexec(); // only a forked child has one; exceptions: execute_child
    // A terminal makes the child the leader of a new session, with the terminal as its
    // controlling terminal and its group in the foreground.
    const int terminal_stream = h.term.controlling_stream();
    if ((h.new_session || terminal_stream != -1) && sys::setsid() == -1)
        return step_setsid;
    if (terminal_stream != -1 && sys::set_controlling_terminal(terminal_stream) == -1)
        return step_ioctl;
    if (int step = apply_identity())
        return step;
    const char* path_list = plan->search_path.c_str();
    char* const* envp = program_environment(path_list);
    return exec_program(envp, path_list);
}

// Writes the report on the pipe and, for a child in the parent's memory, into the plan.
inline void Child::report(int step, int err, const char* msg, size_t len) {
    const int head[2] = {step, err};
    char buf[report_head + report_message_max];
    std::memcpy(buf, head, sizeof head);
    std::memcpy(plan->report, head, sizeof head);
    plan->report_len = static_cast<long>(report_head);
    if (len > report_message_max)
        len = report_message_max;
    if (len > 0)
        std::memcpy(buf + report_head, msg, len);
    const size_t total = report_head + len;
    size_t done = 0;
    while (done < total) {
        long r = sys::write(report_fd, buf + done, total - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing more can be told
        }
        done += static_cast<size_t>(r);
    }
}

inline int Child::run_and_report() {
    plan->child_ran = 1; // seen by the parent only when this child shares its memory
    int step = step_none;
    try {
        step = run_steps();
    } catch (const std::exception& e) {
        // Any failure of the hook is a failure to start, reported with its message.
        const char* what = e.what();
        report(step_hook, 0, what, std::strlen(what));
        return 1;
    } catch (...) {
        const char text[] = "preexec_func raised an unknown exception";
        report(step_hook, 0, text, sizeof text - 1);
        return 1;
    }
    report(step, errno, nullptr, 0);
    return 1;
}

// ---- the mechanism ----

// A started child: its pid and the read end of its report pipe.

} // namespace detail

CORVANE_NAMESPACE_END

#endif // CORVANE_DETAIL_CHILD_HPP
