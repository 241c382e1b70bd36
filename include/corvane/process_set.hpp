// corvane/process_set.hpp: many children served by one thread. ProcessSet keeps one persistent
// epoll over every member's process descriptor and pipe ends; run_all, the job runner, is built
// on it. Above the run-to-end calls; no header below includes it.
#ifndef CORVANE_PROCESS_SET_HPP
#define CORVANE_PROCESS_SET_HPP

#include <corvane/run.hpp>

#include <chrono>           // std::chrono::steady_clock, durations
#include <cstddef>          // size_t
#include <cstdint>          // uint64_t
#include <deque>            // std::deque
#include <functional>       // std::function, std::greater
#include <initializer_list> // std::initializer_list
#include <iterator>         // std::forward_iterator_tag
#include <memory>           // std::unique_ptr
#include <queue>            // std::priority_queue
#include <string>           // std::string
#include <string_view>      // std::string_view
#include <tuple>            // std::tuple, std::tuple_cat, std::apply
#include <type_traits>      // std::decay_t, std::is_same
#include <unordered_map>    // std::unordered_map
#include <utility>          // std::move, std::forward, std::pair
#include <vector>           // std::vector

CORVANE_NAMESPACE_BEGIN

/// A set member's standard output, handed to the sink chunk by chunk as it arrives, on the thread
/// that waits on the set; implies output{PIPE} (a later output option replaces the pipe, and the
/// sink then gets nothing). The sink gets one empty view at the stream's end; a null sink drops
/// the stream. Use lines() for whole lines.
struct on_output {
    /// The sink, copied or moved in.
    on_output(Sink s) : value(std::move(s)) {} // NOLINT: implicit, as the other options
    /// The sink.
    Sink value;
};

/// A set member's standard error, as on_output is its standard output; implies error{PIPE}.
struct on_error {
    /// The sink, copied or moved in.
    on_error(Sink s) : value(std::move(s)) {} // NOLINT: implicit, as the other options
    /// The sink.
    Sink value;
};

/// run_all: how many jobs run at once (at least 1).
struct max_parallel {
    /// At most n jobs at once; 0 throws std::invalid_argument from run_all.
    max_parallel(size_t n) : value(n) {} // NOLINT: implicit, as the other options
    /// The number of jobs.
    size_t value;
};

/// run_all: after the first job that fails (a non-zero return code, a timeout), start no other
/// and kill the running ones with SIGKILL, as GNU parallel's `--halt now,fail=1`.
struct fail_fast {
    /// Stops at the first failure unless v is false.
    fail_fast(bool v = true) : value(v) {} // NOLINT: implicit, as the other options
    /// Whether run_all stops at the first failure.
    bool value;
};

namespace detail {

// What a member is told beside its launch options.
struct MemberOptions {
    Sink sinks[2]; // standard output, standard error
    bool has_sink[2] = {false, false};
};

// A launch option passes on to the handle; a member option is kept and passes on as nothing.
template <typename T>
std::tuple<T> take_option(MemberOptions&, T&& option) {
    static_assert(!std::is_lvalue_reference<T>::value,
                  "corvane: pass launch options as temporaries or with std::move");
    return std::tuple<T>(std::forward<T>(option));
}
inline std::tuple<> take_option(MemberOptions& m, on_output&& o) {
    m.sinks[0] = std::move(o.value);
    m.has_sink[0] = true;
    return std::tuple<>();
}
inline std::tuple<> take_option(MemberOptions& m, on_error&& o) {
    m.sinks[1] = std::move(o.value);
    m.has_sink[1] = true;
    return std::tuple<>();
}

template <typename T>
struct is_member_option : std::false_type {};
template <>
struct is_member_option<on_output> : std::true_type {};
template <>
struct is_member_option<on_error> : std::true_type {};

// The pipes the sinks imply, placed before the caller's options so that a later redirection of
// the caller's own wins.
template <bool Output, bool Error>
auto implied_pipes() {
    if constexpr (Output && Error)
        return std::tuple<output, error>(output(PIPE), error(PIPE));
    else if constexpr (Output)
        return std::tuple<output>(output(PIPE));
    else if constexpr (Error)
        return std::tuple<error>(error(PIPE));
    else
        return std::tuple<>();
}

// One child in a set: the handle, its sinks, and what the set watches for it. On the heap, so
// that the handle a caller holds a reference to never moves.
struct SetMember {
    explicit SetMember(Popen&& p) : proc(std::move(p)) {}
    Popen proc;
    Sink sinks[2];
    uint64_t id = 0;
    int pidfd = -1; // taken from the handle while in the set; -1 when the member is polled
    int read_fd[2] = {-1, -1}; // the output ends the set watches (owned by the handle's streams)
    int input_fd = -1;         // the input end while the set watches it for room
    std::string pending;       // input still to write, from pending_done on
    size_t pending_done = 0;
    int input_flags = -1;           // the input end's flags before the set made it non-blocking
    bool close_input_after = false; // the input closes once pending is written
    bool input_closed = false;
    bool collected = false;
    bool returned = false; // handed out by wait_next or try_next
    bool queued = false;   // on the list of ended members
    bool timed_out = false;
    bool removed = false; // taken out of the set during a round, destroyed at its end
    bool has_deadline = false;
    std::chrono::steady_clock::time_point deadline{};
    size_t polled_at = static_cast<size_t>(-1); // position among the polled members
    SetMember* next_done = nullptr;
};

class JobRunner;

} // namespace detail

