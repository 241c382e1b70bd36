// corvane/run.hpp: commands run to their end (check_output, call, check_call, run and their
// CompletedProcess), waiting on several handles (wait_any), and the line adapter for sinks.
// Above the handle.
#ifndef CORVANE_RUN_HPP
#define CORVANE_RUN_HPP

#include <corvane/popen.hpp>

#include <chrono>      // std::chrono durations
#include <memory>      // std::make_shared
#include <string>      // std::string
#include <string_view> // std::string_view
#include <utility>     // std::forward, std::move
#include <vector>      // std::vector

CORVANE_NAMESPACE_BEGIN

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
    /// What the child used, as Popen::usage gives it.
    ResourceUsage usage;
};

namespace detail {

// Runs the child's exchange to its end, within the handle's timeout option if it has one: on
// expiry the child (its group with session_leader) is killed and collected before
// TimeoutExpired, with the output so far, passes on.
std::pair<Buffer, Buffer> run_to_end(Popen& p);

// A child run to its end, as the convenience calls see it.
struct RunOutcome {
    std::pair<Buffer, Buffer> streams;
    int returncode = 0;
    bool signaled = false;
    bool check = false;
    std::string command;
    std::vector<std::string> args;
    ResourceUsage usage;
};

RunOutcome finish_run(Popen& p);

// Raises the failing command's CalledProcessError: with the message `Command failed` for
// check_output, whose callers match that text, else with its description.
[[noreturn]] void raise_failed(const RunOutcome& r, bool fixed_message);

template <typename Command, typename... Args>
Buffer check_output_impl(Command&& command, Args&&... args) {
    Popen p(std::forward<Command>(command), output{PIPE}, std::forward<Args>(args)...);
    RunOutcome r = finish_run(p);
    if (r.returncode != 0)
        raise_failed(r, true);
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
        raise_failed(r, false);
    return 0;
}

template <typename Command, typename... Args>
CompletedProcess run_impl(Command&& command, Args&&... args) {
    Popen p(std::forward<Command>(command), std::forward<Args>(args)...);
    RunOutcome r = finish_run(p);
    if (r.check && r.returncode != 0)
        raise_failed(r, false);
    CompletedProcess done;
    done.args = std::move(r.args);
    done.returncode = r.returncode;
    done.signaled = r.signaled;
    done.output = r.streams.first.str();
    done.error = r.streams.second.str();
    done.usage = r.usage;
    return done;
}

// The first of the handles whose child ends, collected; null when the deadline passes first.
Popen* wait_any_until(const std::vector<Popen*>& handles, const Deadline& deadline,
                      std::chrono::nanoseconds limit);

// An entry for a sequence of handles; it leaves them as they are.
void pipeline_impl(std::vector<Popen>& cmds);

} // namespace detail

/// Waits for the first of the handles' children to end and returns its handle, the child
/// collected.
/// A handle already collected is returned at once; null entries and handles not started are
/// passed over. Blocks in the kernel on the children's process descriptors (where one is missing
/// it asks at growing intervals). Throws std::invalid_argument `corvane: wait_any: no started
/// child among the handles`, OSError.
Popen* wait_any(const std::vector<Popen*>& handles);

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
/// CalledProcessError `Command failed` on a non-zero return code (describe() tells how it
/// ended), the launch's own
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

/// As call, but a non-zero return code throws CalledProcessError, its message describe() (with
/// cmd(), returncode(), signaled(), and the output of any stream piped); returns 0.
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

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/run.ipp>
#endif

#endif // CORVANE_RUN_HPP
