// corvane: start and control child processes on POSIX systems.
//
// Header-only. Include <corvane.hpp>, construct a corvane::Popen from a command string or an
// argument list plus launch options, then wait, poll, kill or communicate with the child.
#ifndef CORVANE_HPP
#define CORVANE_HPP

/// The library's major version; the build system's project version is the same.
#define CORVANE_VERSION_MAJOR 0
/// The library's minor version.
#define CORVANE_VERSION_MINOR 2
/// The library's patch version.
#define CORVANE_VERSION_PATCH 0

#include <algorithm>        // std::sort, std::find, std::unique
#include <atomic>           // std::atomic
#include <cassert>          // assert
#include <cerrno>           // errno, EINTR, ECHILD, EPIPE
#include <chrono>           // std::chrono durations and the steady clock
#include <cstddef>          // size_t
#include <cstdint>          // uintptr_t
#include <cstdio>           // FILE, fdopen, fwrite, setvbuf, fclose
#include <cstring>          // strerror, strchr, memcpy
#include <exception>        // std::terminate
#include <functional>       // std::function
#include <initializer_list> // std::initializer_list
#include <iterator>         // std::distance
#include <map>              // std::map
#include <memory>           // std::shared_ptr, std::unique_ptr
#include <mutex>            // std::mutex, std::lock_guard
#include <new>              // std::bad_alloc
#include <optional>         // std::optional
#include <stdexcept>        // std::runtime_error, std::logic_error
#include <string>           // std::string
#include <string_view>      // std::string_view
#include <type_traits>      // std::decay_t, std::enable_if_t
#include <utility>          // std::pair, std::move
#include <vector>           // std::vector

#include <fcntl.h>   // open, fcntl, O_CLOEXEC, F_DUPFD_CLOEXEC
#include <limits.h>  // PATH_MAX, PIPE_BUF
#include <poll.h>    // poll
#include <pthread.h> // pthread_sigmask, pthread_setcancelstate
#include <signal.h>  // sigset_t, sigprocmask, sigtimedwait, SIGPIPE
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h> // __fpending
#define CORVANE_HAVE_FPENDING 1
#endif
#include <sys/mman.h>  // mmap, munmap, mprotect (capture blocks, the child's stack)
#include <sys/stat.h>  // mode bits
#include <sys/types.h> // pid_t
#include <sys/wait.h>  // waitpid, waitid, WNOHANG, WNOWAIT, WIFEXITED
#include <unistd.h>    // fork, pipe2, dup2, close, read, write, chdir, setsid, environ

#include <sys/resource.h> // rlimit, setrlimit
#ifndef __linux__
#include <grp.h> // setgroups (Linux makes the raw call: its struct group stays out of sight)
#endif

#ifdef __linux__
#include <sched.h>       // clone, CLONE_VM, CLONE_VFORK
#include <sys/prctl.h>   // PR_SET_PDEATHSIG
#include <sys/syscall.h> // SYS_* numbers for the child's raw system calls
#endif

// The launch without a pre-exec hook runs the child in the caller's memory (clone with CLONE_VM
// and CLONE_VFORK). It is written for, and tested on, Linux on x86-64 only (not x32): the clone3
// entry is x86-64 assembly and the kernel's signal layout differs elsewhere, so every other
// platform forks. ThreadSanitizer cannot follow a second thread of control that shares the
// parent's thread state, so builds under it always fork.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ASAN 1
#endif
#endif
#ifdef CORVANE_ASAN
#include <sanitizer/asan_interface.h> // __asan_unpoison_memory_region
#endif

#if defined(__linux__) && defined(__x86_64__) && !defined(__ILP32__) && !defined(CORVANE_TSAN) &&  \
    !defined(CORVANE_NO_VFORK)
#define CORVANE_HAVE_VFORK_LAUNCH 1
#endif

// The launch path is part of the library's identity: translation units built with and without
// the shared-memory launch get distinct names for everything below, so linking them into one
// program is safe and each follows its own configuration.
#ifdef CORVANE_HAVE_VFORK_LAUNCH
#define CORVANE_ABI_NAMESPACE clone_v0
#else
#define CORVANE_ABI_NAMESPACE fork_v0
#endif

namespace corvane {
#ifndef CORVANE_DOXYGEN
inline namespace CORVANE_ABI_NAMESPACE {
#endif

// ==========================================================================
// Exceptions
// ==========================================================================

/// A system call that failed in the caller; its message is `text : strerror(errno)`.
/// It also carries the error number, and the file concerned where there is one (a redirection
/// file).
class OSError : public std::runtime_error {
public:
    /// The failure of a call described by `text` with error number `err_no`.
    OSError(const std::string& text, int err_no)
        : std::runtime_error(describe(text, err_no)), err(err_no) {}
    /// The failure of a call about the file `file`.
    OSError(const std::string& text, int err_no, std::string file)
        : std::runtime_error(describe(text, err_no)), err(err_no), file_name(std::move(file)) {}

    /// The error number of the failed call.
    int errno_value() const noexcept { return err; }

private:
    // The C library's own text for the number. strerror is safe across threads in the C
    // libraries this runs on (a table of constant strings; glibc since 2.32, musl always).
    static std::string describe(const std::string& text, int err_no) {
        return text + " : " + std::strerror(err_no); // NOLINT(concurrency-mt-unsafe)
    }

public:
    /// The file concerned (the path of a redirection that could not be opened), else empty.
    const std::string& filename() const noexcept { return file_name; }

private:
    int err = 0;
    std::string file_name;
};

/// A child that failed to start (its own report as message), or a failing command in
/// check_output, check_call or run with check (`Command failed`).
/// - A launch failure carries errno_value() (0 for a hook that threw), step() (the call that
///   failed: `execve`, `chdir`, `dup2`, `setsid`, `setuid`, ..., or `preexec_func`) and
///   filename() (the program for execve, the directory for chdir, else empty). The failed child
///   has been collected when it is raised.
/// - A failing command carries cmd(), returncode() and whatever standard output and standard
///   error were captured (output(), error()).
class CalledProcessError : public std::runtime_error {
public:
    /// A failure described by its message alone.
    explicit CalledProcessError(const std::string& message) : std::runtime_error(message) {}

    /// A launch that failed at `failed_step` with `err_no`, about `file`.
    CalledProcessError(const std::string& message, std::string failed_step, int err_no,
                       std::string file)
        : std::runtime_error(message), err(err_no), step_name(std::move(failed_step)),
          file_name(std::move(file)) {}

    /// A command that ended with the non-zero return code `code`; the message is
    /// `Command failed`.
    CalledProcessError(std::string command, int code, std::string out, std::string errs)
        : std::runtime_error("Command failed"), command_text(std::move(command)), code_(code),
          output_text(std::move(out)), error_text(std::move(errs)) {}

    /// The errno of the failed step; 0 for a hook that threw and for a failing command.
    int errno_value() const noexcept { return err; }
    /// The call that failed in the child (`execve`, `chdir`, ..., `preexec_func`); empty for a
    /// failing command.
    const std::string& step() const noexcept { return step_name; }
    /// The program for an execve failure, the directory for a chdir failure, else empty.
    const std::string& filename() const noexcept { return file_name; }
    /// The failing command's line; empty for a launch failure.
    const std::string& cmd() const noexcept { return command_text; }
    /// The failing command's return code (a signal's number if one ended it); 0 for a launch
    /// failure.
    int returncode() const noexcept { return code_; }
    /// The failing command's standard output, where it was captured (else empty).
    const std::string& output() const noexcept { return output_text; }
    /// The failing command's standard error, where it was captured (else empty).
    const std::string& error() const noexcept { return error_text; }

private:
    int err = 0;
    std::string step_name;
    std::string file_name;
    std::string command_text;
    int code_ = 0;
    std::string output_text;
    std::string error_text;
};

/// A deadline passed before the child (or the exchange with it) ended.
/// It carries the command, the timeout and what had been captured on each stream by then; the
/// message is ``Command '<command>' timed out after <seconds> seconds``, the seconds in their
/// shortest form (`0.5`, `2`, `1.5e-05`).
class TimeoutExpired : public std::runtime_error {
public:
    /// The expiry of `timeout` for `command`, with what each stream had given by then.
    TimeoutExpired(const std::string& command, std::chrono::nanoseconds timeout,
                   std::string output = std::string(), std::string error = std::string())
        : std::runtime_error(describe(command, timeout)), command_text(command), expired(timeout),
          output_text(std::move(output)), error_text(std::move(error)) {}

    /// The command line as the message names it (`wait_any` for wait_any).
    const std::string& command() const noexcept { return command_text; }
    /// The timeout that expired.
    std::chrono::nanoseconds timeout() const noexcept { return expired; }
    /// Standard output and standard error captured before the deadline (empty where nothing was
    /// captured).
    ///@{
    const std::string& output() const noexcept { return output_text; }
    const std::string& error() const noexcept { return error_text; }
    ///@}

private:
    static std::string describe(const std::string& command, std::chrono::nanoseconds timeout) {
        char secs[64];
        (void)std::snprintf(secs, sizeof secs, "%g",
                            std::chrono::duration<double>(timeout).count());
        return "Command '" + command + "' timed out after " + secs + " seconds";
    }
    std::string command_text;
    std::chrono::nanoseconds expired;
    std::string output_text;
    std::string error_text;
};

// ==========================================================================
// Descriptor routines (corvane::util)
// ==========================================================================

namespace util {

/// Sets or clears FD_CLOEXEC on fd; examines neither fcntl call.
inline void set_clo_on_exec(int fd, bool set = true) {
    int flags = fcntl(fd, F_GETFD, 0);
    if (set)
        flags |= FD_CLOEXEC;
    else
        flags &= ~FD_CLOEXEC;
    (void)fcntl(fd, F_SETFD, flags);
}

/// A pipe whose two ends are close-on-exec from the moment they exist, read end first.
/// Throws OSError `pipe failure`. The caller owns both ends.
inline std::pair<int, int> pipe_cloexec() {
    int fds[2];
#if defined(__APPLE__)
    if (pipe(fds) == -1)
        throw OSError("pipe failure", errno);
    set_clo_on_exec(fds[0], true);
    set_clo_on_exec(fds[1], true);
#else
    // pipe2 sets the flag atomically: no window in which another thread's child inherits it.
    if (pipe2(fds, O_CLOEXEC) == -1)
        throw OSError("pipe failure", errno);
#endif
    return {fds[0], fds[1]};
}

/// Reads until n bytes are in or end of file; returns the count placed, or -1 on failure.
/// Interrupted reads are repeated.
inline int read_atmost_n(int fd, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, buf + done, n - done);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(done);
}

/// Writes all n bytes; returns n, or -1 at the first failure.
/// Interrupted writes are repeated; SIGPIPE is not blocked here.
inline int write_n(int fd, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, buf + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(n);
}

/// Splits at every single delimiter character: consecutive delimiters give empty tokens, and the
/// result is never empty.
/// Quotes and backslashes mean nothing. Popen splits its command string with `" \t"`.
inline std::vector<std::string> split(const std::string& text, const std::string& delims) {
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find_first_of(delims, start);
        if (pos == std::string::npos) {
            tokens.emplace_back(text, start);
            return tokens;
        }
        tokens.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
}

/// Blocks until the child changes state; returns waitpid's result and the status word.
/// An interruption by a signal is not an end: waitpid is called again. Not for a handle's pid:
/// it would collect the child behind the handle's back.
inline std::pair<int, int> wait_for_child_exit(int pid) {
    int status = 0;
    int ret;
    do {
        ret = waitpid(pid, &status, 0);
    } while (ret == -1 && errno == EINTR);
    return {ret, status};
}

/// Reads fd to end of file into buf, growing it by 1.5 (new bytes zero); buf must hold at least
/// two bytes.
/// Returns the total, or -1 when the first read failed; a later failure keeps what was read.
template <typename Container>
int read_all(int fd, Container& buf) {
    size_t cur_size = buf.size();
    size_t room = cur_size;
    size_t total = 0;
    for (;;) {
        int rd = read_atmost_n(fd, buf.data() + total, room);
        if (rd >= 0 && static_cast<size_t>(rd) == room) {
            size_t new_size = static_cast<size_t>(static_cast<double>(cur_size) * 1.5);
            room = new_size - cur_size;
            buf.resize(new_size);
            cur_size = new_size;
            total += static_cast<size_t>(rd);
            continue;
        }
        if (rd == -1)
            return total > 0 ? static_cast<int>(total) : -1;
        total += static_cast<size_t>(rd);
        return static_cast<int>(total);
    }
}

} // namespace util

// ==========================================================================
// Shared value types
// ==========================================================================

/// Redirection kinds for input, output and error.
/// PIPE asks for a new pipe; DEVNULL, the null device; STDOUT, given to error, sends standard
/// error wherever standard output goes. Any other use throws std::invalid_argument.
enum IOTYPE : int {
    /// Standard output: accepted by error only.
    STDOUT = 1,
    /// Standard error: accepted by no option.
    STDERR = 2,
    /// A new pipe between parent and child.
    PIPE = 3,
    /// The null device.
    DEVNULL = 4, // the null device
};

/// A child's captured output: buf holds the bytes, length counts the valid ones at its start.
/// After a capture buf extends at least one zero byte past the data (its size is the first of
/// 8192, 12288, 18432, ... above length); an uncaptured stream gives an empty buf.
class Buffer {
public:
    /// No bytes, length 0.
    Buffer() = default;
    /// cap zero bytes, length 0.
    explicit Buffer(size_t cap) { buf.resize(cap); }
    /// Copyable and movable; a moved-from buffer is empty, with length 0.
    ///@{
    Buffer(const Buffer&) = default;
    Buffer(Buffer&& other) noexcept : buf(std::move(other.buf)), length(other.length) {
        other.length = 0;
    }
    Buffer& operator=(const Buffer&) = default;
    Buffer& operator=(Buffer&& other) noexcept {
        buf = std::move(other.buf);
        length = other.length;
        other.length = 0;
        return *this;
    }
    ~Buffer() = default;
    ///@}

    /// Sizes buf to exactly cap bytes; added bytes are zero, length is unchanged.
    void add_cap(size_t cap) { buf.resize(cap); }

    /// The valid bytes, as a view into buf (valid while buf is unchanged) or as a copy.
    ///@{
    std::string_view view() const noexcept { return std::string_view(buf.data(), length); }
    std::string str() const { return std::string(buf.data(), length); }
    ///@}