/// A set of running children served by one thread: launch or add children, then take each as it
/// ends with wait_next, while the set hands every member's output to its sinks and writes the
/// input it was given.
/// One epoll holds every member's process descriptor and watched pipe ends; each wake-up costs
/// in proportion to the members that are ready. A member without a process descriptor (an old
/// kernel, or a descriptor table close to its limit) is asked about by its pid alone, at growing
/// intervals, never by waiting for any child: children that are not members are never collected,
/// and no signal handler is installed.
///
/// While a handle is a member, the set waits for it: wait, poll, try_wait, communicate, stream
/// and reading or writing its watched streams are the set's (kill, terminate, pid and retcode
/// are the caller's; pidfd() gives -1, the set holding the descriptor). One set is used by one
/// thread at a time: no call of a set may overlap another call of the same set, and the sinks,
/// which run inside wait_next and try_next, may call remove, erase, feed and close_input, but not
/// wait_next or try_next. Members' kill and terminate may be called from other threads.
/// Neither copyable nor movable.
class ProcessSet {
public:
    /// An empty set. Throws OSError `epoll_create1 failed`.
    ProcessSet();
    ProcessSet(const ProcessSet&) = delete;
    ProcessSet& operator=(const ProcessSet&) = delete;
    /// Destroys the members' handles, each as Popen's destructor does (the children left running
    /// unless kill_on_destroy was given).
    ~ProcessSet();

    /// Launches a child into the set: the command and launch options as for a Popen, plus
    /// on_output and on_error. With input_text the set writes the text and closes the input; with
    /// timeout the member is killed (SIGKILL, its group with session_leader) at that deadline,
    /// counted from now, and then collected (timed_out tells).
    /// Two options come before the caller's, who may give them otherwise:
    /// - overlap_exec{true}: a member's launch does not wait for its exec, so that a set starts
    ///   children about twice as fast. A failure to start (missing program, bad directory...) is
    ///   then thrown by wait_next or try_next as the member ends, as the same CalledProcessError
    ///   the constructor would throw, and the member is returned later like any other.
    /// - close_fds{true}: no member inherits the caller's other descriptors (pass_fds still
    ///   passes some), and each child copies only the descriptors it keeps, whatever the set
    ///   holds.
    /// Returns the member's handle, owned by the set. Throws what the Popen constructor throws;
    /// when the set cannot take the child (OSError `epoll_ctl failed`, std::bad_alloc) the child
    /// is killed and collected before the exception passes on.
    ///@{
    template <typename... Args>
    Popen& add(const std::string& command, Args&&... args) {
        return launch_member(command, std::forward<Args>(args)...);
    }
    template <typename... Args>
    Popen& add(std::initializer_list<const char*> command, Args&&... args) {
        return launch_member(command, std::forward<Args>(args)...);
    }
    template <typename... Args>
    Popen& add(std::vector<std::string> command, Args&&... args) {
        return launch_member(std::move(command), std::forward<Args>(args)...);
    }
    ///@}

