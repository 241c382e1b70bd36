// corvane/options.hpp: what a caller hands to a launch. The value types (Buffer, the stream
// kinds), the pre-exec hook, and every launch option as a small struct that owns what it opened
// until a handle takes it. Above the errors and descriptor routines; knows nothing of handles.
#ifndef CORVANE_OPTIONS_HPP
#define CORVANE_OPTIONS_HPP

#include <corvane/errors.hpp>
#include <corvane/util.hpp>

#include <chrono>           // std::chrono durations
#include <cstddef>          // size_t
#include <initializer_list> // std::initializer_list
#include <map>              // std::map
#include <memory>           // std::unique_ptr
#include <stdexcept>        // std::invalid_argument
#include <string>           // std::string
#include <string_view>      // std::string_view
#include <type_traits>      // std::decay_t, std::enable_if_t
#include <utility>          // std::move
#include <vector>           // std::vector

#include <fcntl.h>        // O_RDONLY, O_WRONLY (the redirections' open modes)
#include <sys/resource.h> // rlim_t, RLIMIT_*
#include <sys/types.h>    // mode_t, pid_t, uid_t, gid_t
#include <unistd.h>       // close

CORVANE_NAMESPACE_BEGIN

/// Redirection kinds for input, output and error.
/// PIPE asks for a new pipe; DEVNULL, the null device; STDOUT, given to error, sends standard
/// error wherever standard output goes; PTY puts the stream on the handle's pseudo-terminal (one
/// per handle, shared by every stream given PTY). Any other use throws std::invalid_argument.
enum IOTYPE : int {
    /// Standard output: accepted by error only.
    STDOUT = 1,
    /// Standard error: accepted by no option.
    STDERR = 2,
    /// A new pipe between parent and child.
    PIPE = 3,
    /// The null device.
    DEVNULL = 4, // the null device
    /// The handle's pseudo-terminal: the child's controlling terminal, the caller keeps the
    /// other end.
    PTY = 5,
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

/// A hook that the child runs after its streams, descriptors, directory, creation mask, resource
/// limits and the attributes of attributes.hpp are set, and before the new session, the ids and
/// the environment.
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
/// buffered with that many bytes, which the library allocates for each handle and frees after
/// closing it.
/// A negative size throws std::invalid_argument `corvane: bufsize: a size is not negative`.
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

/// The constructor returns as soon as the child exists, without waiting for its exec, so that
/// many children can be started quickly; a failure to start (missing program, bad directory...)
/// is thrown, as the same CalledProcessError, by the first call that needs the child (wait,
/// poll, communicate, kill, ...) or by confirm_launch. The child shares this memory until its
/// exec where the build and the launch allow (streams, close_fds, cwd, creation_mask,
/// session_leader and the environment only), else the usual launch runs and only its outcome is
/// kept for later.
struct overlap_exec {
    /// Overlaps the launch unless v is false.
    overlap_exec(bool v = true) : value(v) {} // NOLINT
    /// Whether the launch overlaps the child's exec.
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

/// run raises CalledProcessError (its message describe()) on a non-zero return code.
struct check {
    /// Checks the return code unless v is false.
    check(bool v = true) : value(v) {} // NOLINT
    /// Whether run checks the return code.
    bool value;
};

namespace detail {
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

} // namespace detail

/// A deadline for the calls that run a child to its end (check_output, call, check_call, run).
/// When it passes, the child is killed (its group with session_leader) and collected, and
/// TimeoutExpired is raised with the output captured so far. The handle's own calls take their
/// deadline as an argument instead.
struct timeout {
    /// A limit of any duration type; negative is zero, and a huge one saturates.
    template <typename Rep, typename Period>
    timeout(std::chrono::duration<Rep, Period> d) // NOLINT: implicit, so that 2s is the option
        : value(detail::to_nanoseconds(d)) {}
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
int open_redirect(const char* path, int flags);

// A copy of a descriptor the caller owns, close-on-exec and above 2: the child receives the copy,
// and the caller's descriptor is never closed or changed. Throws OSError "dup failed".
int copy_callers_fd(int fd);

// Base of the redirection options: owns its descriptors until the option is applied, so an
// option that never reaches a handle (another argument threw first) closes what it opened.
struct redirection {
    redirection() = default;
    redirection(const redirection&) = delete;
    redirection& operator=(const redirection&) = delete;
    redirection(redirection&& other) noexcept
        : read_fd(other.read_fd), write_fd(other.write_fd), terminal(other.terminal) {
        other.read_fd = other.write_fd = -1;
        other.terminal = false;
    }
    redirection& operator=(redirection&& other) noexcept {
        if (this != &other) {
            close_fd(read_fd);
            close_fd(write_fd);
            read_fd = other.read_fd;
            write_fd = other.write_fd;
            terminal = other.terminal;
            other.read_fd = other.write_fd = -1;
            other.terminal = false;
        }
        return *this;
    }
    ~redirection() {
        close_fd(read_fd);
        close_fd(write_fd);
    }
    void make_pipe();
    int read_fd = -1;
    int write_fd = -1;
    bool terminal = false; // PTY: the handle opens its terminal when it takes the option
};
} // namespace detail

/// Standard input: input{PIPE} (the parent writes, see communicate), input{DEVNULL},
/// input{"path"}, or input{fd}, a copy of a descriptor the caller keeps.
/// The option owns what it opened until a handle takes it; a later input option replaces it
/// whole (a pipe's two ends close). Another IOTYPE throws std::invalid_argument.
struct input : detail::redirection {
    /// PIPE: a pipe whose write end the parent holds; DEVNULL: the null device; PTY: the
    /// handle's terminal (see terminal_size). Throws
    /// std::invalid_argument `corvane: input accepts PIPE, not STDOUT or STDERR` for STDOUT or
    /// STDERR, OSError `File not found: ` when the null device cannot be opened.
    input(IOTYPE typ); // NOLINT
    /// input{fd}: a close-on-exec copy, above 2, of the caller's descriptor fd, which is never
    /// closed or changed (OSError `dup failed : Bad file descriptor` for a bad fd).
    /// input{"path"}: the file opened for reading (OSError `File not found: `, with filename()).
    ///@{
    input(int fd);                                          // NOLINT
    input(const char* path);                                // NOLINT
    input(const std::string& path) : input(path.c_str()) {} // NOLINT
    ///@}
};

/// Standard output: output{PIPE} (captured by communicate), output{DEVNULL}, output{"path"},
/// appended to the file, created with mode 0640, or output{fd}, a copy of a descriptor the caller
/// keeps.
/// Throws OSError `File not found: ` when the file cannot be opened, `dup failed` for a bad
/// descriptor, std::invalid_argument for STDOUT or STDERR. The option owns what it opened until a
/// handle takes it; a later output option replaces it whole, except a pipe standard error
/// follows, which then stays standard error's.
struct output : detail::redirection {
    /// PIPE: a pipe whose read end the parent holds; DEVNULL: the null device; PTY: the
    /// handle's terminal. Throws
    /// std::invalid_argument `corvane: output accepts PIPE, not STDOUT or STDERR` for STDOUT or
    /// STDERR.
    output(IOTYPE typ); // NOLINT
    /// output{fd}: a close-on-exec copy, above 2, of the caller's descriptor fd, which is never
    /// closed or changed. output{"path"}: the file, appended to (created with mode 0640 less the
    /// umask).
    ///@{
    output(int fd);                                           // NOLINT
    output(const char* path);                                 // NOLINT
    output(const std::string& path) : output(path.c_str()) {} // NOLINT
    ///@}
};

/// Standard error: error{PIPE}, error{DEVNULL}, error{"path"}, error{fd} (a copy of a descriptor
/// the caller keeps; an int always names a descriptor), or error{STDOUT} / error{true} to follow
/// standard output, which must then have been redirected by an earlier output option.
/// Following without an earlier output throws the C string `Set output before redirecting error
/// to output` (from the handle's constructor); STDERR throws std::invalid_argument `corvane:
/// error accepts PIPE or STDOUT, not STDERR`. Files and descriptors as for output. A later error
/// option (error{STDOUT} too) replaces it whole.
struct error : detail::redirection {
    /// error{true}: follow standard output, as error{STDOUT}; error{false}: redirect nothing.
    /// error{PIPE}, error{DEVNULL}, error{STDOUT}, error{PTY}: as the IOTYPE says (beside
    /// output{PTY}, error{PTY} is read through output()).
    ///@{
    error(bool follow) : follow_output(follow) {} // NOLINT
    error(IOTYPE typ);                            // NOLINT
    ///@}
    /// error{fd} (`error{2}` is the caller's descriptor 2) and error{"path"}: as for output.
    ///@{
    error(int fd);                                          // NOLINT
    error(const char* path);                                // NOLINT
    error(const std::string& path) : error(path.c_str()) {} // NOLINT
    ///@}
    /// Takes over other's descriptors and its following of standard output.
    error(error&& other) noexcept
        : detail::redirection(std::move(other)), follow_output(other.follow_output) {}

    /// Whether standard error follows standard output.
    bool follow_output = false;
};

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/options.ipp>
#endif

#endif // CORVANE_OPTIONS_HPP
