// corvane/errors.hpp: the exceptions every layer raises (OSError, CalledProcessError,
// TimeoutExpired). The bottom of the tree: it includes only the configuration.
#ifndef CORVANE_ERRORS_HPP
#define CORVANE_ERRORS_HPP

#include <corvane/config.hpp>

#include <chrono>    // std::chrono::nanoseconds, duration
#include <stdexcept> // std::runtime_error
#include <string>    // std::string
#include <utility>   // std::move

CORVANE_NAMESPACE_BEGIN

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
    static std::string describe(const std::string& text, int err_no);

public:
    /// The file concerned (the path of a redirection that could not be opened), else empty.
    const std::string& filename() const noexcept { return file_name; }

private:
    int err = 0;
    std::string file_name;
};

/// A child that failed to start (its own report as message), or a failing command: in
/// check_output its message is `Command failed`, in check_call and run with check it is
/// describe().
/// - A launch failure carries errno_value() (0 for a hook that threw), step() (the call that
///   failed: `execve`, `chdir`, `dup2`, `setsid`, `setuid`, ..., or `preexec_func`) and
///   filename() (the program for execve, the directory for chdir, else empty). The failed child
///   has been collected when it is raised.
/// - A failing command carries cmd(), returncode(), signaled() and whatever standard output and
///   standard error were captured (output(), error()).
class CalledProcessError : public std::runtime_error {
public:
    /// A failure described by its message alone.
    explicit CalledProcessError(const std::string& message)
        : std::runtime_error(message), description(message) {}

    /// A launch that failed at `failed_step` with `err_no`, about `file`.
    CalledProcessError(const std::string& message, std::string failed_step, int err_no,
                       std::string file)
        : std::runtime_error(message), err(err_no), step_name(std::move(failed_step)),
          file_name(std::move(file)),
          description(file_name.empty() ? message : message + ": '" + file_name + "'") {}

    /// A command that ended with the non-zero return code `code`; the message is
    /// `Command failed`.
    CalledProcessError(std::string command, int code, std::string out, std::string errs)
        : CalledProcessError("Command failed", std::move(command), code, false, std::move(out),
                             std::move(errs)) {}

    /// A command that ended with the non-zero return code `code`, the number of the signal that
    /// ended it when `by_signal`; the message is describe().
    CalledProcessError(std::string command, int code, bool by_signal, std::string out,
                       std::string errs)
        : std::runtime_error(describe_command(command, code, by_signal, errs)),
          command_text(std::move(command)), code_(code), by_signal_(by_signal),
          output_text(std::move(out)), error_text(std::move(errs)), description(what()) {}

    /// As above, with the message `message` (check_output's `Command failed`).
    CalledProcessError(const std::string& message, std::string command, int code, bool by_signal,
                       std::string out, std::string errs)
        : std::runtime_error(message), command_text(std::move(command)), code_(code),
          by_signal_(by_signal), output_text(std::move(out)), error_text(std::move(errs)),
          description(describe_command(command_text, code_, by_signal_, error_text)) {}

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
    /// Whether a signal ended the failing command (returncode() is its number); false for a
    /// launch failure.
    bool signaled() const noexcept { return by_signal_; }
    /// The failing command's standard output, where it was captured (else empty).
    const std::string& output() const noexcept { return output_text; }
    /// The failing command's standard error, where it was captured (else empty).
    const std::string& error() const noexcept { return error_text; }
    /// One line for a log. A failing command: ``Command '<cmd>' returned non-zero exit status
    /// N`` or ``Command '<cmd>' died with signal N (<description>)``, then a colon, a blank and the
    /// last line of standard error that holds anything, when it was captured (without its line end,
    /// cut to 256 bytes and `...`). A launch failure: the message, then a colon, a blank and the
    /// file name in single quotes when there is a file. Otherwise the message.
    const std::string& describe() const noexcept { return description; }

private:
    static constexpr size_t max_error_line = 256;

    // The C library's own description of the signal, untranslated where the C library has one
    // without the locale (glibc 2.32 and later).
    static std::string signal_text(int sig);

    // The last line of `errs` that holds anything, without its line end; long ones are cut,
    // never inside a UTF-8 character.
    static std::string last_error_line(const std::string& errs);

    // A failing command's description (see describe()).
    static std::string describe_command(const std::string& command, int code, bool by_signal,
                                        const std::string& errs);

    int err = 0;
    std::string step_name;
    std::string file_name;
    std::string command_text;
    int code_ = 0;
    bool by_signal_ = false;
    std::string output_text;
    std::string error_text;
    std::string description; // after the fields it is built from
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
    static std::string describe(const std::string& command, std::chrono::nanoseconds timeout);
    std::string command_text;
    std::chrono::nanoseconds expired;
    std::string output_text;
    std::string error_text;
};

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/errors.ipp>
#endif

#endif // CORVANE_ERRORS_HPP