    /// Takes a started handle into the set, with on_output and on_error for the streams that are
    /// pipes; its input_text and timeout options apply as for a launched member, the deadline
    /// counted from now. A handle already collected is a member that has ended.
    /// Throws std::invalid_argument `corvane: ProcessSet::add: the handle has no child` for a
    /// handle never started; otherwise as add with a command.
    template <typename... Opts>
    Popen& add(Popen&& handle, Opts&&... member_options) {
        static_assert((detail::is_member_option<std::decay_t<Opts>>::value && ...),
                      "corvane: a handle added to a set takes on_output and on_error only");
        detail::MemberOptions mo;
        (void)std::tuple_cat(detail::take_option(mo, std::forward<Opts>(member_options))...);
        return insert(std::move(handle), std::move(mo));
    }

    /// The next member to end: collected, its output streams delivered to their end; never the
    /// same member twice. Null when no member is left that has not been returned. Throws OSError
    /// (`epoll_wait failed`, `waitpid failed`), and what a sink throws (the set stays usable).
    Popen* wait_next() { return next_until(detail::Deadline()); }

    /// wait_next within `limit`; throws TimeoutExpired (command `wait_next`) when no member ends
    /// in time.
    template <typename Rep, typename Period>
    Popen* wait_next(std::chrono::duration<Rep, Period> limit) {
        const std::chrono::nanoseconds ns = detail::to_nanoseconds(limit);
        Popen* done = next_until(detail::Deadline::after(ns));
        if (done == nullptr && pending_members != 0)
            throw TimeoutExpired("wait_next", ns);
        return done;
    }

    /// One step without blocking, for the caller's own event loop: delivers the output that is
    /// ready, writes input, applies deadlines, and returns a member that has ended (as wait_next
    /// would), or null. Call it while it returns members once fileno() is readable.
    Popen* try_next();

    /// The set's epoll descriptor, for the caller's poll, epoll or event library: readable when
    /// try_next has work (member ends, output, room for input, deadlines, polling of members
    /// without a process descriptor). Owned by the set: watch it, never read or close it.
    int fileno() const noexcept { return epoll_fd; }

    /// Queues data for the member's standard input, written as the pipe takes room while the set
    /// waits. Throws std::invalid_argument `corvane: ProcessSet::feed: the member's input is not
    /// a pipe` or `... is closed`, and for a handle that is not a member.
    void feed(Popen& member, std::string_view data);

    /// Closes the member's standard input once what was fed has been written.
    void close_input(Popen& member);

    /// Takes the handle out of the set and gives it back, its child untouched (running or
    /// collected); its sinks are destroyed, without a last empty view. Throws
    /// std::invalid_argument `corvane: ProcessSet: the handle is not a member of this set`.
    Popen remove(Popen& member);

    /// Takes the member out and destroys its handle (as Popen's destructor does).
    void erase(Popen& member) { (void)remove(member); }

    /// Whether the member was killed at its deadline.
    bool timed_out(const Popen& member) const;

    /// Whether the handle is a member of this set.
    bool contains(const Popen& member) const noexcept;

    /// The number of members, ended ones included until removed.
    size_t size() const noexcept { return members.size(); }
    /// Whether the set has no member.
    bool empty() const noexcept { return members.empty(); }

    /// Iterates over the members' handles, in no particular order; adding or removing a member
    /// invalidates the iterators.
    template <typename Inner, typename Value>
    class basic_iterator {
    public:
        /// A forward iterator.
        using iterator_category = std::forward_iterator_tag;
        /// A member's handle.
        using value_type = Popen;
        /// The distance between two iterators.
        using difference_type = std::ptrdiff_t;
        /// A pointer to a member's handle.
        using pointer = Value*;
        /// A reference to a member's handle.
        using reference = Value&;
        /// An iterator that points nowhere.
        basic_iterator() = default;
        /// The iterator at a place of the set's table.
        explicit basic_iterator(Inner i) : at(i) {}
        /// The member's handle.
        reference operator*() const { return at->second->proc; }
        /// The member's handle.
        pointer operator->() const { return &at->second->proc; }
        /// The next member.
        basic_iterator& operator++() {
            ++at;
            return *this;
        }
        /// The next member; gives this one.
        basic_iterator operator++(int) {
            basic_iterator old = *this;
            ++at;
            return old;
        }
        /// Whether both point at the same member.
        bool operator==(const basic_iterator& o) const { return at == o.at; }
        /// Whether they point at different members.
        bool operator!=(const basic_iterator& o) const { return at != o.at; }