    /// The bytes; buf.data() may be null when nothing was captured.
    std::vector<char> buf;
    /// How many bytes at the start of buf are the child's output.
    size_t length = 0;
};

/// The abstract owner of the callable behind a preexec_func.
class preexec_holder {
public:
    /// Destroys the callable.
    virtual ~preexec_holder() = default;
    /// Runs the callable.
    virtual void invoke() = 0;
};

namespace detail {
template <typename F>
class preexec_callable final : public preexec_holder {
public:
    explicit preexec_callable(F&& f) : fn(std::move(f)) {}
    explicit preexec_callable(const F& f) : fn(f) {}
    void invoke() override { fn(); }

private:
    F fn;
};
} // namespace detail

/// A hook that the child runs after its streams, descriptors, directory, creation mask and
/// resource limits are set, and before the new session, the ids and the environment.
/// Move-only; an empty function does nothing. A handle with a hook always forks, and in a
/// program with threads only async-signal-safe calls are safe in it. An exception it throws
/// becomes the launch's CalledProcessError with its what() text (step `preexec_func`).
class preexec_func {
public:
    /// An empty hook, which does nothing.
    preexec_func() = default;
    /// A hook that runs f(), copied or moved in; implicit, so a lambda can be the option.
    template <typename F,
              typename = std::enable_if_t<!std::is_same<std::decay_t<F>, preexec_func>::value>>
    preexec_func(F&& f) // NOLINT: implicit, so a lambda can be passed as the option
        : holder(new detail::preexec_callable<std::decay_t<F>>(std::forward<F>(f))) {}
    /// Move-only: the moved-from hook is empty.
    ///@{
    preexec_func(preexec_func&& other) noexcept : holder(std::move(other.holder)) {}
    preexec_func& operator=(preexec_func&& other) noexcept {
        std::unique_ptr<preexec_holder> old(std::move(holder));
        holder = std::move(other.holder);
        return *this; // the previous holder dies with old
    }
    preexec_func(const preexec_func&) = delete;
    preexec_func& operator=(const preexec_func&) = delete;
    ~preexec_func() = default;
    ///@}

    /// Runs the callable, if there is one.
    void operator()() {
        if (holder)
            holder->invoke();
    }

    /// Owns the callable; null for an empty hook.
    std::unique_ptr<preexec_holder> holder;
};

// ==========================================================================
// Launch options
// ==========================================================================

/// Program file to execute instead of the first argument; it still receives the whole argument
/// list.
/// A name without a slash is searched along PATH; with shell it replaces `/bin/sh`.
struct executable {
    /// The program's path or name.
    ///@{
    executable(std::string path) : value(std::move(path)) {} // NOLINT
    executable(const char* path) : value(path) {}            // NOLINT
    ///@}
    /// The program's path or name.
    std::string value;
};

/// Working directory of the child.
/// A relative path is taken from the caller's directory; empty changes nothing. Failure:
/// CalledProcessError `chdir failed : <strerror>`.
struct cwd {
    /// The directory.
    ///@{
    cwd(std::string dir) : value(std::move(dir)) {} // NOLINT
    cwd(const char* dir) : value(dir) {}            // NOLINT
    ///@}
    /// The directory.
    std::string value;
};

/// Buffering of the parent's stdio handles: 0 and 1 unbuffered (the default), otherwise fully
/// buffered with that many bytes.
struct bufsize {
    /// The buffer size in bytes.
    bufsize(int size) : value(size) {} // NOLINT
    /// The buffer size in bytes.
    int value;
};

/// Variables set in the child's environment on top of the inherited one.
/// A name already present keeps its place with the new value; new names follow in name order.
/// An empty name, one holding `=`, or a NUL byte throws OSError `setenv failed : Invalid
/// argument` at the launch, before anything is started.
struct environment {
    /// The variables, name to value.
    ///@{
    environment(std::map<std::string, std::string>&& vars) : value(std::move(vars)) {} // NOLINT
    environment(const std::map<std::string, std::string>& vars) : value(vars) {}       // NOLINT
    ///@}
    /// The variables, name to value.
    std::map<std::string, std::string> value;
};

/// The child starts from an empty environment: it gets only the environment option's variables.
/// Applied first: clearing, then env_remove, then environment. Without a PATH override the
/// program is then searched along `/bin:/usr/bin`.
struct env_clear {
    /// Clears the environment unless v is false.
    env_clear(bool v = true) : value(v) {} // NOLINT
    /// Whether the environment is cleared.
    bool value;
};

/// Variables removed from the inherited environment (an absent variable is not an empty one).
/// A name that is empty or holds `=` throws OSError `unsetenv failed : Invalid argument` at the
/// launch, before anything is started.
struct env_remove {
    /// The names to remove: `env_remove{"A", "B"}`, or a vector of them.
    ///@{
    env_remove(std::vector<std::string> names) : value(std::move(names)) {} // NOLINT
    template <typename... Names, typename = std::enable_if_t<std::conjunction<
                                     std::is_convertible<Names, std::string>...>::value>>
    env_remove(Names... names) : value{std::string(names)...} {} // NOLINT
    ///@}
    /// The names to remove.
    std::vector<std::string> value;
};

/// Build the handle without launching; start_process launches later.
/// The pipes and files are opened at construction.
struct defer_spawn {
    /// Defers the launch unless v is false.
    defer_spawn(bool v = true) : value(v) {} // NOLINT
    /// Whether the launch is deferred.
    bool value;
};

/// Run the command through `/bin/sh -c`.
/// The string form gives the shell the whole string as its script; the list form gives it the
/// first element as the script and the others as `$0`, `$1`, ...
struct shell {
    /// Runs through the shell unless v is false.
    shell(bool v = true) : value(v) {} // NOLINT
    /// Whether the shell runs the command.
    bool value;
};

/// The child starts a new session (and process group); kill then signals the group.
/// Failure: CalledProcessError `setsid failed : <strerror>`.
struct session_leader {
    /// Starts a new session unless v is false.
    session_leader(bool v = true) : value(v) {} // NOLINT
    /// Whether the child starts a new session.
    bool value;
};

/// The child closes every inherited descriptor above 2 (but pass_fds).
struct close_fds {
    /// Closes them unless v is false.
    close_fds(bool v = true) : value(v) {} // NOLINT
    /// Whether the child closes them.
    bool value;
};

/// The destructor of a handle whose child still runs kills it with SIGKILL (its process group
/// with session_leader) and collects it.
/// Without it, destruction leaves the child alone.
struct kill_on_destroy {
    /// Kills at destruction unless v is false.
    kill_on_destroy(bool v = true) : value(v) {} // NOLINT
    /// Whether the destructor kills and collects the child.
    bool value;
};

/// The child's file mode creation mask (umask).
/// Not named umask: with `using namespace corvane` that name would hide the C library's umask
/// from the caller's code.
struct creation_mask {
    /// The mask, as umask takes it (`027`).
    creation_mask(mode_t mode) : value(mode) {} // NOLINT
    /// The mask.
    mode_t value;
};

/// The child joins process group `pgid`; 0 puts it in a new group that it leads.
/// Failure: CalledProcessError `setpgid failed : <strerror>`; a negative id throws
/// std::invalid_argument. kill still signals the child alone.
struct process_group {
    /// The group to join, or 0 for a new one.
    process_group(pid_t pgid) : value(pgid) {} // NOLINT
    /// The group to join, or 0 for a new one.
    pid_t value;
};

/// The child's user id, set last of the ids: groups, then the group id, then the user id (a
/// dropped user could not change the others).
/// Failure: CalledProcessError `setuid failed : <strerror>`. The supplementary groups stay the
/// caller's unless extra_groups is given. Named user_id to match group_id.
struct user_id {
    /// The user id.
    user_id(uid_t uid) : value(uid) {} // NOLINT
    /// The user id.
    uid_t value;
};
/// The child's group id, set after extra_groups and before user_id.
/// Failure: CalledProcessError `setgid failed : <strerror>`. Not named group: `<grp.h>`'s
/// struct group would clash with it in the caller's code.
struct group_id {
    /// The group id.
    group_id(gid_t gid) : value(gid) {} // NOLINT
    /// The group id.
    gid_t value;
};
/// The child's supplementary groups, set before group_id and user_id.
/// Failure: CalledProcessError `setgroups failed : <strerror>`. To drop them all write
/// `extra_groups{}`.
struct extra_groups {
    /// The group ids: `extra_groups{1000, 1001}`, or a vector of them; `extra_groups{}` drops
    /// them all.
    ///@{
    extra_groups(std::vector<gid_t> gids) : value(std::move(gids)) {} // NOLINT
    template <typename... Gids, typename = std::enable_if_t<
                                    std::conjunction<std::is_convertible<Gids, gid_t>...>::value>>
    extra_groups(Gids... gids) : value{static_cast<gid_t>(gids)...} {} // NOLINT
    ///@}
    /// The group ids.
    std::vector<gid_t> value;
};

/// A resource limit of the child (setrlimit); several may be given, applied in order.
/// Failure: CalledProcessError `setrlimit failed : <strerror>` (`Invalid argument` for soft
/// above hard). Not named rlimit, which is the C library's struct.
struct resource_limit {
    /// Limit `res` (`RLIMIT_NOFILE`, ...) to `soft_limit` and `hard_limit`.
    resource_limit(int res, rlim_t soft_limit, rlim_t hard_limit) // NOLINT
        : resource(res), soft(soft_limit), hard(hard_limit) {}
    /// The resource (`RLIMIT_*`).
    int resource;
    /// The soft limit.
    rlim_t soft;
    /// The hard limit.
    rlim_t hard;
};

/// The signal the child receives when the thread that started it ends (Linux, prctl
/// PR_SET_PDEATHSIG).
/// A parent that has already ended by the time the child sets it is noticed: the child then
/// sends the signal to itself. Failure: CalledProcessError `prctl failed : <strerror>`; a number
/// outside 0 to 64 throws std::invalid_argument; 0 sets nothing.
struct parent_death_signal {
    /// The signal number (`SIGKILL`, ...).
    parent_death_signal(int sig) : value(sig) {} // NOLINT
    /// The signal number.
    int value;
};

/// Descriptors of the caller that the child keeps open at the same numbers (not close-on-exec,
/// and spared by close_fds).
/// The caller's descriptors are not changed. A closed one fails the launch with
/// CalledProcessError `fcntl failed : Bad file descriptor`; a negative one throws
/// std::invalid_argument; 0, 1 and 2 are ignored.
struct pass_fds {
    /// The descriptor numbers: `pass_fds{3, 7}`, or a vector of them.
    ///@{
    pass_fds(std::vector<int> fds) : value(std::move(fds)) {} // NOLINT
    template <typename... Fds, typename = std::enable_if_t<
                                   std::conjunction<std::is_convertible<Fds, int>...>::value>>
    pass_fds(Fds... fds) : value{static_cast<int>(fds)...} {} // NOLINT
    ///@}
    /// The descriptor numbers.
    std::vector<int> value;
};

/// Data written to the child's standard input by the calls that run it to its end (run, call,
/// check_call, check_output); implies input{PIPE}.
struct input_text {
    /// The text to write.
    ///@{
    input_text(std::string text) : value(std::move(text)) {} // NOLINT
    input_text(const char* text) : value(text) {}            // NOLINT
    ///@}
    /// The text to write.
    std::string value;
};

/// run raises CalledProcessError (`Command failed`) on a non-zero return code.
struct check {
    /// Checks the return code unless v is false.
    check(bool v = true) : value(v) {} // NOLINT
    /// Whether run checks the return code.
    bool value;
};

/// A deadline for the calls that run a child to its end (check_output, call, check_call, run).
/// When it passes, the child is killed (its group with session_leader) and collected, and
/// TimeoutExpired is raised with the output captured so far. The handle's own calls take their
/// deadline as an argument instead.
struct timeout {
    /// A limit of any duration type; negative is zero, and a huge one saturates.
    template <typename Rep, typename Period>
    timeout(std::chrono::duration<Rep, Period> d); // NOLINT
    /// The limit.
    std::chrono::nanoseconds value;
};

namespace detail {
inline void close_fd(int& fd) noexcept {
    if (fd != -1) {
        (void)::close(fd);
        fd = -1;
    }
}

// Opens a redirection file close-on-exec; the child receives it through dup2.
inline int open_redirect(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC, 0640);
    if (fd == -1) {
        const int err = errno;
        throw OSError("File not found: ", err, path);
    }
    return fd;
}

// A copy of a descriptor the caller owns, close-on-exec and above 2: the child receives the copy,
// and the caller's descriptor is never closed or changed. Throws OSError "dup failed".
inline int copy_callers_fd(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy == -1)
        throw OSError("dup failed", errno);
    return copy;
}

// Base of the redirection options: owns its descriptors until the option is applied, so an
// option that never reaches a handle (another argument threw first) closes what it opened.
struct redirection {
    redirection() = default;
    redirection(const redirection&) = delete;
    redirection& operator=(const redirection&) = delete;
    redirection(redirection&& other) noexcept : read_fd(other.read_fd), write_fd(other.write_fd) {
        other.read_fd = other.write_fd = -1;
    }
    redirection& operator=(redirection&& other) noexcept {
        if (this != &other) {
            close_fd(read_fd);
            close_fd(write_fd);
            read_fd = other.read_fd;
            write_fd = other.write_fd;
            other.read_fd = other.write_fd = -1;
        }
        return *this;
    }
    ~redirection() {
        close_fd(read_fd);
        close_fd(write_fd);
    }
    void make_pipe() {
        std::pair<int, int> p = util::pipe_cloexec();
        read_fd = p.first;
        write_fd = p.second;
    }
    int read_fd = -1;
    int write_fd = -1;
};
} // namespace detail

/// Standard input: input{PIPE} (the parent writes, see communicate), input{DEVNULL},
/// input{"path"}, or input{fd}, a copy of a descriptor the caller keeps.
/// The option owns what it opened until a handle takes it. Another IOTYPE throws
/// std::invalid_argument.
struct input : detail::redirection {
    /// PIPE: a pipe whose write end the parent holds; DEVNULL: the null device. Throws
    /// std::invalid_argument `corvane: input accepts PIPE, not STDOUT or STDERR` for STDOUT or
    /// STDERR, OSError `File not found: ` when the null device cannot be opened.
    input(IOTYPE typ) { // NOLINT
        if (typ == DEVNULL) {
            read_fd = detail::open_redirect("/dev/null", O_RDONLY);
            return;
        }
        if (typ != PIPE)
            throw std::invalid_argument("corvane: input accepts PIPE, not STDOUT or STDERR");
        make_pipe();
    }
    /// input{fd}: a close-on-exec copy, above 2, of the caller's descriptor fd, which is never
    /// closed or changed (OSError `dup failed : Bad file descriptor` for a bad fd).
    /// input{"path"}: the file opened for reading (OSError `File not found: `, with filename()).
    ///@{
    input(int fd) { read_fd = detail::copy_callers_fd(fd); }                     // NOLINT
    input(const char* path) { read_fd = detail::open_redirect(path, O_RDONLY); } // NOLINT
    input(const std::string& path) : input(path.c_str()) {}                      // NOLINT
    ///@}
};

