// corvane/popen.hpp: the process handle, Popen: it applies the options, launches the child, and
// waits for, signals and exchanges data with it. The top of the launch's layers: it includes the
// settings and the stream set; its bodies (impl/popen.ipp) include the launch below them.
#ifndef CORVANE_POPEN_HPP
#define CORVANE_POPEN_HPP

#include <corvane/detail/settings.hpp>
#include <corvane/usage.hpp>

#include <chrono>           // std::chrono durations
#include <csignal>          // SIGTERM
#include <initializer_list> // std::initializer_list
#include <optional>         // std::optional
#include <stdexcept>        // std::invalid_argument
#include <string>           // std::string
#include <string_view>      // std::string_view
#include <type_traits>      // std::is_lvalue_reference
#include <utility>          // std::pair, std::move
#include <vector>           // std::vector

#include <pthread.h> // pthread_mutex_t

CORVANE_NAMESPACE_BEGIN

class Pipeline;
class Popen;
class ProcessSet;

namespace detail {

// A plain mutex without the weight of <mutex> in every unit: what std::mutex is on POSIX.
class StatusMutex {
public:
    StatusMutex() = default;
    StatusMutex(const StatusMutex&) = delete;
    StatusMutex& operator=(const StatusMutex&) = delete;
    ~StatusMutex() { (void)pthread_mutex_destroy(&mutex); }
    void lock() noexcept { (void)pthread_mutex_lock(&mutex); }
    void unlock() noexcept { (void)pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

// A value read and written whole by several threads, sequentially consistent: what std::atomic
// gives for an int or a bool, without the weight of <atomic> in every unit.
template <typename T>
class SharedValue {
public:
    constexpr SharedValue(T v) noexcept : value(v) {} // NOLINT: implicit, as std::atomic's
    SharedValue(const SharedValue&) = delete;
    SharedValue& operator=(const SharedValue&) = delete;
    T load() const noexcept { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
    void store(T v) noexcept { __atomic_store_n(&value, v, __ATOMIC_SEQ_CST); }
    T exchange(T v) noexcept { return __atomic_exchange_n(&value, v, __ATOMIC_SEQ_CST); }
    operator T() const noexcept { return load(); } // NOLINT: implicit, as std::atomic's
    SharedValue& operator=(T v) noexcept {
        store(v);
        return *this;
    }

private:
    T value;
};

// Holds a StatusMutex for its scope.
class StatusLock {
public:
    explicit StatusLock(StatusMutex& m) noexcept : held(m) { held.lock(); }
    StatusLock(const StatusLock&) = delete;
    StatusLock& operator=(const StatusLock&) = delete;
    ~StatusLock() { held.unlock(); }

private:
    StatusMutex& held;
};
struct ChildReport;
struct LaunchPlan;
struct PendingLaunch;
std::pair<Buffer, Buffer> run_to_end(Popen& p);
struct RunOutcome;
RunOutcome finish_run(Popen& p);
Popen* wait_any_until(const std::vector<Popen*>& handles, const Deadline& deadline,
                      std::chrono::nanoseconds limit);

} // namespace detail

/// One child process.
/// Constructing it launches the child unless defer_spawn is given. The constructors throw
/// CalledProcessError (the child's report), OSError, std::bad_alloc, std::invalid_argument for
/// misuse, and the C string `Set output before redirecting error to output`; whatever they throw,
/// every descriptor they opened is closed and any child they started is collected. Destroying a
/// handle never waits for, signals or collects its child (unless kill_on_destroy is given).
/// Movable, not copyable.
///
/// kill, kill_tree, terminate, poll, try_wait, pid, retcode, status_lost, term_signal, usage and
/// pidfd may be called from other threads while one thread waits in wait, wait_tree, communicate
/// or stream; any other use of one handle is one thread at a time.
class Popen : private detail::LaunchSettings {
public:
    /// Launches the command string, split at every blank and tab (no shell unless shell{true}),
    /// with the options applied left to right.
    /// A command string holding a NUL byte throws std::invalid_argument `corvane: the command
    /// string contains a NUL byte`.
    template <typename... Args>
    Popen(const std::string& cmd_args, Args&&... args) : Popen(command_tag(), cmd_args) {
        init_args(std::forward<Args>(args)...);
        finish_construction();
    }

    /// Launches the arguments as given: the first names the program (unless executable is given)
    /// and is its argv[0].
    template <typename... Args>
    Popen(std::initializer_list<const char*> cmd_args, Args&&... args)
        : Popen(command_tag(), cmd_args) {
        init_args(std::forward<Args>(args)...);
        finish_construction();
    }

    /// Launches the arguments given as strings.
    /// One holding a NUL byte throws std::invalid_argument `corvane: argument N contains a NUL
    /// byte` (N from 0); an empty list without executable, `corvane: empty argument list and no
    /// executable`.
    template <typename... Args>
    Popen(std::vector<std::string> cmd_args, Args&&... args)
        : Popen(command_tag(), std::move(cmd_args)) {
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
    /// Never waits for the child to read: bytes still in input()'s buffer go as far as the pipe
    /// takes them at once, and the rest is dropped.
    ~Popen();

    /// Launches a deferred handle.
    /// Throws what a constructor's launch throws; a second call, also after a failed first one
    /// (before or after a child existed), throws std::logic_error `corvane: start_process: the
    /// child was already started`.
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

    /// Sends sig to the child's whole tree. With own_cgroup: every process in its cgroup
    /// (cgroup.kill for SIGKILL; another signal goes to each pid while the cgroup is frozen, so
    /// that none forks or ends in between). With session_leader or process_group{0}: the child's
    /// process group, through its process descriptor where the kernel can (Linux 6.9), so that a
    /// reused group id is never signalled; a descendant that left the group (setsid, setpgid) is
    /// not reached, nor anything once the child is collected.
    /// Throws std::logic_error `corvane: kill_tree: the child has no cgroup or process group of
    /// its own` otherwise, std::invalid_argument `corvane: kill_tree: not a signal number` for a
    /// number outside 1 to 64, OSError for a cgroup that cannot be written.
    void kill_tree(int sig);

    /// With own_cgroup: waits for the child's end, then for every process left in its cgroup,
    /// and removes the cgroup; the child's return code (the recorded one if it was collected
    /// before), 0 before a launch.
    /// Throws std::logic_error `corvane: wait_tree: the child has no cgroup of its own`, OSError.
    int wait_tree();
    /// wait_tree within `limit`; throws TimeoutExpired while the child or its tree runs (the tree
    /// goes on running; the handle stays usable).
    template <typename Rep, typename Period>
    int wait_tree(std::chrono::duration<Rep, Period> limit) {
        return wait_tree_until(detail::Deadline::after(detail::to_nanoseconds(limit)),
                               detail::to_nanoseconds(limit));
    }

    /// What the whole tree in the child's own cgroup used: user and system CPU time (cpu.stat),
    /// peak memory (memory.peak, where the memory controller is on in cgroup v2, else 0); the
    /// other figures are 0. Read now while the cgroup exists, else the figures kept when it was
    /// removed; all 0 without own_cgroup or before the launch. Throws OSError.
    ResourceUsage tree_usage() const;

    /// The child's cgroup directory: cgroup's path, or the own cgroup's once made (kept after
    /// its removal); empty without either option.
    const std::string& cgroup_path() const noexcept { return tree_group.path(); }

    /// The child's process descriptor (Linux), for the caller's own event loop; -1 where there
    /// is none.
    /// Owned by the handle (close-on-exec) and closed once the child has been collected: do not
    /// close it, and copy it to keep it.
    int pidfd() const noexcept { return child_pidfd; }

    /// What the collected child used: CPU time, peak memory, faults, context switches, taken by
    /// the same system call that collected it (wait4). A reference into the handle.
    /// Throws std::logic_error `corvane: usage: the child has not been collected` before that
    /// (also for a handle never started); all zero when its status was lost (status_lost). On
    /// Linux the peak memory is at least what the caller's own memory held (see the reference).
    const ResourceUsage& usage() const;

    /// With overlap_exec: waits until the child has become the program or failed to, and throws
    /// the failure (CalledProcessError, as the constructor would have), here and from every later
    /// call that needs the child. Without it, or once known, returns at once.
    void confirm_launch() { settle_launch(); }

    /// With overlap_exec, until the outcome is known: a descriptor that turns readable (or hangs
    /// up) when it is, for a caller's poll or epoll; -1 otherwise. Owned by the handle and closed
    /// by the call that learns the outcome: take it out of an epoll set before that call.
    int launch_report_fd() const noexcept;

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
    /// again to an interrupted exchange (an empty one counts as none) throws std::invalid_argument
    /// `corvane: communicate: an interrupted exchange goes on with the input it was given; pass no
    /// input`.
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
    ssize_t send(const char* msg, size_t length) {
        settle_launch();
        return stream_set.comm.send(msg, length);
    }
    ssize_t send(const std::vector<char>& msg) {
        settle_launch();
        return stream_set.comm.send(msg);
    }
    ssize_t send(std::string_view msg) {
        settle_launch();
        return stream_set.comm.send(msg.data(), msg.size());
    }
    ///@}

    /// Reads standard output (a pipe or the terminal) up to and including the first `delimiter`
    /// and returns it; whatever arrived after it is kept for the next read, communicate or
    /// stream. At the end of the output it returns what is left without a delimiter (empty when
    /// nothing is: a found reply is never empty).
    /// Throws TimeoutExpired when `limit` passes first, carrying (in output()) what arrived so
    /// far, which is kept as well; std::invalid_argument for an empty delimiter; std::logic_error
    /// when standard output is not read by the caller, or while an interrupted communicate waits
    /// to go on; OSError.
    template <typename Rep, typename Period>
    std::string read_until(std::string_view delimiter, std::chrono::duration<Rep, Period> limit) {
        const std::chrono::nanoseconds ns = detail::to_nanoseconds(limit);
        return read_until_within(delimiter, &ns);
    }
    /// read_until without a limit.
    std::string read_until(std::string_view delimiter) {
        return read_until_within(delimiter, nullptr);
    }

    /// Returns what standard output holds (kept bytes first), or, when it holds nothing, what
    /// arrives first within `limit`; empty at the end of the output.
    /// Throws TimeoutExpired (empty output()) when nothing arrives in time, and as read_until.
    template <typename Rep, typename Period>
    std::string read_some(std::chrono::duration<Rep, Period> limit) {
        const std::chrono::nanoseconds ns = detail::to_nanoseconds(limit);
        return read_some_within(&ns);
    }
    /// read_some without a limit.
    std::string read_some() { return read_some_within(nullptr); }

    /// Sets the window size of the child's terminal; the child's foreground group gets SIGWINCH
    /// when it changes.
    /// Throws std::logic_error when no stream is on PTY, std::invalid_argument for a size outside
    /// 0 to 65535, OSError `ioctl failed`.
    void resize_terminal(int rows, int cols);

    /// The caller's side (master) of the child's terminal, for the caller's own poll or ioctl; -1
    /// without a terminal. Owned by the handle until it is destroyed (the kernel then hangs the
    /// terminal up: a child still on it gets SIGHUP): do not close it.
    /// input(), output() and error() wrap copies of their own of it.
    int terminal_fd() const noexcept { return term.master; }

private:
    // The command alone, checked and stored. The public constructors delegate to these, so that
    // an option or a launch that throws afterwards destroys a whole handle: its destructor is
    // out of line, and the caller's unit needs no code for the members' destructors.
    struct command_tag {};
    Popen(command_tag, const std::string& cmd_args);
    Popen(command_tag, std::initializer_list<const char*> cmd_args);
    Popen(command_tag, std::vector<std::string> cmd_args);

    template <typename F, typename... Args>
    void init_args(F&& first, Args&&... rest) {
        static_assert(!std::is_lvalue_reference<F>::value,
                      "corvane: pass launch options as temporaries or with std::move");
        detail::ArgumentDeducer argd(this);
        argd.set_option(std::forward<F>(first));
        init_args(std::forward<Args>(rest)...);
    }
    void init_args() { populate_c_argv(); }

    void finish_construction();
    void settle_terminal();
    void populate_c_argv();

    friend std::pair<Buffer, Buffer> detail::run_to_end(Popen& p);
    friend detail::RunOutcome detail::finish_run(Popen& p);
    friend class Pipeline;
    friend class ProcessSet;
    friend class Operation; // the exchange a caller's loop drives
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
    int wait_tree_until(const detail::Deadline& deadline, std::chrono::nanoseconds limit);
    bool group_of_its_own() const noexcept;
    void signal_for_end(int sig);
    void kill_and_collect();
    void end_tree() noexcept;
    std::string read_until_within(std::string_view delimiter,
                                  const std::chrono::nanoseconds* limit);
    std::string read_some_within(const std::chrono::nanoseconds* limit);
    detail::Deadline read_deadline(const char* who, const std::chrono::nanoseconds* limit);
    std::string command_line() const;
    void release_pidfd() noexcept;
    int pidfd_copy();
    void prepare_command();
    void launch();
    void fail_launch(const detail::ChildReport& report);
    void launch_overlapped(detail::LaunchPlan& plan);
    void settle_launch() {
        if (launch_pending)
            settle_pending();
    }
    void settle_pending();
    int collect_child();
    void record_status(int status);
    bool reap_if_ended();

    bool child_started = false;
    int child_pid = -1;
    detail::SharedValue<int> exit_code{-1};
    // The pid is no longer ours to signal or ask about.
    detail::SharedValue<bool> child_reaped{false};
    detail::SharedValue<bool> lost_status{false}; // collected by someone else: the code is unknown
    detail::StatusMutex status_mutex;             // held while collecting, and while signalling
    detail::SharedValue<int> child_pidfd{-1};     // the child's process descriptor until collected
    detail::SharedValue<int> end_signal{0};       // the signal that ended the collected child
    ResourceUsage child_usage; // written before child_reaped is set, read only after
    std::optional<std::pair<Buffer, Buffer>> finished_exchange; // streams ended, child had not
    bool launch_tried = false; // a launch began: the handle never launches again
    // With overlap_exec: the launch whose outcome is still to learn, or that failed (kept to
    // throw again); launch_pending says whether there is one, launch_mutex is held to learn it.
    detail::PendingLaunch* pending_launch = nullptr;
    detail::SharedValue<bool> launch_pending{false};
    detail::StatusMutex launch_mutex;
};

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/containment.ipp>
#include <corvane/impl/popen.ipp>
#include <corvane/impl/reading.ipp>
#endif

#endif // CORVANE_POPEN_HPP