    private:
        Inner at{};
    };
    /// The set's table of members, by handle.
    using Members = std::unordered_map<const Popen*, std::unique_ptr<detail::SetMember>>;
    /// Iterates over the members' handles.
    using iterator = basic_iterator<Members::iterator, Popen>;
    /// Iterates over the members' handles, read-only.
    using const_iterator = basic_iterator<Members::const_iterator, const Popen>;
    /// The first member.
    iterator begin() noexcept { return iterator(members.begin()); }
    /// Past the last member.
    iterator end() noexcept { return iterator(members.end()); }
    /// The first member.
    const_iterator begin() const noexcept { return const_iterator(members.begin()); }
    /// Past the last member.
    const_iterator end() const noexcept { return const_iterator(members.end()); }

private:
    friend class detail::JobRunner;

    template <typename Command, typename... Args>
    Popen& launch_member(Command&& command, Args&&... args) {
        constexpr bool wants_output = (std::is_same<std::decay_t<Args>, on_output>::value || ...);
        constexpr bool wants_error = (std::is_same<std::decay_t<Args>, on_error>::value || ...);
        detail::MemberOptions mo;
        auto launch_options = std::tuple_cat(std::make_tuple(overlap_exec{true}, close_fds{true}),
                                             detail::implied_pipes<wants_output, wants_error>(),
                                             detail::take_option(mo, std::forward<Args>(args))...);
        return std::apply(
            [&](auto&&... opts) -> Popen& {
                return insert(Popen(std::forward<Command>(command), std::move(opts)...),
                              std::move(mo));
            },
            std::move(launch_options));
    }

    Popen& insert(Popen&& handle, detail::MemberOptions&& mo);
    Popen* next_until(const detail::Deadline& deadline);
    Popen* pop_done() noexcept;
    void step(int timeout_ms);
    void dispatch(uint64_t data);
    void collect(detail::SetMember& m);
    bool watch_launch(detail::SetMember& m, int reserved);
    void confirm_launches();
    void read_stream(detail::SetMember& m, int which);
    void end_stream(detail::SetMember& m, int which, bool drain);
    void write_input(detail::SetMember& m);
    void end_input(detail::SetMember& m);
    void watch(int fd, uint64_t data, uint32_t events);
    void unwatch(int& fd) noexcept;
    void mark_if_done(detail::SetMember& m);
    void apply_deadlines(std::chrono::steady_clock::time_point now);
    void poll_members(std::chrono::steady_clock::time_point now);
    void stop_polling(detail::SetMember& m) noexcept;
    void arm_timer();
    void drop_from_done(detail::SetMember& m) noexcept;
    detail::SetMember& member_of(const Popen& p) const;

    // The parts of a handle the job runner reads.
    static std::vector<std::string> args_of(const Popen& p) { return p.arg_list; }
    static std::string command_of(const Popen& p) { return p.command_line(); }
    static bool check_of(const Popen& p) { return p.run_check; }
    static std::chrono::nanoseconds timeout_of(const Popen& p) { return p.run_timeout; }

    int epoll_fd = -1;
    int timer_fd = -1; // made at the first deadline or polled member
    std::chrono::steady_clock::time_point timer_at = std::chrono::steady_clock::time_point::max();
    Members members;
    std::unordered_map<uint64_t, detail::SetMember*> by_id; // what an epoll event names
    uint64_t last_id = 0;
    size_t pending_members = 0; // not yet returned
    detail::SetMember* done_head = nullptr;
    detail::SetMember* done_tail = nullptr;
    // Member deadlines, earliest first; an entry whose member is gone is passed over.
    using DeadlineEntry = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
    std::priority_queue<DeadlineEntry, std::vector<DeadlineEntry>, std::greater<DeadlineEntry>>
        deadlines;
    // Members without a process descriptor, asked about at growing intervals.
    std::vector<detail::SetMember*> polled;
    std::chrono::steady_clock::time_point next_poll{};
    std::chrono::microseconds poll_pause{0};
    // While events are dispatched: removed members wait here, since a sink may remove its own.
    bool dispatching = false;
    std::vector<std::unique_ptr<detail::SetMember>> graveyard;
    std::vector<char> chunk; // the read buffer all members share
    std::deque<uint64_t>
        unconfirmed; // members whose launch's outcome is still to learn, oldest first
};