/// Standard output: output{PIPE} (captured by communicate), output{DEVNULL}, output{"path"},
/// appended to the file, created with mode 0640, or output{fd}, a copy of a descriptor the caller
/// keeps.
/// Throws OSError `File not found: ` when the file cannot be opened, `dup failed` for a bad
/// descriptor, std::invalid_argument for STDOUT or STDERR. The option owns what it opened until a
/// handle takes it.
struct output : detail::redirection {
    /// PIPE: a pipe whose read end the parent holds; DEVNULL: the null device. Throws
    /// std::invalid_argument `corvane: output accepts PIPE, not STDOUT or STDERR` for STDOUT or
    /// STDERR.
    output(IOTYPE typ) { // NOLINT
        if (typ == DEVNULL) {
            write_fd = detail::open_redirect("/dev/null", O_WRONLY);
            return;
        }
        if (typ != PIPE)
            throw std::invalid_argument("corvane: output accepts PIPE, not STDOUT or STDERR");
        make_pipe();
    }
    /// output{fd}: a close-on-exec copy, above 2, of the caller's descriptor fd, which is never
    /// closed or changed. output{"path"}: the file, appended to (created with mode 0640 less the
    /// umask).
    ///@{
    output(int fd) { write_fd = detail::copy_callers_fd(fd); } // NOLINT
    output(const char* path) {                                 // NOLINT
        write_fd = detail::open_redirect(path, O_RDWR | O_CREAT | O_APPEND);
    }
    output(const std::string& path) : output(path.c_str()) {} // NOLINT
    ///@}
};

/// Standard error: error{PIPE}, error{DEVNULL}, error{"path"}, error{fd} (a copy of a descriptor
/// the caller keeps; an int always names a descriptor), or error{STDOUT} / error{true} to follow
/// standard output, which must then have been redirected by an earlier output option.
/// Following without an earlier output throws the C string `Set output before redirecting error
/// to output` (from the handle's constructor); STDERR throws std::invalid_argument `corvane:
/// error accepts PIPE or STDOUT, not STDERR`. Files and descriptors as for output.
struct error : detail::redirection {
    /// error{true}: follow standard output, as error{STDOUT}; error{false}: redirect nothing.
    /// error{PIPE}, error{DEVNULL}, error{STDOUT}: as the IOTYPE says.
    ///@{
    error(bool follow) : follow_output(follow) {} // NOLINT
    error(IOTYPE typ) {                           // NOLINT
        if (typ == STDOUT) {
            follow_output = true;
            return;
        }
        if (typ == DEVNULL) {
            write_fd = detail::open_redirect("/dev/null", O_WRONLY);
            return;
        }
        if (typ != PIPE)
            throw std::invalid_argument("corvane: error accepts PIPE or STDOUT, not STDERR");
        make_pipe();
    }
    ///@}
    /// error{fd} (`error{2}` is the caller's descriptor 2) and error{"path"}: as for output.
    ///@{
    error(int fd) { write_fd = detail::copy_callers_fd(fd); } // NOLINT
    error(const char* path) {                                 // NOLINT
        write_fd = detail::open_redirect(path, O_RDWR | O_CREAT | O_APPEND);
    }
    error(const std::string& path) : error(path.c_str()) {} // NOLINT
    ///@}
    /// Takes over other's descriptors and its following of standard output.
    error(error&& other) noexcept
        : detail::redirection(std::move(other)), follow_output(other.follow_output) {}

    /// Whether standard error follows standard output.
    bool follow_output = false;
};

class Popen;
class Pipeline;

// ==========================================================================
// Capture blocks, deadlines and the exchange's state (corvane::detail)
// ==========================================================================

/// Receives a child's output as it arrives: each chunk in the order it was read, then one empty
/// view at the end of the stream.
/// A view is valid only during the call. See Popen::stream and lines.
using Sink = std::function<void(std::string_view)>;

namespace detail {

// Huge pages for the capture's large areas: one fault per 2 MiB instead of one per 4 KiB is most
// of what separates a capture from the pipe's own speed. Only advice: where transparent huge
// pages are off it changes nothing.
constexpr size_t capture_huge_page = size_t{2} << 20;

// From this size every allocator we know serves a vector with a mapping of its own (32 MiB is
// glibc's highest heap threshold), so its pages are fresh.
constexpr size_t capture_own_mapping = size_t{32} << 20;

// Faults the whole pages of an area in with one call (Linux 5.14), far cheaper than a fault per
// page where huge pages are off. Used only on memory that is about to be written (but for the
// unfilled rest of a last block); an older kernel refuses and the pages come one fault at a time.
inline void prefault(char* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t misalign = reinterpret_cast<uintptr_t>(data) % page;
    const size_t lead = misalign == 0 ? 0 : page - misalign;
    if (size > lead + page)
        (void)::madvise(data + lead, (size - lead) / page * page, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

// The same for an area of a vector, which below capture_own_mapping may reuse pages of the heap
// that are in memory already: there a populate call finds nothing to do and only costs. Its last
// page tells.
inline void prefault_vector(char* data, size_t size, size_t capacity) {
    if (size == 0)
        return;
    if (capacity < capture_own_mapping) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        char* end = data + size - 1;
        char* last = end - reinterpret_cast<uintptr_t>(end) % page; // the start of its page
        unsigned char in_memory = 0;
        if (::mincore(last, page, &in_memory) == 0 && (in_memory & 1) != 0)
            return;
    }
    prefault(data, size);
}

// A block of `size` bytes from the system, null when there is no memory. A multiple of 2 MiB is
// aligned to and advised for huge pages. The block is faulted in whole: at most the rest of the
// last block (under 4 MiB) is touched without being filled.
inline char* map_capture_block(size_t size) {
#ifdef MADV_HUGEPAGE
    if (size % capture_huge_page == 0) {
        const size_t span = size + capture_huge_page;
        void* mem =
            ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return nullptr;
        char* start = static_cast<char*>(mem);
        const size_t misalign = reinterpret_cast<uintptr_t>(start) % capture_huge_page;
        const size_t lead = misalign == 0 ? 0 : capture_huge_page - misalign;
        if (lead > 0)
            (void)::munmap(start, lead);
        (void)::munmap(start + lead + size, span - lead - size);
        (void)::madvise(start + lead, size, MADV_HUGEPAGE);
        prefault(start + lead, size);
        return start + lead;
    }
#endif
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    prefault(static_cast<char*>(mem), size);
    return static_cast<char*>(mem);
}

// The assembled result gets the same advice, but only when it has a mapping of its own, so that
// no advice outlives the buffer in a heap the caller shares.
inline void advise_huge(char* data, size_t size) {
#ifdef MADV_HUGEPAGE
    if (size < capture_own_mapping)
        return;
    const size_t misalign = reinterpret_cast<uintptr_t>(data) % capture_huge_page;
    const size_t lead = misalign == 0 ? 0 : capture_huge_page - misalign;
    const size_t span = (size - lead) / capture_huge_page * capture_huge_page;
    (void)::madvise(data + lead, span, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// A stream still going after its first block gets a pipe of 1 MiB, so that the writer fills
// more per wake-up. Only ever grown; a refusal (the user's pipe quota, an older kernel) leaves
// the pipe as it was.
inline void widen_pipe(int fd) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
    const int wide = 1 << 20;
    int now = ::fcntl(fd, F_GETPIPE_SZ);
    if (now != -1 && now < wide)
        (void)::fcntl(fd, F_SETPIPE_SZ, wide);
#else
    (void)fd;
#endif
}

// Gathers one stream's bytes as they arrive. They go straight into the result's own vector as
// far as its capacity goes: `initial` bytes, or, when the caller expects about `expected` bytes,
// the size the result would have for them, reserved once the stream outgrows `initial`; a
// stream of about that size is then read once and never copied. The rest of a longer stream is
// gathered in blocks mapped from the system and assembled once at the end, so the output is
// neither copied at each growth nor zero-filled before it is overwritten; a stream that ends far
// shorter than expected is moved to a vector of its own size, so that the reservation is given
// back. The result's vector ends with the size that growth by 1.5 from `initial` reaches (the
// first size above the data), so at least one zero byte follows the data.
class Capture {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    Capture(Capture&& other) noexcept { take(other); }
    Capture& operator=(Capture&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~Capture() { release(); }

    void start(size_t initial_size, size_t expected_size = 0) {
        release();
        b = Buffer();
        initial = initial_size < 2 ? 2 : initial_size;
        expected = expected_size;
        b.add_cap(initial);
        head = total = 0;
        next_size = size_t{64} * 1024;
    }

    // One read of what fd holds now (blocking until something comes when there is nothing):
    // the count, 0 at end of file, -1 on failure with errno. Throws std::bad_alloc when no block
    // can be mapped.
    ssize_t read_once(int fd) {
        for (;;) {
            char* at;
            size_t room;
            if (blocks.empty() && (head < b.buf.size() || grow_head())) {
                at = b.buf.data() + head;
                room = b.buf.size() - head;
            } else {
                if (blocks.empty() || blocks.back().used == blocks.back().size)
                    add_block(fd);
                Block& blk = blocks.back();
                at = blk.data + blk.used;
                room = blk.size - blk.used;
            }
            ssize_t r = ::read(fd, at, room);
            if (r < 0 && errno == EINTR)
                continue;
            if (r > 0) {
                if (blocks.empty())
                    head += static_cast<size_t>(r);
                else
                    blocks.back().used += static_cast<size_t>(r);
                total += static_cast<size_t>(r);
            }
            return r;
        }
    }

    size_t size() const noexcept { return total; }

    // A copy of everything gathered so far.
    std::string text() const {
        std::string s;
        s.reserve(total);
        s.append(b.buf.data(), head);
        for (const Block& blk : blocks)
            s.append(blk.data, blk.used);
        return s;
    }

    // The result; the capture is empty afterwards.
    Buffer finish() {
        const size_t final_size = grown_size(initial, total);
        const size_t capacity = b.buf.capacity();
        if (blocks.empty() && final_size <= capacity && final_size >= capacity / 2) {
            // The vector holds the result; what it holds past the data is zero already.
            if (final_size > b.buf.size())
                prefault_vector(b.buf.data() + b.buf.size(), final_size - b.buf.size(), capacity);
            b.buf.resize(final_size);
            b.length = total;
            return std::move(b);
        }
        // A vector of the result's size: the stream went on past what the first one holds, or
        // ended far shorter than expected (its reservation is given back).
        std::vector<char> out;
        out.reserve(final_size);
        advise_huge(out.data(), final_size);
        append_releasing(out, b.buf.data(), head, capacity >= capture_own_mapping);
        b = Buffer();
        // Each part of the result is faulted in just before its block is copied and unmapped,
        // so that the memory held twice stays near one block.
        for (Block& blk : blocks) {
            prefault_vector(out.data() + out.size(), blk.used, final_size);
            out.insert(out.end(), blk.data, blk.data + blk.used);
            (void)::munmap(blk.data, blk.size);
            blk.data = nullptr;
        }
        blocks.clear();
        prefault_vector(out.data() + out.size(), final_size - out.size(), final_size);
        out.resize(final_size);
        Buffer res;
        res.buf.swap(out);
        res.length = total;
        return res;
    }

private:
    struct Block {
        char* data;
        size_t size;
        size_t used;
    };

    // The size that growth by 1.5 from `initial` reaches first above `length`.
    static size_t grown_size(size_t initial, size_t length) {
        size_t size = initial;
        while (size <= length)
            size = static_cast<size_t>(static_cast<double>(size) * 1.5);
        return size;
    }

    // Makes room in the result's vector for the next read, within what it holds reserved: false
    // when there is none. The vector is zero-filled a piece at a time, just ahead of the reads,
    // so that each piece is still in the cache when the read fills it.
    bool grow_head() {
        if (expected > b.buf.size()) {
            const size_t want = grown_size(initial, expected);
            expected = 0;
            try {
                b.buf.reserve(want);
                advise_huge(b.buf.data(), want);
            } catch (const std::bad_alloc&) {
                // blocks take the stream instead
            }
        }
        const size_t size = b.buf.size();
        const size_t cap = b.buf.capacity();
        if (size >= cap)
            return false;
        const size_t piece = size_t{256} << 10;
        const size_t grown = cap - size > piece ? size + piece : cap;
        prefault_vector(b.buf.data() + size, grown - size, cap);
        b.buf.resize(grown);
        return true;
    }
    // Appends n bytes at `from` to `to`, whose capacity holds them, a piece at a time. With
    // `release` the whole pages of `from` are given back to the system as they are copied (the
    // caller drops it afterwards), so that the bytes are held twice by at most one piece.
    static void append_releasing(std::vector<char>& to, char* from, size_t n, bool release) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t piece = size_t{4} << 20;
        const size_t lead = (page - reinterpret_cast<uintptr_t>(from) % page) % page;
        char* released = from + lead; // the first whole page not yet given back
        for (size_t off = 0; off < n; off += piece) {
            const size_t len = std::min(piece, n - off);
            prefault_vector(to.data() + to.size(), len, to.capacity());
            to.insert(to.end(), from + off, from + off + len);
            char* end = from + off + len;
            char* copied = end - reinterpret_cast<uintptr_t>(end) % page;
            if (release && copied > released) {
                (void)::madvise(released, static_cast<size_t>(copied - released), MADV_DONTNEED);
                released = copied;
            }
        }
    }
    void add_block(int fd) {
        if (blocks.size() == 1)
            widen_pipe(fd);
        blocks.reserve(blocks.size() + 1); // may throw before the mapping has an owner
        char* mem = map_capture_block(next_size);
        if (mem == nullptr)
            throw std::bad_alloc();
        blocks.push_back(Block{mem, next_size, 0});
        const size_t max_block = size_t{4} << 20; // bounds the memory held twice at assembly
        if (next_size < max_block)
            next_size *= 2;
    }
    void release() noexcept {
        for (Block& blk : blocks)
            if (blk.data != nullptr)
                (void)::munmap(blk.data, blk.size);
        blocks.clear();
    }
    void take(Capture& other) noexcept {
        b = std::move(other.b);
        blocks = std::move(other.blocks);
        other.blocks.clear();
        initial = other.initial;
        expected = other.expected;
        head = other.head;
        total = other.total;
        next_size = other.next_size;
    }

    Buffer b;
    std::vector<Block> blocks;
    size_t initial = 2;
    size_t expected = 0; // a size hint not yet acted on
    size_t head = 0;     // bytes in b.buf
    size_t total = 0;
    size_t next_size = size_t{64} * 1024;
};

// A point in time after which a wait gives up; unbounded when default-constructed.
class Deadline {
public:
    Deadline() = default;
    static Deadline after(std::chrono::nanoseconds timeout) {
        Deadline d;
        d.bounded = true;
        d.at = std::chrono::steady_clock::now() + timeout;
        return d;
    }
    bool passed() const { return bounded && std::chrono::steady_clock::now() >= at; }
    // What is left, in whole milliseconds rounded up, for poll; -1 when unbounded.
    int poll_ms() const {
        if (!bounded)
            return -1;
        auto left = at - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return 0;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        return ms > 86400000 ? 86400000 : static_cast<int>(ms);
    }
    std::chrono::nanoseconds left() const {
        if (!bounded)
            return std::chrono::nanoseconds::max();
        auto d = at - std::chrono::steady_clock::now();
        return d < std::chrono::steady_clock::duration::zero()
                   ? std::chrono::nanoseconds::zero()
                   : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    }

private:
    bool bounded = false;
    std::chrono::steady_clock::time_point at{};
};

// A timeout of any duration type as nanoseconds, saturated instead of overflowing; negative is
// zero.
template <typename Rep, typename Period>
std::chrono::nanoseconds to_nanoseconds(std::chrono::duration<Rep, Period> d) {
    const long double ns = std::chrono::duration<long double, std::nano>(d).count();
    if (!(ns > 0))
        return std::chrono::nanoseconds::zero();
    if (ns >= 9.0e18L)
        return std::chrono::nanoseconds(9000000000000000000LL);
    return std::chrono::nanoseconds(static_cast<long long>(ns));
}

// What one exchange with a child has done so far. An exchange interrupted by its deadline keeps
// it here, so that the next call goes on where it stopped.
struct Exchange {
    bool started = false;
    bool input_open = false;
    bool out_open = false;
    bool err_open = false;
    const char* in_data = nullptr;
    size_t in_len = 0;
    size_t in_done = 0;
    std::string input_copy; // the unwritten input of an interrupted exchange
    Capture out;
    Capture err;
    int out_errno = 0; // a failure of the first read
    int err_errno = 0;
    bool single = false;        // one stream only: its handle is released at the end
    std::exception_ptr failure; // a capture that could not keep its bytes (no memory)
    std::vector<char> chunk;    // read buffer of a streamed exchange
};

} // namespace detail

// ==========================================================================
// Internals: stream set, communication, option deducer (corvane::detail)
// ==========================================================================

namespace detail {

class Streams;
class NonBlockingInput;

// The exchange with a running child over its stream set.
class Communication {
public:
    explicit Communication(Streams* stream) : owner(stream) {}

    // Writes to the input without closing it; the count written, -1 when there is no input.
    ssize_t send(const char* msg, size_t length);
    ssize_t send(const std::vector<char>& msg) { return send(msg.data(), msg.size()); }

    // Feeds msg (may be null), closes the input, collects standard output and error to end of
    // file. Output first.
    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length);
    std::pair<Buffer, Buffer> communicate(const std::vector<char>& msg) {
        return communicate(msg.data(), msg.size());
    }
    // Two or three streams: the same on one poll loop in the calling thread.
    std::pair<Buffer, Buffer> communicate_threaded(const char* msg, size_t length);

    // The exchange until the deadline: true with the result when every stream has ended, false
    // when the deadline passed first (the exchange then goes on at the next call).
    bool communicate_until(const char* msg, size_t length, const Deadline& deadline,
                           std::pair<Buffer, Buffer>& result);

    // The same with each chunk handed to a sink as it arrives instead of being kept.
    bool stream_until(std::string_view input, const Sink& on_output, const Sink& on_error,
                      const Deadline& deadline);

    // Whether an exchange interrupted by its deadline waits to go on.
    bool interrupted() const noexcept { return ex.started; }
    // What an interrupted exchange has gathered so far.
    std::string output_so_far() const { return ex.out.text(); }
    std::string error_so_far() const { return ex.err.text(); }

    Streams* owner;
    size_t output_capacity = 8192;
    size_t error_capacity = 8192;

private:
    friend class Streams;
    void begin_exchange(const char* msg, size_t length, bool capture_all);
    bool run_exchange(const Deadline& deadline, const Sink* sinks);
    bool write_some(NonBlockingInput& nb);
    bool read_some(int which, const Sink* sink);
    void close_input();
    void suspend_exchange();
    std::pair<Buffer, Buffer> finish_exchange(bool single);

    Exchange ex;
};

using FileHandle = std::shared_ptr<FILE>;

// The parent's record of a child's three streams: six descriptors and the stdio handles on the
// parent's ends. Every descriptor has exactly one owner at every moment:
// - a child end is owned by its field until close_child_fds closes it (a number that standard
//   output and standard error share counts once);
// - a parent end is owned by its field until its stdio handle exists, then by the handle. The
//   field keeps the number (a forked child closes it), and raw_owned tells which ends are still
//   the fields' own.
// Every close goes through close_fd, which closes and forgets in one step.
class Streams {
public:
    Streams() : comm(this) {}
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
    Streams(Streams&& other) noexcept;
    Streams& operator=(Streams&&) = delete;
    ~Streams() {
        close_child_fds();
        close_unwrapped();
        err_file.reset();
        out_file.reset();
        in_file.reset();
    }

    // Wraps the parent's ends in stdio handles with the configured buffering. Throws
    // std::bad_alloc; every end has its owner also then.
    void setup_comm_channels();

    FILE* input() const { return in_file.get(); }
    FILE* output() const { return out_file.get(); }
    FILE* error() const { return err_file.get(); }
    void input(FILE* fp) { set_handle(in_file, fp, true); }
    void output(FILE* fp) { set_handle(out_file, fp, false); }
    void error(FILE* fp) { set_handle(err_file, fp, false); }

    // In a forked child: the parent's ends are not the child's to keep.
    void close_parent_fds() {
        close_fd(stdin_wr);
        close_fd(stdout_rd);
        close_fd(stderr_rd);
    }

    // The parent's copies of the child's ends, once the child has its own.
    void close_child_fds() {
        if (stderr_wr == stdout_wr)
            stderr_wr = -1; // one number, closed once below
        close_fd(stdin_rd);
        close_fd(stdout_wr);
        close_fd(stderr_wr);
    }

    // After a failed launch: the parent's pipe ends go, each exactly once.
    void cleanup_fds() {
        close_unwrapped();
        in_file.reset();
        out_file.reset();
        err_file.reset();
    }

    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length) {
        return comm.communicate(msg, length);
    }

    FileHandle in_file;
    FileHandle out_file;
    FileHandle err_file;
    int buffer_size = 0;
    int stdin_wr = -1;
    int stdin_rd = -1;
    int stdout_wr = -1;
    int stdout_rd = -1;
    int stderr_wr = -1;
    int stderr_rd = -1;
    Communication comm;

private:
    friend class ArgumentDeducer;
    static constexpr unsigned in_end = 1, out_end = 2, err_end = 4;
    void set_handle(FileHandle& handle, FILE* fp, bool writer);
    void wrap(int& fd, unsigned end, FileHandle& handle, const char* mode, bool writer);
    // Closes the parent's ends that no handle owns (an option threw, the handle was never set
    // up, or wrapping stopped part-way).
    void close_unwrapped() {
        if (raw_owned & in_end)
            close_fd(stdin_wr);
        if (raw_owned & out_end)
            close_fd(stdout_rd);
        if (raw_owned & err_end)
            close_fd(stderr_rd);
        raw_owned = 0;
    }
    unsigned raw_owned = in_end | out_end | err_end;
};

// Applies one launch option to the handle under construction.
class ArgumentDeducer {
public:
    explicit ArgumentDeducer(Popen* popen) : target(popen) {}
    void set_option(executable&& exe);
    void set_option(cwd&& dir);
    void set_option(bufsize&& bsiz);
    void set_option(environment&& env);
    void set_option(defer_spawn&& defer);
    void set_option(shell&& sh);
    void set_option(session_leader&& sleader);
    void set_option(close_fds&& cfds);
    void set_option(input&& inp);
    void set_option(output&& out);
    void set_option(error&& err);
    void set_option(preexec_func&& prefunc);
    void set_option(kill_on_destroy&& kod);
    void set_option(timeout&& limit);
    void set_option(env_clear&& clear);
    void set_option(env_remove&& names);
    void set_option(creation_mask&& mask);
    void set_option(process_group&& pg);
    void set_option(user_id&& uid);
    void set_option(group_id&& gid);
    void set_option(extra_groups&& gids);
    void set_option(resource_limit&& limit);
    void set_option(parent_death_signal&& sig);
    void set_option(pass_fds&& fds);
    void set_option(input_text&& text);
    void set_option(check&& chk);

private:
    Popen* target;
};

struct LaunchPlan;
struct ChildReport;
class Child;
std::pair<Buffer, Buffer> run_to_end(Popen& p);
struct RunOutcome;
RunOutcome finish_run(Popen& p);
Popen* wait_any_until(const std::vector<Popen*>& handles, const Deadline& deadline,
                      std::chrono::nanoseconds limit);

} // namespace detail