namespace detail {

// The loop of run_all: at most K members at once, one result per command in command order.
class JobRunner {
public:
    using Launch = std::function<Popen(size_t)>;
    static std::vector<CompletedProcess> run(size_t count, size_t parallel, bool stop_at_failure,
                                             const Launch& launch,
                                             const std::vector<std::vector<std::string>>& args);
};

// A copy of each launch option for every job. A redirection owns descriptors, so each job gets
// its own: a fresh pipe for PIPE, a copy of the file or descriptor otherwise.
template <typename T>
T replicate(const T& option) {
    static_assert(std::is_copy_constructible<T>::value,
                  "corvane: run_all gives each job a copy of every option; this one cannot be "
                  "copied");
    return T(option);
}
input replicate(const input& option);
output replicate(const output& option);
error replicate(const error& option);

inline std::vector<std::string> job_args(const std::string& command) {
    return util::split(command, " \t");
}
inline std::vector<std::string> job_args(const std::vector<std::string>& command) {
    return command;
}

template <typename T>
bool take_job_option(bool&, const T&) {
    return false;
}
inline bool take_job_option(bool& stop_at_failure, const fail_fast& f) {
    stop_at_failure = f.value;
    return true;
}

// Every option but fail_fast, copied for one job.
template <typename T>
auto job_option(const T& option) {
    if constexpr (std::is_same<T, fail_fast>::value)
        return std::tuple<>();
    else
        return std::tuple<T>(replicate(option));
}

template <typename Command, typename... Args>
std::vector<CompletedProcess> run_all_impl(const std::vector<Command>& commands, max_parallel k,
                                           const Args&... options) {
    bool stop_at_failure = false;
    (void)std::initializer_list<bool>{take_job_option(stop_at_failure, options)...};
    std::vector<std::vector<std::string>> args;
    args.reserve(commands.size());
    for (const Command& c : commands)
        args.push_back(job_args(c));
    JobRunner::Launch launch = [&commands, &options...](size_t i) {
        return std::apply(
            [&](auto&&... opts) {
                return Popen(commands[i], overlap_exec{true}, close_fds{true}, std::move(opts)...);
            },
            std::tuple_cat(job_option(options)...));
    };
    return JobRunner::run(commands.size(), k.value, stop_at_failure, launch, args);
}

} // namespace detail

/// Runs every command, at most `parallel` at once in the order given, and returns one
/// CompletedProcess per command, in the order given. The options (launch options, input_text,
/// timeout, check, fail_fast) apply to every job; each job gets its own copy, with its own pipe
/// for PIPE. A job's timeout counts from its own start; at it the job is killed with SIGKILL and
/// collected (its result: signaled, SIGKILL). With output{PIPE} or error{PIPE} the stream is
/// captured into the result.
/// Without fail_fast every job runs; then check{true} throws the first failure in command order:
/// TimeoutExpired for a job killed at its timeout, CalledProcessError for a non-zero code. With
/// fail_fast{true} the first job to fail stops the run: no other job starts, the running ones are
/// killed with SIGKILL and collected; check{true} then throws that job's failure. A job never
/// started has returncode -1 and its command split at blanks and tabs (or its argument list) as
/// args. Jobs launch as a set's members do: without waiting for the exec, and closing the
/// caller's other descriptors (overlap_exec{false}, close_fds{false} among the options say
/// otherwise). A job that cannot be started throws its launch
/// error as soon as that is known, after the running jobs are killed and collected; a job whose
/// status another waiter took throws OSError `waitpid failed`
/// once all have ended. Throws std::invalid_argument `corvane: run_all: max_parallel must be at
/// least 1`.
///@{
template <typename... Args>
std::vector<CompletedProcess> run_all(const std::vector<std::string>& commands,
                                      max_parallel parallel, Args&&... options) {
    return detail::run_all_impl(commands, parallel, options...);
}
template <typename... Args>
std::vector<CompletedProcess> run_all(const std::vector<std::vector<std::string>>& commands,
                                      max_parallel parallel, Args&&... options) {
    return detail::run_all_impl(commands, parallel, options...);
}
///@}

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/process_set.ipp>
#endif

#endif // CORVANE_PROCESS_SET_HPP