// ==========================================================================
// The process handle
// ==========================================================================

/// One child process.
/// Constructing it launches the child unless defer_spawn is given. The constructors throw
/// CalledProcessError (the child's report), OSError, std::invalid_argument for misuse, and the C
/// string `Set output before redirecting error to output`; whatever they throw, every descriptor
/// they opened is closed. Destroying a handle never waits for, signals or collects its child
/// (unless kill_on_destroy is given). Movable, not copyable.
///
/// kill, terminate, poll, try_wait, pid, retcode, status_lost, term_signal and pidfd may be
/// called from other threads while one thread waits in wait, communicate or stream; any other
/// use of one handle is one thread at a time.
class Popen {
public:
    /// Launches the command string, split at every blank and tab (no shell unless shell{true}),
    /// with the options applied left to right.
    /// A command string holding a NUL byte throws std::invalid_argument `corvane: the command
    /// string contains a NUL byte`.
    template <typename... Args>
    Popen(const std::string& cmd_args, Args&&... args) : command_text(cmd_args), from_string(true) {
        if (cmd_args.find('\0') != std::string::npos)
            throw std::invalid_argument("corvane: the command string contains a NUL byte");
        arg_list = util::split(cmd_args, " \t");
        init_args(std::forward<Args>(args)...);
        finish_construction();
    }

    /// Launches the arguments as given: the first names the program (unless executable is given)
    /// and is its argv[0].
    template <typename... Args>
    Popen(std::initializer_list<const char*> cmd_args, Args&&... args) {
        arg_list.reserve(cmd_args.size());
        for (const char* arg : cmd_args)
            arg_list.emplace_back(arg);
        init_args(std::forward<Args>(args)...);
        finish_construction();
    }

    /// Launches the arguments given as strings.
    /// One holding a NUL byte throws std::invalid_argument `corvane: argument N contains a NUL
    /// byte` (N from 0); an empty list without executable, `corvane: empty argument list and no
    /// executable`.
    template <typename... Args>
    Popen(std::vector<std::string> cmd_args, Args&&... args) : arg_list(std::move(cmd_args)) {
        for (size_t i = 0; i < arg_list.size(); ++i)
            if (arg_list[i].find('\0') != std::string::npos)
                throw std::invalid_argument("corvane: argument " + std::to_string(i) +
                                            " contains a NUL byte");
        init_args(std::forward<Args>(args)...);
        finish_construction();
    }

    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;
    /// Takes over other's child, streams and settings; other is left without a child.
    Popen(Popen&& other) noexcept;
    Popen& operator=(Popen&&) = delete;
    /// Closes the parent's pipe ends; the child is left alone, or, with kill_on_destroy and
    /// still running, killed with SIGKILL (its group with session_leader) and collected.
    ~Popen();

    /// Launches a deferred handle.
    /// Throws what a constructor's launch throws; a second call throws std::logic_error
    /// `corvane: start_process: the child was already started`.
    void start_process();

    /// Waits for the child's end: its exit status, or the signal that ended it, or 255.
    /// 0 when nothing was started or the child was already collected (its pid is then never asked
    /// about again: it may belong to another child), and when its status was lost (see
    /// status_lost). Throws OSError `waitpid failed`.
    int wait();

    /// Asks once without blocking: the return code, or 0 while the child runs.
    /// A 0 does not tell a running child from a successful one: try_wait does. Throws OSError
    /// `waitpid failed`.
    int poll();

    /// Sends sig to the child, or to its process group with session_leader.
    /// Sends nothing when no child was started or it has already been collected (its pid may
    /// belong to another); reports nothing. Without session_leader the signal goes through the
    /// process descriptor where there is one.
    void kill(int sig);

    /// The child's process id; -1 before the launch.
    int pid() const noexcept { return child_pid; }

    /// The return code last recorded by wait or poll, -1 when none.
    int retcode() const noexcept { return exit_code; }

    /// Waits at most `limit` for the child's end: its return code, as wait gives it.
    /// Throws TimeoutExpired when the child still runs (it goes on running; the handle stays
    /// usable), or OSError.
    template <typename Rep, typename Period>
    int wait(std::chrono::duration<Rep, Period> limit) {
        return wait_until(detail::Deadline::after(detail::to_nanoseconds(limit)),
                          detail::to_nanoseconds(limit));
    }

    /// Asks once without blocking: empty while the child runs, its return code once it has ended
    /// (collecting it).
    /// Empty also before a launch; 0 for a lost status. Throws OSError `waitpid failed`.
    std::optional<int> try_wait();

    /// The number of the signal that ended the collected child, 0 when it exited (or has not been
    /// collected): tells a death by signal N from an exit with status N.
    int term_signal() const noexcept { return end_signal; }

    /// Sends SIGTERM, as kill(SIGTERM) does.
    void terminate() { kill(SIGTERM); }

    /// Sends SIGTERM (to the group with session_leader), waits up to `grace`, then sends SIGKILL;
    /// collects the child and returns its return code (the recorded one if it was collected
    /// before).
    /// 0 before a launch. Throws OSError.
    template <typename Rep, typename Period>
    int stop(std::chrono::duration<Rep, Period> grace) {
        return stop_within(detail::to_nanoseconds(grace));
    }

    /// The child's process descriptor (Linux), for the caller's own event loop; -1 where there
    /// is none.
    /// Owned by the handle (close-on-exec) and closed once the child has been collected: do not
    /// close it, and copy it to keep it.
    int pidfd() const noexcept { return child_pidfd; }

    /// Whether the child was collected by someone else (a caller that set SIGCHLD to SIG_IGN, or
    /// a waitpid(-1) elsewhere), so that its return code is unknown; wait then returned 0.
    bool status_lost() const noexcept { return lost_status; }

    /// The parent's stdio handles on the child's pipes; null when not connected.
    /// Owned by the handle: do not fclose them. Unbuffered unless bufsize says otherwise.
    ///@{
    FILE* input() const noexcept { return stream_set.input(); }
    FILE* output() const noexcept { return stream_set.output(); }
    FILE* error() const noexcept { return stream_set.error(); }
    ///@}

    /// Feeds msg to standard input (may be null), closes it, collects standard output and
    /// standard error, then waits for the child: `{output, error}`.
    /// A stream that is not a pipe gives an empty Buffer; a child that stopped reading ends the
    /// input quietly. Throws std::logic_error for a deferred handle never started, OSError
    /// (`fwrite error`, `read to obuf failed`, `read to ebuf failed`, `poll failed`,
    /// `waitpid failed`), std::bad_alloc, and std::invalid_argument when input is given to an
    /// exchange a deadline interrupted.
    ///@{
    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length);
    std::pair<Buffer, Buffer> communicate(const std::vector<char>& msg) {
        return communicate(msg.data(), msg.size());
    }
    std::pair<Buffer, Buffer> communicate() { return communicate(nullptr, 0); }
    std::pair<Buffer, Buffer> communicate(std::string_view msg) {
        return communicate(msg.data(), msg.size());
    }
    ///@}

    /// communicate within `limit`.
    /// On TimeoutExpired (carrying the output so far) the child goes on running; a later
    /// communicate(nullptr, 0), with or without a limit, goes on where this one stopped: the rest
    /// of the input is still written, and its result holds every byte from the start. Input given
    /// again to an interrupted exchange throws std::invalid_argument `corvane: communicate: an
    /// interrupted exchange goes on with the input it was given; pass no input`.
    template <typename Rep, typename Period>
    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length,
                                          std::chrono::duration<Rep, Period> limit) {
        return communicate_within(msg, length, detail::to_nanoseconds(limit));
    }

    /// Writes `input` (then closes the child's input) while it hands standard output and standard
    /// error to the sinks, each chunk as it arrives, in the order read, in this thread.
    /// Each sink gets one empty view at its stream's end (a null sink drops its stream; a stream
    /// that is not a pipe calls nothing). Returns the return code once both streams have ended
    /// and the child has been collected. A sink that throws ends the exchange: the exception
    /// passes on and the child is left running and collectable. Throws std::logic_error for a
    /// deferred handle never started or while an interrupted communicate waits to go on,
    /// OSError.
    int stream(const Sink& on_output, const Sink& on_error = Sink(),
               std::string_view input = std::string_view()) {
        return stream_within(on_output, on_error, input, nullptr);
    }
    /// stream within `limit`; throws TimeoutExpired (the child goes on running, the input not yet
    /// written is dropped).
    template <typename Rep, typename Period>
    int stream(const Sink& on_output, const Sink& on_error, std::string_view input,
               std::chrono::duration<Rep, Period> limit) {
        const std::chrono::nanoseconds ns = detail::to_nanoseconds(limit);
        return stream_within(on_output, on_error, input, &ns);
    }

    /// Writes to the child's standard input without closing it; the count written, -1 when the
    /// input is not a pipe.
    /// A child that stopped reading ends it early, without SIGPIPE. It never reads the child's
    /// output, so a child that writes while it reads can block it (use communicate).
    ///@{
    ssize_t send(const char* msg, size_t length) { return stream_set.comm.send(msg, length); }
    ssize_t send(const std::vector<char>& msg) { return stream_set.comm.send(msg); }
    ssize_t send(std::string_view msg) { return stream_set.comm.send(msg.data(), msg.size()); }
    ///@}

private:
    friend class detail::ArgumentDeducer;
    friend class detail::Child;
    friend struct detail::LaunchPlan;

    template <typename F, typename... Args>
    void init_args(F&& first, Args&&... rest) {
        static_assert(!std::is_lvalue_reference<F>::value,
                      "corvane: pass launch options as temporaries or with std::move");
        detail::ArgumentDeducer argd(this);
        argd.set_option(std::forward<F>(first));
        init_args(std::forward<Args>(rest)...);
    }
    void init_args() { populate_c_argv(); }

    void finish_construction() {
        if (arg_list.empty() && exe_path.empty())
            throw std::invalid_argument("corvane: empty argument list and no executable");
        if (new_session && set_pgid) // setsid makes the child a group leader setpgid cannot move
            throw std::invalid_argument("corvane: process_group and session_leader exclude each "
                                        "other");
        stream_set.setup_comm_channels();
        if (!defer_start)
            execute_process();
    }

    void populate_c_argv() {
        c_argv.clear();
        c_argv.reserve(arg_list.size() + 1);
        for (std::string& arg : arg_list)
            c_argv.push_back(&arg[0]);
        c_argv.push_back(nullptr);
    }

    friend std::pair<Buffer, Buffer> detail::run_to_end(Popen& p);
    friend detail::RunOutcome detail::finish_run(Popen& p);
    friend class Pipeline;
    friend Popen* detail::wait_any_until(const std::vector<Popen*>& handles,
                                         const detail::Deadline& deadline,
                                         std::chrono::nanoseconds limit);

    void execute_process();
    int wait_until(const detail::Deadline& deadline, std::chrono::nanoseconds limit);
    std::pair<Buffer, Buffer> communicate_within(const char* msg, size_t length,
                                                 std::chrono::nanoseconds limit);
    int stream_within(const Sink& on_output, const Sink& on_error, std::string_view input,
                      const std::chrono::nanoseconds* limit);
    int stop_within(std::chrono::nanoseconds grace);
    std::string command_line() const;
    void release_pidfd() noexcept;
    int pidfd_copy();
    void prepare_command();
    void launch();
    void fail_launch(const detail::ChildReport& report);
    void record_status(int status);
    bool reap_if_ended();

    detail::Streams stream_set;
    bool defer_start = false;
    bool close_all_fds = false;
    bool has_preexec = false;
    bool use_shell = false;
    bool new_session = false;
    std::string exe_path;
    std::string work_dir;
    std::map<std::string, std::string> env_overrides;
    preexec_func preexec;
    std::string command_text;
    std::vector<std::string> arg_list;
    std::vector<char*> c_argv;
    bool child_started = false;
    int child_pid = -1;
    std::atomic<int> exit_code{-1};
    bool from_string = false;              // the shell receives command_text whole
    std::atomic<bool> child_reaped{false}; // the pid is no longer ours to signal or ask about
    std::atomic<bool> lost_status{false};  // collected by someone else: the code is unknown
    std::mutex status_mutex;               // held while collecting, and while signalling
    std::atomic<int> child_pidfd{-1};      // the child's process descriptor until collected
    std::atomic<int> end_signal{0};        // the signal that ended the collected child
    bool kill_at_destruction = false;
    bool has_run_timeout = false; // the timeout option for the run-to-end calls
    std::chrono::nanoseconds run_timeout{0};
    std::optional<std::pair<Buffer, Buffer>> finished_exchange; // streams ended, child had not
    // Environment and the launch attributes the child applies.
    bool clear_env = false;
    std::vector<std::string> env_removals;
    bool set_umask = false;
    mode_t child_umask = 0;
    bool set_pgid = false;
    pid_t child_pgid = 0;
    bool set_uid = false;
    uid_t child_uid = 0;
    bool set_gid = false;
    gid_t child_gid = 0;
    bool set_groups = false;
    std::vector<gid_t> child_groups;
    std::vector<resource_limit> child_limits;
    int death_signal = 0;
    std::vector<int> kept_fds;
    // Read by the run-to-end calls.
    std::string run_input;
    bool has_run_input = false;
    bool run_check = false;
};

// ==========================================================================
// Out-of-line bodies: stream set and options
// ==========================================================================

namespace detail {

inline Streams::Streams(Streams&& other) noexcept
    : in_file(std::move(other.in_file)), out_file(std::move(other.out_file)),
      err_file(std::move(other.err_file)), buffer_size(other.buffer_size), stdin_wr(other.stdin_wr),
      stdin_rd(other.stdin_rd), stdout_wr(other.stdout_wr), stdout_rd(other.stdout_rd),
      stderr_wr(other.stderr_wr), stderr_rd(other.stderr_rd), comm(this),
      raw_owned(other.raw_owned) {
    comm.output_capacity = other.comm.output_capacity;
    comm.error_capacity = other.comm.error_capacity;
    comm.ex = std::move(other.comm.ex);
    other.stdin_wr = other.stdin_rd = other.stdout_wr = -1;
    other.stdout_rd = other.stderr_wr = other.stderr_rd = -1;
    other.raw_owned = 0;
}

// Blocks SIGPIPE in the calling thread while the parent writes to a child that may have stopped
// reading, and discards the one this thread's write raised, so that the write fails with EPIPE
// instead of ending the caller's process. No handler is installed; the disposition is untouched.
class SigpipeGuard {
public:
    SigpipeGuard() noexcept {
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        (void)sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        (void)pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (broke && !was_pending) {
            sigset_t pending;
            sigemptyset(&pending);
            (void)sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const struct timespec zero = {0, 0};
                while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    bool broke = false; // set when a write failed with EPIPE

private:
    sigset_t pipe_set;
    sigset_t old_mask;
    bool was_pending = false;
};

// Closes an input handle; buffered bytes are flushed under the SIGPIPE guard.
inline void close_writer(FILE* fp) {
#ifdef CORVANE_HAVE_FPENDING
    const bool pending = __fpending(fp) > 0;
#else
    const bool pending = true;
#endif
    if (pending) {
        SigpipeGuard guard;
        guard.broke = true;
        (void)std::fclose(fp);
        return;
    }
    (void)std::fclose(fp);
}

inline void Streams::set_handle(FileHandle& handle, FILE* fp, bool writer) {
    if (fp == nullptr) {
        handle.reset();
        return;
    }
    // If the control block cannot be allocated, shared_ptr itself closes the stream before the
    // failure passes on.
    if (writer)
        handle.reset(fp, close_writer);
    else
        handle.reset(fp, [](FILE* f) { (void)std::fclose(f); });
}

// Hands one parent end to its stdio handle. Until fdopen succeeds the field owns the end (a
// failing fdopen leaves the stream unconnected and closes it); from then on the stream does, and
// a handle that cannot be allocated closes the stream as the failure passes on.
inline void Streams::wrap(int& fd, unsigned end, FileHandle& handle, const char* mode,
                          bool writer) {
    if ((raw_owned & end) == 0 || fd == -1)
        return;
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr)
        close_fd(fd);
    raw_owned &= ~end;
    set_handle(handle, fp, writer);
}

inline void Streams::setup_comm_channels() {
    wrap(stdin_wr, in_end, in_file, "wb", true);
    wrap(stdout_rd, out_end, out_file, "rb", false);
    wrap(stderr_rd, err_end, err_file, "rb", false);
    raw_owned = 0; // the ends that were -1 have nothing to own
    for (FILE* fp : {input(), output(), error()}) {
        if (fp == nullptr)
            continue;
        if (buffer_size == 0 || buffer_size == 1)
            (void)std::setvbuf(fp, nullptr, _IONBF, 1024);
        else
            (void)std::setvbuf(fp, nullptr, _IOFBF, static_cast<size_t>(buffer_size));
    }
}

} // namespace detail

// ==========================================================================
// Capture and exchange
// ==========================================================================

namespace detail {

// Reads fd to end of file into b (see Capture). Returns the byte count, or -1 when the first
// read failed; a later failure keeps what was read.
inline long long capture(int fd, Buffer& b, size_t initial) {
    Capture c;
    c.start(initial);
    for (;;) {
        ssize_t r = c.read_once(fd);
        if (r > 0)
            continue;
        if (r < 0 && c.size() == 0)
            return -1;
        break;
    }
    b = c.finish();
    return static_cast<long long>(b.length);
}

// Writes msg to the input handle's descriptor, past the stdio buffer: a buffered handle whose
// flush is interrupted drops the bytes it held while reporting them written, so stdio only
// flushes what the caller left in it. An interrupted write goes on with the rest; a child that
// stopped reading ends it quietly (EPIPE). Returns the count written; `err` is 0, or the errno
// of the failure that ended it early.
inline size_t write_past_stdio(FILE* fp, const char* msg, size_t length, SigpipeGuard& guard,
                               int& err) {
    err = 0;
    size_t done = 0;
    if (std::fflush(fp) == EOF && errno != EINTR) {
        err = errno;
    } else {
        std::clearerr(fp);
        const int fd = fileno(fp);
        while (done < length) {
            ssize_t n = ::write(fd, msg + done, length - done);
            if (n >= 0) {
                done += static_cast<size_t>(n);
            } else if (errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    if (err == EPIPE)
        guard.broke = true;
    return done;
}

// The exchange's write failures: anything but a closed pipe is "fwrite error".
inline void check_input_error(int err) {
    if (err != 0 && err != EPIPE && err != EINVAL)
        throw OSError("fwrite error", err);
}

inline void write_input(FILE* fp, const char* msg, size_t length, SigpipeGuard& guard) {
    int err;
    (void)write_past_stdio(fp, msg, length, guard, err);
    check_input_error(err);
}

inline ssize_t Communication::send(const char* msg, size_t length) {
    FILE* fp = owner->input();
    if (fp == nullptr)
        return -1;
    SigpipeGuard guard;
    int err;
    return static_cast<ssize_t>(write_past_stdio(fp, msg, length, guard, err));
}

// Sets O_NONBLOCK on the input's descriptor for the length of an exchange, so that a write never
// waits for room while the child waits for us to read; restored unless the input was closed.
class NonBlockingInput {
public:
    NonBlockingInput() = default;
    NonBlockingInput(const NonBlockingInput&) = delete;
    NonBlockingInput& operator=(const NonBlockingInput&) = delete;
    ~NonBlockingInput() { restore(); }
    void set(int descriptor) {
        if (fd != -1)
            return;
        int flags = ::fcntl(descriptor, F_GETFL);
        if (flags == -1 || (flags & O_NONBLOCK) != 0)
            return;
        if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0) {
            fd = descriptor;
            old_flags = flags;
        }
    }
    void forget() noexcept { fd = -1; } // the descriptor was closed
    void restore() noexcept {
        if (fd != -1)
            (void)::fcntl(fd, F_SETFL, old_flags);
        fd = -1;
    }

private:
    int fd = -1;
    int old_flags = 0;
};

inline void Communication::close_input() {
    owner->in_file.reset(); // a flush of what the caller buffered is guarded by the closer
    ex.input_open = false;
}

// Writes once what the pipe takes now, and leaves the rest to the next wake-up: reading the
// output in between keeps a child that answers as it reads (a filter) from stalling on a full
// output pipe while we fill its input. Returns false when the input is finished: all written,
// or the child stopped reading (EPIPE, quietly).
inline bool Communication::write_some(NonBlockingInput& nb) {
    const int fd = fileno(owner->input());
    if (ex.in_len - ex.in_done > PIPE_BUF)
        nb.set(fd); // a write of at most PIPE_BUF never waits once poll says there is room
    SigpipeGuard guard;
    while (ex.in_done < ex.in_len) {
        ssize_t n = ::write(fd, ex.in_data + ex.in_done, ex.in_len - ex.in_done);
        if (n >= 0) {
            ex.in_done += static_cast<size_t>(n);
            return ex.in_done < ex.in_len;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        if (errno == EPIPE)
            guard.broke = true;
        check_input_error(errno);
        return false;
    }
    return false;
}

// Reads once from one output stream into its capture or its sink; false at its end. A failed
// read ends the stream as end of file does; its errno is kept when nothing had been read.
inline bool Communication::read_some(int which, const Sink* sink) {
    FILE* fp = which == 1 ? owner->output() : owner->error();
    const int fd = fileno(fp);
    ssize_t r;
    if (sink != nullptr) {
        if (ex.chunk.empty())
            ex.chunk.resize(size_t{64} * 1024);
        do {
            r = ::read(fd, ex.chunk.data(), ex.chunk.size());
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            if (*sink) // a null sink drops its stream
                (*sink)(std::string_view(ex.chunk.data(), static_cast<size_t>(r)));
            return true;
        }
        if (*sink)
            (*sink)(std::string_view()); // the end of the stream
        return false;
    }
    Capture& c = which == 1 ? ex.out : ex.err;
    if (ex.failure) {
        // A capture that failed still reads its stream to the end, into nothing: a child
        // blocked writing to it would keep the other streams from their end.
        char sink_buf[16384];
        do {
            r = ::read(fd, sink_buf, sizeof sink_buf);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }
    try {
        r = c.read_once(fd);
    } catch (...) {
        ex.failure = std::current_exception();
        c = Capture();
        return true;
    }
    if (r > 0)
        return true;
    if (r < 0 && c.size() == 0)
        (which == 1 ? ex.out_errno : ex.err_errno) = errno;
    return false;
}

// The exchange: writes the input while it reads standard output and standard error as their
// bytes arrive, in this thread, until the input is finished and both streams have ended (true),
// or the deadline passes first (false: the state stays for the next call).
inline bool Communication::run_exchange(const Deadline& deadline, const Sink* sinks) {
    NonBlockingInput nb;
    for (;;) {
        struct pollfd fds[3];
        int roles[3];
        nfds_t n = 0;
        if (ex.input_open) {
            fds[n] = {fileno(owner->input()), POLLOUT, 0};
            roles[n++] = 0;
        }
        if (ex.out_open) {
            fds[n] = {fileno(owner->output()), POLLIN, 0};
            roles[n++] = 1;
        }
        if (ex.err_open) {
            fds[n] = {fileno(owner->error()), POLLIN, 0};
            roles[n++] = 2;
        }
        if (n == 0) {
            if (ex.failure) {
                std::exception_ptr failure = ex.failure;
                ex = Exchange();
                std::rethrow_exception(failure);
            }
            return true;
        }
        int ready = ::poll(fds, n, deadline.poll_ms());
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            throw OSError("poll failed", errno);
        }
        if (ready == 0) {
            if (deadline.passed()) {
                if (ex.input_open)
                    nb.restore();
                return false;
            }
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (roles[i] == 0) {
                if (!write_some(nb)) {
                    nb.forget();
                    close_input();
                }
            } else if (roles[i] == 1) {
                ex.out_open = read_some(1, sinks != nullptr ? &sinks[0] : nullptr);
            } else {
                ex.err_open = read_some(2, sinks != nullptr ? &sinks[1] : nullptr);
            }
        }
        // A stream that never pauses keeps poll from ever timing out: the deadline is looked at
        // after every round as well.
        if (deadline.passed() && (ex.input_open || ex.out_open || ex.err_open)) {
            if (ex.input_open)
                nb.restore();
            return false;
        }
    }
}

// Starts an exchange unless an interrupted one goes on. Input may only be given to a new one.
inline void Communication::begin_exchange(const char* msg, size_t length, bool capture_all) {
    if (ex.started) {
        if (msg != nullptr)
            throw std::invalid_argument("corvane: communicate: an interrupted exchange goes on "
                                        "with the input it was given; pass no input");
        return;
    }
    ex = Exchange();
    ex.started = true;
    ex.single =
        (owner->input() == nullptr) + (owner->output() == nullptr) + (owner->error() == nullptr) >=
        2;
    if (FILE* in = owner->input()) {
        ex.input_open = true;
        ex.in_data = msg;
        ex.in_len = msg != nullptr ? length : 0;
        SigpipeGuard guard;
        if (std::fflush(in) == EOF && errno != EINTR && errno != EAGAIN) {
            if (errno == EPIPE)
                guard.broke = true;
            else
                check_input_error(errno);
        }
        std::clearerr(in);
        if (ex.in_len == 0)
            close_input();
        else if (ex.in_len > size_t{64} * 1024)
            widen_pipe(fileno(in)); // more per wake-up of the child and per write of ours
    }
    if (ex.in_len > size_t{64} * 1024) {
        // A large input is likely answered by a large output: wider pipes from the start.
        if (FILE* out = owner->output())
            widen_pipe(fileno(out));
        if (FILE* err = owner->error())
            widen_pipe(fileno(err));
    }
    ex.out_open = owner->output() != nullptr;
    ex.err_open = owner->error() != nullptr;
    if (capture_all) {
        if (ex.out_open) // a large input is likely answered by about as much output
            ex.out.start(output_capacity, ex.in_len > size_t{64} * 1024 ? ex.in_len : 0);
        if (ex.err_open)
            ex.err.start(error_capacity);
    }
}

// Keeps the unwritten input of an interrupted exchange: the caller's bytes need not outlive it.
inline void Communication::suspend_exchange() {
    if (ex.input_open && ex.in_data != ex.input_copy.data()) {
        ex.input_copy.assign(ex.in_data + ex.in_done, ex.in_len - ex.in_done);
        ex.in_data = ex.input_copy.data();
        ex.in_len = ex.input_copy.size();
        ex.in_done = 0;
    }
}

inline std::pair<Buffer, Buffer> Communication::finish_exchange(bool single) {
    std::pair<Buffer, Buffer> res;
    if (owner->output() != nullptr) {
        if (single && ex.out_errno != 0)
            throw OSError("read to obuf failed", ex.out_errno);
        res.first = ex.out.finish();
        if (single)
            owner->out_file.reset();
    }
    if (owner->error() != nullptr) {
        if (single && ex.err_errno != 0)
            throw OSError("read to ebuf failed", ex.err_errno);
        res.second = ex.err.finish();
        if (single)
            owner->err_file.reset();
    }
    ex = Exchange();
    return res;
}

inline bool Communication::communicate_until(const char* msg, size_t length,
                                             const Deadline& deadline,
                                             std::pair<Buffer, Buffer>& result) {
    begin_exchange(msg, length, true);
    if (!run_exchange(deadline, nullptr)) {
        suspend_exchange();
        return false;
    }
    result = finish_exchange(ex.single);
    return true;
}

inline bool Communication::stream_until(std::string_view input, const Sink& on_output,
                                        const Sink& on_error, const Deadline& deadline) {
    const Sink sinks[2] = {on_output, on_error};
    if (ex.started)
        throw std::logic_error("corvane: stream: an interrupted communicate is still going on");
    begin_exchange(input.data() != nullptr ? input.data() : "", input.size(), false);
    try {
        if (!run_exchange(deadline, sinks)) {
            ex = Exchange();
            return false;
        }
    } catch (...) {
        ex = Exchange(); // a sink that threw ends the exchange; the child is left as it is
        throw;
    }
    ex = Exchange();
    return true;
}

inline std::pair<Buffer, Buffer> Communication::communicate(const char* msg, size_t length) {
    int absent =
        (owner->input() == nullptr) + (owner->output() == nullptr) + (owner->error() == nullptr);
    if (absent < 2 || ex.started)
        return communicate_threaded(msg, length);

    // One stream: plain blocking calls, nothing to interleave.
    Buffer obuf;
    Buffer ebuf;
    if (FILE* in = owner->input()) {
        if (msg != nullptr) {
            SigpipeGuard guard;
            write_input(in, msg, length, guard);
        }
        owner->in_file.reset(); // a flush of what the caller buffered is guarded by the closer
    } else if (FILE* out = owner->output()) {
        long long n = capture(fileno(out), obuf, output_capacity);
        if (n == -1)
            throw OSError("read to obuf failed", errno);
        obuf.length = static_cast<size_t>(n);
        owner->out_file.reset();
    } else if (FILE* err = owner->error()) {
        long long n = capture(fileno(err), ebuf, error_capacity);
        if (n == -1)
            throw OSError("read to ebuf failed", errno);
        ebuf.length = static_cast<size_t>(n);
        owner->err_file.reset();
    }
    return std::pair<Buffer, Buffer>(std::move(obuf), std::move(ebuf));
}

// Two or three streams: one poll loop in the calling thread (no thread is started).
inline std::pair<Buffer, Buffer> Communication::communicate_threaded(const char* msg,
                                                                     size_t length) {
    std::pair<Buffer, Buffer> res;
    (void)communicate_until(msg, length, Deadline(), res);
    return res;
}

// ---- options ----

inline void ArgumentDeducer::set_option(executable&& exe) {
    target->exe_path = std::move(exe.value);
}
inline void ArgumentDeducer::set_option(cwd&& dir) {
    target->work_dir = std::move(dir.value);
}
inline void ArgumentDeducer::set_option(bufsize&& bsiz) {
    target->stream_set.buffer_size = bsiz.value;
}
inline void ArgumentDeducer::set_option(environment&& env) {
    target->env_overrides = std::move(env.value);
}
inline void ArgumentDeducer::set_option(defer_spawn&& defer) {
    target->defer_start = defer.value;
}
inline void ArgumentDeducer::set_option(shell&& sh) {
    target->use_shell = sh.value;
}
inline void ArgumentDeducer::set_option(session_leader&& sleader) {
    target->new_session = sleader.value;
}
inline void ArgumentDeducer::set_option(close_fds&& cfds) {
    target->close_all_fds = cfds.value;
}

// A later redirection of the same stream replaces an earlier one; the replaced descriptor is
// closed unless another stream still uses it (`shared`).
inline void replace_fd(int& field, int& incoming, int shared) {
    if (incoming == -1)
        return;
    if (field == shared)
        field = -1; // the other stream's now
    close_fd(field);
    field = incoming;
    incoming = -1; // the stream set owns it now
}

inline void ArgumentDeducer::set_option(input&& inp) {
    Streams& s = target->stream_set;
    replace_fd(s.stdin_rd, inp.read_fd, -1);
    replace_fd(s.stdin_wr, inp.write_fd, -1);
}

inline void ArgumentDeducer::set_option(output&& out) {
    Streams& s = target->stream_set;
    replace_fd(s.stdout_wr, out.write_fd, s.stderr_wr);
    replace_fd(s.stdout_rd, out.read_fd, -1);
}

inline void ArgumentDeducer::set_option(error&& err) {
    Streams& s = target->stream_set;
    if (err.follow_output) {
        if (s.stdout_wr == -1)
            throw "Set output before redirecting error to output";
        if (s.stderr_wr != s.stdout_wr)
            close_fd(s.stderr_wr);
        s.stderr_wr = s.stdout_wr;
        return;
    }
    replace_fd(s.stderr_wr, err.write_fd, s.stdout_wr);
    replace_fd(s.stderr_rd, err.read_fd, -1);
}

inline void ArgumentDeducer::set_option(preexec_func&& prefunc) {
    target->preexec = std::move(prefunc);
    target->has_preexec = true;
}
inline void ArgumentDeducer::set_option(kill_on_destroy&& kod) {
    target->kill_at_destruction = kod.value;
}
inline void ArgumentDeducer::set_option(timeout&& limit) {
    target->has_run_timeout = true;
    target->run_timeout = limit.value;
}
inline void ArgumentDeducer::set_option(env_clear&& clear) {
    target->clear_env = clear.value;
}
inline void ArgumentDeducer::set_option(env_remove&& names) {
    target->env_removals = std::move(names.value);
}
inline void ArgumentDeducer::set_option(creation_mask&& mask) {
    target->set_umask = true;
    target->child_umask = mask.value;
}
inline void ArgumentDeducer::set_option(process_group&& pg) {
    if (pg.value < 0)
        throw std::invalid_argument("corvane: process_group: a group id is not negative");
    target->set_pgid = true;
    target->child_pgid = pg.value;
}
inline void ArgumentDeducer::set_option(user_id&& uid) {
    target->set_uid = true;
    target->child_uid = uid.value;
}
inline void ArgumentDeducer::set_option(group_id&& gid) {
    target->set_gid = true;
    target->child_gid = gid.value;
}
inline void ArgumentDeducer::set_option(extra_groups&& gids) {
    target->set_groups = true;
    target->child_groups = std::move(gids.value);
}
inline void ArgumentDeducer::set_option(resource_limit&& limit) {
    target->child_limits.push_back(limit);
}
inline void ArgumentDeducer::set_option(parent_death_signal&& sig) {
    if (sig.value < 0 || sig.value >= 65)
        throw std::invalid_argument("corvane: parent_death_signal: not a signal number");
    target->death_signal = sig.value;
}
inline void ArgumentDeducer::set_option(pass_fds&& fds) {
    for (int fd : fds.value)
        if (fd < 0)
            throw std::invalid_argument("corvane: pass_fds: a descriptor is not negative");
    target->kept_fds = std::move(fds.value);
}
inline void ArgumentDeducer::set_option(input_text&& text) {
    set_option(input(PIPE));
    target->run_input = std::move(text.value);
    target->has_run_input = true;
}
inline void ArgumentDeducer::set_option(check&& chk) {
    target->run_check = chk.value;
}

} // namespace detail

// ==========================================================================
// Platform system calls (corvane::detail::sys)
// ==========================================================================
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
inline long close_range(unsigned, unsigned) {
    errno = ENOSYS;
    return -1;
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
// struct clone_args of <linux/sched.h>, first version (64 bytes).
struct clone3_args {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
};
constexpr uint64_t clone_clear_sighand = 0x100000000ULL; // CLONE_CLEAR_SIGHAND, Linux 5.5
constexpr uint64_t clone_pidfd = 0x1000;                 // CLONE_PIDFD, Linux 5.2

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

// ==========================================================================
// Child side
// ==========================================================================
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
    step_last = step_fcntl,
};

// The call each step names, as the failure's step() and in its message.
inline const char* step_name(int step) {
    static const char* const names[] = {"",          "dup",          "dup2",   "sysconf",
                                        "chdir",     "preexec_func", "setsid", "execve",
                                        "setpgid",   "setgroups",    "setgid", "setuid",
                                        "setrlimit", "prctl",        "fcntl"};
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
    explicit LaunchPlan(Popen& h);
    LaunchPlan(const LaunchPlan&) = delete;
    LaunchPlan& operator=(const LaunchPlan&) = delete;
    static void check_environment_names(const Popen& h);
    void build_environment(const Popen& h);
    void find_search_path(const Popen& h);

    bool use_fork = true;          // a hook, or no shared-memory launch built in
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

class Child {
public:
    Child(Popen* p, int write_fd, LaunchPlan* launch_plan)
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

    Popen* process_handle;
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
    const Popen& h = *process_handle;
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
            path = candidate;
            if (dir_len + 1 + name_len + 1 > sizeof candidate) {
                path = nullptr;
                errno = ENAMETOOLONG;
            } else {
                size_t at = 0;
                for (size_t i = 0; i < dir_len; ++i)
                    candidate[at++] = dir[i];
                if (dir_len > 0) // an empty entry is the current directory
                    candidate[at++] = '/';
                for (size_t i = 0; i <= name_len; ++i)
                    candidate[at++] = name[i];
            }
        }
        if (path != nullptr) {
            (void)sys::execve(path, pl.argv, envp);
            if (errno == ENOEXEC) {
                // A file without a recognised header is run as a shell script, as execvp does.
                pl.shell_argv[1] = const_cast<char*>(path);
                (void)sys::execve("/bin/sh", pl.shell_argv.data(), envp);
            }
        }
        if (!pl.search)
            return step_execve;
        switch (errno) {
        case EACCES:
            got_eacces = true;
            break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case EHOSTUNREACH:
        case ETIMEDOUT:
        case ENAMETOOLONG:
            break;
        default:
            return step_execve;
        }
        if (dir[dir_len] == '\0')
            break;
        dir += dir_len + 1;
    }
    if (got_eacces)
        errno = EACCES;
    return step_execve;
}

// The caller's descriptors passed on keep their numbers across the exec.
inline int Child::keep_passed_fds() {
    for (int fd : plan->kept_fds) {
        long flags = sys::getfd(fd);
        if (flags == -1 || sys::setfd(fd, flags & ~static_cast<long>(FD_CLOEXEC)) == -1)
            return step_fcntl;
    }
    return step_none;
}

// Limits, then the process group, then the ids in the safe order (groups, group, user), then the
// death signal, which a change of ids would clear.
inline int Child::apply_identity() {
    const Popen& h = *process_handle;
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
    const Popen& h = *process_handle;
    restore_signals();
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
    if (h.has_preexec)
        process_handle->preexec(); // only a forked child has one; exceptions: execute_child
    if (h.new_session && sys::setsid() == -1)
        return step_setsid;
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
struct StartedChild {
    pid_t pid;
    int report_rd;
    int pidfd; // -1 where the kernel gave none
};

// The report pipe: close-on-exec, with its write end above 2, so that placing the child's
// streams can never overwrite it, whichever of the caller's 0, 1 and 2 are closed.
inline std::pair<int, int> report_pipe() {
    std::pair<int, int> p = util::pipe_cloexec();
    if (p.second <= 2) {
        int moved = ::fcntl(p.second, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close_fd(p.second);
        if (moved == -1) {
            close_fd(p.first);
            throw OSError("pipe failure", err);
        }
        p.second = moved;
    }
    return p;
}

#ifdef CORVANE_HAVE_VFORK_LAUNCH
inline int shared_child_entry(void* arg) {
    return static_cast<Child*>(arg)->run_and_report();
}

// Starts the child in this memory, suspended until it has exec'd or exited. Returns the pid, -1
// with err set when the kernel refused, or -1 with err 0 when no stack could be had (the caller
// then forks).
inline pid_t clone_child(Child& child, int& err, int& pidfd) {
    err = 0;
    ChildStack& stack = thread_child_stack();
    char* top = stack.top();
    if (top == nullptr)
        return -1;
#ifdef CORVANE_HAVE_CLONE3
    clone3_args args{};
    args.flags = CLONE_VM | CLONE_VFORK | clone_clear_sighand;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(top - stack.size());
    args.stack_size = stack.size();
    // The process descriptor comes with the child for free; without a descriptor to spare the
    // child is started without one.
    int fd = -1;
    args.flags |= clone_pidfd;
    args.pidfd = reinterpret_cast<uintptr_t>(&fd);
    child.plan->handlers_cleared = true;
    long cloned = clone3_launch(&args, shared_child_entry, &child);
    if (cloned == -EMFILE || cloned == -ENFILE) {
        args.flags &= ~clone_pidfd;
        args.pidfd = 0;
        cloned = clone3_launch(&args, shared_child_entry, &child);
    }
    if (cloned > 0) {
        pidfd = (args.flags & clone_pidfd) != 0 ? fd : -1;
        return static_cast<pid_t>(cloned);
    }
    child.plan->handlers_cleared = false; // refused: the child below resets them itself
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

// Starts the child: in this memory where that is built in and there is no hook, else by fork.
// All signals stay blocked in this thread from before the child exists until it has left this
// memory, so that no handler of the caller runs in the child (which resets them first). Throws
// OSError "fork failed" or "pipe failure"; errno is as it was.
inline StartedChild start_child(Popen* h, LaunchPlan& plan) {
    const int saved_errno = errno;
    std::atomic<bool>& shared_seen = shared_clone_seen();
    std::pair<int, int> rep(-1, -1);
    if (plan.use_fork || !shared_seen.load(std::memory_order_relaxed))
        rep = report_pipe();
    Child child(h, rep.second, &plan);
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &plan.old_mask);
    pid_t pid = -1;
    int err = 0;
    int pidfd = -1;
#ifdef CORVANE_HAVE_VFORK_LAUNCH
    if (!plan.use_fork)
        pid = clone_child(child, err, pidfd);
#endif
    if (pid == -1 && err == 0) {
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
// pipe.
inline ChildReport collect_report(const LaunchPlan& plan, int& report_rd) {
    const int saved_errno = errno;
    ChildReport r;
    if (plan.child_ran) {
        r = decode_report(plan.report, plan.report_len);
    } else if (report_rd != -1) {
        char buf[report_head + report_message_max];
        int n = util::read_atmost_n(report_rd, buf, sizeof buf);
        r = decode_report(buf, n);
    }
    close_fd(report_rd);
    errno = saved_errno;
    return r;
}

} // namespace detail

// ==========================================================================
// Process handle bodies
// ==========================================================================

namespace detail {

// Everything the child reads is built here.
// Names that setenv or unsetenv would refuse are refused before anything is started.
inline void LaunchPlan::check_environment_names(const Popen& h) {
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
inline void LaunchPlan::build_environment(const Popen& h) {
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
inline void LaunchPlan::find_search_path(const Popen& h) {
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
inline LaunchPlan::LaunchPlan(Popen& h) {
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

inline Popen::Popen(Popen&& other) noexcept
    : stream_set(std::move(other.stream_set)), defer_start(other.defer_start),
      close_all_fds(other.close_all_fds), has_preexec(other.has_preexec),
      use_shell(other.use_shell), new_session(other.new_session),
      exe_path(std::move(other.exe_path)), work_dir(std::move(other.work_dir)),
      env_overrides(std::move(other.env_overrides)), preexec(std::move(other.preexec)),
      command_text(std::move(other.command_text)), arg_list(std::move(other.arg_list)),
      c_argv(std::move(other.c_argv)), child_started(other.child_started),
      child_pid(other.child_pid), exit_code(other.exit_code.load()), from_string(other.from_string),
      child_reaped(other.child_reaped.load()), lost_status(other.lost_status.load()),
      child_pidfd(other.child_pidfd.load()), end_signal(other.end_signal.load()),
      kill_at_destruction(other.kill_at_destruction), has_run_timeout(other.has_run_timeout),
      run_timeout(other.run_timeout), finished_exchange(std::move(other.finished_exchange)),
      clear_env(other.clear_env), env_removals(std::move(other.env_removals)),
      set_umask(other.set_umask), child_umask(other.child_umask), set_pgid(other.set_pgid),
      child_pgid(other.child_pgid), set_uid(other.set_uid), child_uid(other.child_uid),
      set_gid(other.set_gid), child_gid(other.child_gid), set_groups(other.set_groups),
      child_groups(std::move(other.child_groups)), child_limits(std::move(other.child_limits)),
      death_signal(other.death_signal), kept_fds(std::move(other.kept_fds)),
      run_input(std::move(other.run_input)), has_run_input(other.has_run_input),
      run_check(other.run_check) {
    other.child_started = false;
    other.child_pid = -1;
    other.child_pidfd = -1;
    other.c_argv.clear();
}

inline Popen::~Popen() {
    if (kill_at_destruction && child_started && !child_reaped) {
        kill(SIGKILL);
        try {
            (void)wait();
        } catch (...) { // a destructor reports nothing; the child was signalled either way
        }
    }
    release_pidfd();
}

inline void Popen::start_process() {
    assert(defer_start && "start_process on a handle that was not deferred");
    if (child_started)
        throw std::logic_error("corvane: start_process: the child was already started");
    execute_process();
}

inline void Popen::execute_process() {
    detail::CancelHold hold;
    // Only CalledProcessError and OSError leave a launch; anything else (exhausted memory) ends
    // the program.
    try {
        launch();
    } catch (const CalledProcessError&) {
        throw;
    } catch (const OSError&) {
        throw;
    } catch (...) {
        std::terminate();
    }
}

// The command as the child runs it: through the shell when asked (once, also if the launch is
// retried), and the program named by the first argument unless an executable was given.
inline void Popen::prepare_command() {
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

inline void Popen::launch() {
    prepare_command();
    detail::LaunchPlan plan(*this);
    detail::StartedChild started = detail::start_child(this, plan);
    child_pid = started.pid;
    child_pidfd = started.pidfd;
    child_started = true;
    stream_set.close_child_fds();
    detail::ChildReport report = detail::collect_report(plan, started.report_rd);
    if (report.step != detail::step_none)
        fail_launch(report);
}

// The child could not become the program: it is collected, the parent's ends go, and its report
// becomes the exception.
inline void Popen::fail_launch(const detail::ChildReport& report) {
    try {
        (void)wait();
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

inline void Popen::record_status(int status) {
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
inline void Popen::release_pidfd() noexcept {
    int fd = child_pidfd.exchange(-1);
    detail::close_fd(fd);
}

// Collects the child if it has ended; the caller holds status_mutex. Returns whether it was
// collected (or found already gone); false while it runs.
inline bool Popen::reap_if_ended() {
    int status = 0;
    int ret;
    do {
        ret = ::waitpid(child_pid, &status, WNOHANG);
    } while (ret == -1 && errno == EINTR);
    if (ret == child_pid) {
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

inline int Popen::wait() {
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
    std::lock_guard<std::mutex> lock(status_mutex);
    if (child_reaped) // another thread collected it meanwhile
        return lost_status ? 0 : exit_code.load();
    if (!reap_if_ended())
        throw OSError("waitpid failed", ECHILD); // ended, by waitid, yet not there to collect
    return lost_status ? 0 : exit_code.load();
}

inline int Popen::poll() {
    if (!child_started)
        return 0;
    std::lock_guard<std::mutex> lock(status_mutex);
    if (!child_reaped && !reap_if_ended()) {
        exit_code = 0;
        return 0;
    }
    if (exit_code == -1)
        exit_code = 0;
    return exit_code;
}

inline void Popen::kill(int sig) {
    // Under the lock the child cannot be collected, so its pid is still its own.
    std::lock_guard<std::mutex> lock(status_mutex);
    if (!child_started || child_reaped)
        return;
    if (new_session)
        (void)::killpg(child_pid, sig);
    else if (child_pidfd == -1 ||
             (detail::sys::pidfd_send_signal(child_pidfd.load(), sig) == -1 && errno == ENOSYS))
        (void)::kill(child_pid, sig); // no descriptor, or a kernel without the call
}

inline std::pair<Buffer, Buffer> Popen::communicate(const char* msg, size_t length) {
    if (!child_started)
        throw std::logic_error("corvane: communicate: the deferred child was never started");
    if (finished_exchange.has_value()) {
        // An exchange interrupted while only the wait was left.
        if (msg != nullptr)
            throw std::invalid_argument("corvane: communicate: an interrupted exchange goes on "
                                        "with the input it was given; pass no input");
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
inline std::string Popen::command_line() const {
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
inline int Popen::pidfd_copy() {
    std::lock_guard<std::mutex> lock(status_mutex);
    if (child_pidfd == -1 || child_reaped)
        return -1;
    return ::fcntl(child_pidfd.load(), F_DUPFD_CLOEXEC, 3);
}

inline int Popen::wait_until(const detail::Deadline& deadline, std::chrono::nanoseconds limit) {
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

inline std::optional<int> Popen::try_wait() {
    if (!child_started)
        return std::nullopt;
    std::lock_guard<std::mutex> lock(status_mutex);
    if (!child_reaped && !reap_if_ended())
        return std::nullopt;
    return lost_status ? 0 : exit_code.load();
}

inline int Popen::stop_within(std::chrono::nanoseconds grace) {
    if (!child_started)
        return 0;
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

inline std::pair<Buffer, Buffer> Popen::communicate_within(const char* msg, size_t length,
                                                           std::chrono::nanoseconds limit) {
    if (!child_started)
        throw std::logic_error("corvane: communicate: the deferred child was never started");
    const detail::Deadline deadline = detail::Deadline::after(limit);
    detail::Communication& comm = stream_set.comm;
    if (!comm.interrupted() && finished_exchange.has_value()) {
        // The streams had ended, the child had not: only the wait is left.
        if (msg != nullptr)
            throw std::invalid_argument("corvane: communicate: an interrupted exchange goes on "
                                        "with the input it was given; pass no input");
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

inline int Popen::stream_within(const Sink& on_output, const Sink& on_error, std::string_view input,
                                const std::chrono::nanoseconds* limit) {
    if (!child_started)
        throw std::logic_error("corvane: stream: the deferred child was never started");
    const detail::Deadline deadline =
        limit != nullptr ? detail::Deadline::after(*limit) : detail::Deadline();
    const std::chrono::nanoseconds ns = limit != nullptr ? *limit : std::chrono::nanoseconds(0);
    if (!stream_set.comm.stream_until(input, on_output, on_error, deadline))
        throw TimeoutExpired(command_line(), ns);
    return limit != nullptr ? wait_until(deadline, ns) : wait();
}

// ==========================================================================
// Output capture
// ==========================================================================

namespace detail {} // namespace detail

/// What a child run to its end left (run): its arguments, its return code (as wait gives it),
/// whether a signal ended it (returncode is then that signal's number), and standard output and
/// standard error, each captured only when its pipe was asked for (output{PIPE}, error{PIPE}).
struct CompletedProcess {
    /// The argument list the child was started with (`/bin/sh`, `-c`, ... with shell).
    std::vector<std::string> args;
    /// The exit status, or the number of the signal that ended the child, or 255.
    int returncode = 0;
    /// Whether a signal ended the child.
    bool signaled = false;
    /// Standard output, when output{PIPE} was given; else empty.
    std::string output;
    /// Standard error, when error{PIPE} was given; else empty.
    std::string error;
};

namespace detail {

// Runs the child's exchange to its end, within the handle's timeout option if it has one: on
// expiry the child (its group with session_leader) is killed and collected before
// TimeoutExpired, with the output so far, passes on.
inline std::pair<Buffer, Buffer> run_to_end(Popen& p) {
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

// A child run to its end, as the convenience calls see it.
struct RunOutcome {
    std::pair<Buffer, Buffer> streams;
    int returncode = 0;
    bool signaled = false;
    bool check = false;
    std::string command;
    std::vector<std::string> args;
};

inline RunOutcome finish_run(Popen& p) {
    RunOutcome r;
    r.streams = run_to_end(p);
    if (p.lost_status) // a success that cannot be known is not reported as one
        throw OSError("waitpid failed", ECHILD);
    r.returncode = p.exit_code;
    r.signaled = p.end_signal != 0;
    r.check = p.run_check;
    r.command = p.command_line();
    r.args = p.arg_list;
    return r;
}

[[noreturn]] inline void raise_failed(const RunOutcome& r) {
    throw CalledProcessError(r.command, r.returncode, r.streams.first.str(),
                             r.streams.second.str());
}

template <typename Command, typename... Args>
Buffer check_output_impl(Command&& command, Args&&... args) {
    Popen p(std::forward<Command>(command), output{PIPE}, std::forward<Args>(args)...);
    RunOutcome r = finish_run(p);
    if (r.returncode != 0)
        raise_failed(r);
    return std::move(r.streams.first);
}

template <typename Command, typename... Args>
int call_impl(Command&& command, Args&&... args) {
    Popen p(std::forward<Command>(command), std::forward<Args>(args)...);
    return finish_run(p).returncode;
}

template <typename Command, typename... Args>
int check_call_impl(Command&& command, Args&&... args) {
    Popen p(std::forward<Command>(command), std::forward<Args>(args)...);
    RunOutcome r = finish_run(p);
    if (r.returncode != 0)
        raise_failed(r);
    return 0;
}

template <typename Command, typename... Args>
CompletedProcess run_impl(Command&& command, Args&&... args) {
    Popen p(std::forward<Command>(command), std::forward<Args>(args)...);
    RunOutcome r = finish_run(p);
    if (r.check && r.returncode != 0)
        raise_failed(r);
    CompletedProcess done;
    done.args = std::move(r.args);
    done.returncode = r.returncode;
    done.signaled = r.signaled;
    done.output = r.streams.first.str();
    done.error = r.streams.second.str();
    return done;
}

// The first of the handles whose child ends, collected; null when the deadline passes first.
inline Popen* wait_any_until(const std::vector<Popen*>& handles, const Deadline& deadline,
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
inline void pipeline_impl(std::vector<Popen>& cmds) {
    (void)cmds;
}

} // namespace detail

template <typename Rep, typename Period>
timeout::timeout(std::chrono::duration<Rep, Period> d) : value(detail::to_nanoseconds(d)) {}

/// Waits for the first of the handles' children to end and returns its handle, the child
/// collected.
/// A handle already collected is returned at once; null entries and handles not started are
/// passed over. Blocks in the kernel on the children's process descriptors (where one is missing
/// it asks at growing intervals). Throws std::invalid_argument `corvane: wait_any: no started
/// child among the handles`, OSError.
inline Popen* wait_any(const std::vector<Popen*>& handles) {
    return detail::wait_any_until(handles, detail::Deadline(), std::chrono::nanoseconds(0));
}

/// wait_any within `limit`; throws TimeoutExpired (command `wait_any`) when no child ends in
/// time.
template <typename Rep, typename Period>
Popen* wait_any(const std::vector<Popen*>& handles, std::chrono::duration<Rep, Period> limit) {
    const std::chrono::nanoseconds ns = detail::to_nanoseconds(limit);
    Popen* done = detail::wait_any_until(handles, detail::Deadline::after(ns), ns);
    if (done == nullptr)
        throw TimeoutExpired("wait_any", ns);
    return done;
}

/// Turns a Sink's chunks into whole lines: f receives each line without its newline, and the
/// last one, if it has none, at the end of the stream.
/// An empty line is an empty view; a view is valid only during the call. f is copied: let it
/// refer to what it fills. Make one adapter per stream: the copies of one share its partial line.
template <typename F>
Sink lines(F f) {
    auto pending = std::make_shared<std::string>();
    return [pending, f](std::string_view chunk) mutable {
        if (chunk.empty()) {
            if (!pending->empty()) {
                f(std::string_view(*pending));
                pending->clear();
            }
            return;
        }
        size_t start = 0;
        for (;;) {
            const size_t nl = chunk.find('\n', start);
            if (nl == std::string_view::npos) {
                pending->append(chunk.data() + start, chunk.size() - start);
                return;
            }
            if (pending->empty()) {
                f(chunk.substr(start, nl - start));
            } else {
                pending->append(chunk.data() + start, nl - start);
                f(std::string_view(*pending));
                pending->clear();
            }
            start = nl + 1;
        }
    };
}

/// Runs the command (split at blanks and tabs, no shell, as for Popen) and returns its standard
/// output.
/// Further launch options may follow, among them input_text and timeout. Throws
/// CalledProcessError `Command failed` on a non-zero return code, the launch's own
/// CalledProcessError when the program cannot be started, TimeoutExpired, and OSError
/// `waitpid failed : No child processes` when the child's status was lost.
///@{
template <typename... Args>
Buffer check_output(const std::string& command, Args&&... args) {
    return detail::check_output_impl(command, std::forward<Args>(args)...);
}

template <typename... Args>
Buffer check_output(std::initializer_list<const char*> command, Args&&... args) {
    return detail::check_output_impl(command, std::forward<Args>(args)...);
}

template <typename... Args>
Buffer check_output(std::vector<std::string> command, Args&&... args) {
    return detail::check_output_impl(std::move(command), std::forward<Args>(args)...);
}
///@}

/// Runs the command to its end and returns its return code.
/// With input_text the text is written to its input; with timeout it is killed and collected at
/// the deadline (TimeoutExpired). Throws as a launch does, and OSError (`waitpid failed : No
/// child processes` when the child's status was lost).
///@{
template <typename... Args>
int call(const std::string& command, Args&&... args) {
    return detail::call_impl(command, std::forward<Args>(args)...);
}
template <typename... Args>
int call(std::initializer_list<const char*> command, Args&&... args) {
    return detail::call_impl(command, std::forward<Args>(args)...);
}
template <typename... Args>
int call(std::vector<std::string> command, Args&&... args) {
    return detail::call_impl(std::move(command), std::forward<Args>(args)...);
}
///@}

/// As call, but a non-zero return code throws CalledProcessError `Command failed` (with cmd(),
/// returncode(), and the output of any stream piped); returns 0.
///@{
template <typename... Args>
int check_call(const std::string& command, Args&&... args) {
    return detail::check_call_impl(command, std::forward<Args>(args)...);
}
template <typename... Args>
int check_call(std::initializer_list<const char*> command, Args&&... args) {
    return detail::check_call_impl(command, std::forward<Args>(args)...);
}
template <typename... Args>
int check_call(std::vector<std::string> command, Args&&... args) {
    return detail::check_call_impl(std::move(command), std::forward<Args>(args)...);
}
///@}

/// Runs the command to its end and returns what it left (CompletedProcess).
/// Options as for a Popen, plus input_text, timeout and check (raise CalledProcessError on a
/// non-zero code). Throws as call does.
///@{
template <typename... Args>
CompletedProcess run(const std::string& command, Args&&... args) {
    return detail::run_impl(command, std::forward<Args>(args)...);
}
template <typename... Args>
CompletedProcess run(std::initializer_list<const char*> command, Args&&... args) {
    return detail::run_impl(command, std::forward<Args>(args)...);
}
template <typename... Args>
CompletedProcess run(std::vector<std::string> command, Args&&... args) {
    return detail::run_impl(std::move(command), std::forward<Args>(args)...);
}
///@}

// ==========================================================================
// Pipelines
// ==========================================================================

/// Commands connected standard output to standard input, as a shell's `a | b | c`.
/// The first stage's input, the last stage's output and every stage's error are configured with
/// the usual options on add; an inner stage's input or output is the pipeline's (giving one
/// throws std::invalid_argument at start). The parent keeps no copy of an inner pipe end: when a
/// later stage ends early, an earlier one gets SIGPIPE or EPIPE, as in a shell. Destroying a
/// pipeline destroys its handles, which leave their children alone (unless kill_on_destroy).
///
/// @code
/// Pipeline pl;
/// pl.add({"printf", "a\nx\nxx\n"}).add({"grep", "x"}).add({"wc", "-l"}, output{PIPE});
/// pl.start();
/// std::pair<Buffer, Buffer> res = pl.communicate(); // "2\n"
/// std::vector<int> codes = pl.returncodes();        // {0, 0, 0}, like PIPESTATUS
/// @endcode
class Pipeline {
public:
    /// An empty pipeline.
    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    /// Movable, not copyable.
    ///@{
    Pipeline(Pipeline&&) = default;
    Pipeline& operator=(Pipeline&&) = default;
    ///@}
    ~Pipeline() = default;

    /// Adds a stage, built as a deferred Popen of the command and options; nothing is started
    /// before start.
    /// The options' files are opened here, so their exceptions come from add.
    ///@{
    template <typename... Args>
    Pipeline& add(const std::string& command, Args&&... options) {
        stages.emplace_back(new Popen(command, std::forward<Args>(options)..., defer_spawn{true}));
        return *this;
    }
    template <typename... Args>
    Pipeline& add(std::initializer_list<const char*> command, Args&&... options) {
        stages.emplace_back(new Popen(command, std::forward<Args>(options)..., defer_spawn{true}));
        return *this;
    }
    template <typename... Args>
    Pipeline& add(std::vector<std::string> command, Args&&... options) {
        stages.emplace_back(
            new Popen(std::move(command), std::forward<Args>(options)..., defer_spawn{true}));
        return *this;
    }
    ///@}

    /// Connects and starts every stage, first to last.
    /// If one cannot be started, the stages already running are killed and collected and its
    /// exception passes on. Throws std::invalid_argument (`corvane: pipeline: no stage`,
    /// `corvane: pipeline: only the first stage's input can be redirected`, `corvane: pipeline:
    /// only the last stage's output can be redirected`), std::logic_error `corvane: pipeline:
    /// already started` for a second start, and what a launch throws.
    void start();

    /// Feeds msg (may be null) to the first stage's input pipe, collects the last stage's output
    /// and error pipes to their end, then waits for every stage; as Popen::communicate.
    /// Throws std::logic_error `corvane: pipeline: communicate before start`, and what
    /// Popen::communicate throws.
    ///@{
    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length);
    std::pair<Buffer, Buffer> communicate() { return communicate(nullptr, 0); }
    std::pair<Buffer, Buffer> communicate(std::string_view msg) {
        return communicate(msg.data(), msg.size());
    }
    ///@}

    /// Waits for every stage, in order; their return codes. Throws OSError.
    std::vector<int> wait();

    /// The return codes recorded so far (-1 for a stage not yet collected).
    std::vector<int> returncodes() const;

    /// The number of stages.
    size_t size() const noexcept { return stages.size(); }
    /// The handle of stage i, counted from 0; throws std::out_of_range past the last.
    Popen& operator[](size_t i) { return *stages.at(i); }

private:
    std::vector<std::unique_ptr<Popen>> stages;
    bool started = false;
};

inline void Pipeline::start() {
    if (stages.empty())
        throw std::invalid_argument("corvane: pipeline: no stage");
    if (started)
        throw std::logic_error("corvane: pipeline: already started");
    const size_t n = stages.size();
    for (size_t i = 0; i < n; ++i) {
        const detail::Streams& s = stages[i]->stream_set;
        if (i > 0 && (s.stdin_rd != -1 || s.stdin_wr != -1))
            throw std::invalid_argument("corvane: pipeline: only the first stage's input can be "
                                        "redirected");
        if (i + 1 < n && (s.stdout_wr != -1 || s.stdout_rd != -1))
            throw std::invalid_argument("corvane: pipeline: only the last stage's output can be "
                                        "redirected");
    }
    started = true;
    int carry = -1; // the read end of the pipe into the next stage, until that stage owns it
    size_t launched = 0;
    try {
        for (size_t i = 0; i < n; ++i) {
            detail::Streams& s = stages[i]->stream_set;
            if (carry != -1) {
                s.stdin_rd = carry;
                carry = -1;
            }
            if (i + 1 < n) {
                std::pair<int, int> p = util::pipe_cloexec();
                s.stdout_wr = p.second;
                carry = p.first;
            }
            stages[i]->start_process(); // closes this stage's ends in the parent
            ++launched;
        }
    } catch (...) {
        detail::close_fd(carry);
        for (size_t i = 0; i < launched; ++i) {
            stages[i]->kill(SIGKILL);
            try {
                (void)stages[i]->wait();
            } catch (...) { // the first failure is the one to report
            }
        }
        throw;
    }
}

inline std::pair<Buffer, Buffer> Pipeline::communicate(const char* msg, size_t length) {
    if (!started)
        throw std::logic_error("corvane: pipeline: communicate before start");
    // One exchange over the first stage's input and the last stage's outputs.
    detail::Streams joined;
    detail::Streams& first = stages.front()->stream_set;
    detail::Streams& last = stages.back()->stream_set;
    joined.in_file = std::move(first.in_file);
    joined.out_file = std::move(last.out_file);
    joined.err_file = std::move(last.err_file);
    std::pair<Buffer, Buffer> res;
    try {
        res = joined.communicate(msg, length);
    } catch (...) {
        first.in_file = std::move(joined.in_file);
        last.out_file = std::move(joined.out_file);
        last.err_file = std::move(joined.err_file);
        throw;
    }
    first.in_file = std::move(joined.in_file);
    last.out_file = std::move(joined.out_file);
    last.err_file = std::move(joined.err_file);
    (void)wait();
    return res;
}

inline std::vector<int> Pipeline::wait() {
    std::vector<int> codes;
    codes.reserve(stages.size());
    for (const std::unique_ptr<Popen>& st : stages) {
        (void)st->wait();
        codes.push_back(st->retcode());
    }
    return codes;
}

inline std::vector<int> Pipeline::returncodes() const {
    std::vector<int> codes;
    codes.reserve(stages.size());
    for (const std::unique_ptr<Popen>& st : stages)
        codes.push_back(st->retcode());
    return codes;
}

#ifndef CORVANE_DOXYGEN
} // namespace CORVANE_ABI_NAMESPACE
#endif
} // namespace corvane

#endif // CORVANE_HPP
