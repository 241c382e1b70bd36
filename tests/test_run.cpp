// The calls that run a child to its end (call, check_call, run, check_output): return codes and
// signals, what they capture and only when asked, input_text, check, timeout, and what their
// exceptions carry; a launch's failure and a redirection's; Buffer's views; string_view input.
#include "support.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using corvane::Buffer;
using corvane::Popen;
using support::case_name;
using support::ProcessTest;
using support::read_file;
using support::TempDir;
using support::with_options;
using Args = std::vector<std::string>;

// Read by the tables and by split4 below; split4 is built from it during static initialisation,
// which runs top to bottom within a file, so this definition must stay above it.
const std::string P = support::probe();

// The first enumerator drives a Popen object by hand, the rest name the one-call functions. Only
// the LaunchFailure table uses popen; the other tables keep to the functions.
enum class Entry { popen, call, check_call, run, check_output };

// Supplies the part of a parameterised test's name that tells the entries apart, so each result
// must be letters, digits and underscores, which is all GoogleTest accepts in a name.
const char* entry_name(Entry e) {
    switch (e) {
    case Entry::popen:
        return "popen";
    case Entry::call:
        return "call";
    case Entry::check_call:
        return "check_call";
    case Entry::run:
        return "run";
    case Entry::check_output:
        return "check_output";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks for it can point out an enumerator added without a name.
    return "?";
}

// Where a stream goes: left alone (inherited), a pipe, the null device, a file; error may follow
// output.
enum class To { none, pipe, devnull, file, follow };

// A row's options, built afresh for each call (options open descriptors as they are made).
struct Request {
    // To::follow has a meaning for err alone: invoke's switch on out sends it to the default
    // branch, the same as To::none.
    To out = To::none;
    To err = To::none;
    // Optional because an absent input and an empty one are different requests: with "" an
    // input_text option is still built, and the child is expected to see an immediate end of
    // input.
    std::optional<std::string> text;
    // Unset means that no check option is passed at all, while false passes check{false}; the
    // run_check_false row needs the second.
    std::optional<bool> check;
    std::optional<std::chrono::milliseconds> limit;
    // Unlike text, an empty string here cannot be requested as a value: invoke reads it as "pass
    // no cwd option".
    std::string cwd;             // "" for none
    std::function<void()> hook;  // empty for none
    bool command_string = false; // the command as one string, else a vector
    std::string command_text;    // the string form, when command_string
};

// Everything a call left: its result or what it raised.
struct Outcome {
    // Stays -1 when the call raises before a code is stored. No row expects -1, so a missing
    // result cannot pass for a real one.
    int code = -1;
    // Only the run entry fills this, since the other entries hand invoke no such flag; a test must
    // not compare it for them.
    bool signaled = false;
    std::string out;
    std::string err;
    std::vector<std::string> args;
    std::string raised; // "", "CalledProcessError", "TimeoutExpired", "OSError", other
    std::string what;
    // Comes from cmd() of a CalledProcessError or from command() of a TimeoutExpired, so tests of
    // both kinds compare the same field.
    std::string cmd;
    int returncode = 0;
    std::string ex_out;
    std::string ex_err;
    // Filled from CalledProcessError as well as from OSError; 0 otherwise.
    int errno_value = 0;
    std::string step;
    std::string filename;
};

// Turns a row into one real call. The request decides which optionals are engaged, with_options
// calls the lambda back with a pack of options, and the lambda picks the entry and stores its
// result. A std::exception from any of this becomes fields of the Outcome, so tests compare plain
// values and need no try blocks. The file argument matters only when out or err is To::file;
// callers without one pass an empty string.
Outcome invoke(Entry entry, const Args& args, const Request& s, const std::string& file) {
    Outcome o;
    std::optional<corvane::output> out;
    std::optional<corvane::error> err;
    std::optional<corvane::input_text> text;
    std::optional<corvane::check> chk;
    std::optional<corvane::timeout> limit;
    std::optional<corvane::cwd> dir;
    std::optional<corvane::preexec_func> hook;
    // The options are built inside the try as well: a file option opens its file on construction,
    // so a failure to open is recorded just like a failure of the call itself.
    try {
        switch (s.out) {
        case To::pipe:
            out.emplace(corvane::PIPE);
            break;
        case To::devnull:
            out.emplace(corvane::DEVNULL);
            break;
        case To::file:
            out.emplace(file);
            break;
        // Covers To::none and To::follow: the optional stays disengaged and no output option is
        // asked for.
        default:
            break;
        }
        switch (s.err) {
        case To::pipe:
            err.emplace(corvane::PIPE);
            break;
        case To::devnull:
            err.emplace(corvane::DEVNULL);
            break;
        case To::file:
            err.emplace(file);
            break;
        case To::follow:
            // Sends standard error wherever standard output goes. With output on a pipe, "spew 3"
            // is therefore expected as "abcABC" in the output and nothing in the error.
            err.emplace(corvane::STDOUT);
            break;
        default:
            break;
        }
        // Tests the optional, not the string, so an empty text still engages the option.
        if (s.text)
            text.emplace(*s.text);
        // Tests whether a value was given, not the value: check{false} must reach the call too.
        if (s.check)
            chk.emplace(*s.check);
        if (s.limit)
            limit.emplace(*s.limit);
        if (!s.cwd.empty())
            dir.emplace(s.cwd);
        // The lambda holds its own copy of the function, so the option does not refer back into
        // the request.
        if (s.hook)
            hook.emplace([h = s.hook] { h(); });
        // The number and types of the options differ from row to row, hence a generic lambda over
        // a pack. Everything is captured by reference, which is sound only while the callback runs
        // before invoke returns.
        with_options(
            [&](auto&&... opts) {
                // Generic over the command as well, because a string and a vector are different
                // argument types; each of the two calls at the end instantiates the whole switch
                // for its own type.
                auto go = [&](auto&& command) {
                    switch (entry) {
                    case Entry::popen: {
                        // The manual equivalent of the one-call functions: start, communicate
                        // until the streams are done, and only then ask for the code.
                        Popen p(command, std::forward<decltype(opts)>(opts)...);
                        std::pair<Buffer, Buffer> r = p.communicate();
                        o.code = p.retcode();
                        o.out = r.first.str();
                        o.err = r.second.str();
                        break;
                    }
                    // Only a number comes back, so output, error and signaled keep their defaults;
                    // what such a child wrote can be checked only through a file.
                    case Entry::call:
                        o.code = corvane::call(command, std::forward<decltype(opts)>(opts)...);
                        break;
                    case Entry::check_call:
                        o.code =
                            corvane::check_call(command, std::forward<decltype(opts)>(opts)...);
                        break;
                    // The one entry whose result carries everything: code, signal flag, both
                    // captures and the argument list as the library saw it.
                    case Entry::run: {
                        corvane::CompletedProcess done =
                            corvane::run(command, std::forward<decltype(opts)>(opts)...);
                        o.code = done.returncode;
                        o.signaled = done.signaled;
                        o.out = done.output;
                        o.err = done.error;
                        o.args = done.args;
                        break;
                    }
                    case Entry::check_output:
                        o.out =
                            corvane::check_output(command, std::forward<decltype(opts)>(opts)...)
                                .str();
                        // check_output returns the captured bytes and no code. A failing command
                        // raises instead, so reaching this line stands for 0, and the rows can
                        // compare code for every entry.
                        o.code = 0;
                        break;
                    }
                };
                // The string form ignores args altogether; a test may pass both, as FailingCommand
                // does.
                if (s.command_string)
                    go(s.command_text);
                else
                    go(args);
            },
            out, err, text, chk, limit, dir, hook);
    } catch (const corvane::CalledProcessError& e) {
        // The same type reports a command that ended badly and a launch that failed. All accessors
        // are copied because step, errno_value and filename tell the two apart: FailingCommand
        // expects an empty step, LaunchFailure a named one.
        o.raised = "CalledProcessError";
        o.what = e.what();
        o.cmd = e.cmd();
        o.returncode = e.returncode();
        o.ex_out = e.output();
        o.ex_err = e.error();
        o.errno_value = e.errno_value();
        o.step = e.step();
        o.filename = e.filename();
    } catch (const corvane::TimeoutExpired& e) {
        // There is no exit status to copy here, so returncode keeps its default 0, which must not
        // be read as success.
        o.raised = "TimeoutExpired";
        o.what = e.what();
        o.cmd = e.command();
        o.ex_out = e.output();
        o.ex_err = e.error();
    } catch (const corvane::OSError& e) {
        o.raised = "OSError";
        o.what = e.what();
        o.errno_value = e.errno_value();
        o.filename = e.filename();
    } catch (const std::exception& e) {
        // Catches the remaining standard exceptions, and so has to come last. An unexpected type
        // then shows up as a mismatch of raised, with its text in the message, instead of ending
        // the test with an uncaught exception.
        o.raised = "other";
        o.what = e.what();
    }
    return o;
}

// ---------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------

struct RunCase {
    std::string name;
    // Selects which of the following columns count: out is filled for run and check_output, err
    // and signaled for run only.
    Entry entry;
    Args args;
    Request request;
    int code;
    // Compared for run rows only. The true in call_killed_by_9 documents the case but is not
    // checked, because call returns nothing but the number.
    bool signaled;
    std::string out;  // captured standard output (run, check_output)
    std::string err;  // captured standard error (run)
    // Each row is checked, including those that redirect nothing to a file; they rely on read_file
    // giving an empty string for a path that was not created.
    std::string file; // what the file option's file holds afterwards
    // GoogleTest finds this friend by argument-dependent lookup and prints the row's name. Without
    // it a failure would show the raw bytes of the struct.
    friend void PrintTo(const RunCase& row, std::ostream* os) { *os << row.name; }
};

class Results : public ProcessTest, public ::testing::WithParamInterface<RunCase> {};

// One body serves the whole table. Fields an entry cannot fill keep Outcome's defaults, so a call
// row has to expect empty out and err even if its child wrote plenty.
TEST_P(Results, CodeCapturesAndFile) {
    const RunCase& c = GetParam();
    TempDir dir;
    const Outcome o = invoke(c.entry, c.args, c.request, dir / "f");
    // Not fatal on purpose of the later checks: if something was raised, its text is printed here
    // and the remaining comparisons still show what was left.
    EXPECT_EQ(o.raised, "") << o.what;
    EXPECT_EQ(o.code, c.code);
    // call, check_call and check_output expose neither the flag nor the arguments, so comparing
    // them would test only the defaults in Outcome.
    if (c.entry == Entry::run) {
        EXPECT_EQ(o.signaled, c.signaled);
        EXPECT_EQ(o.args, c.args);
    }
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(read_file(dir / "f"), c.file);
}

// The start of each request in the tables. The helpers below take a Request by value and return
// the changed copy, so they nest in one expression: checked(with_text(out_err(...), "q"), true).
Request out_err(To out, To err) {
    Request s;
    s.out = out;
    s.err = err;
    return s;
}

// Setting the optional even for "" is what separates run_empty_input_text from a row without
// input.
Request with_text(Request s, std::string text) {
    s.text = std::move(text);
    return s;
}

Request checked(Request s, bool value) {
    s.check = value;
    return s;
}

// 1 << 20 is 1048576 bytes, the count that check_call_mebibyte_of_input expects back, and more
// than a pipe holds by default on Linux (64 KiB). In run_mebibyte_each_way a caller that wrote all
// its input before reading would block for ever, with the child blocked on its own full output
// pipe.
const std::string mebibyte(size_t{1} << 20, 'm');

// Short name for the tables. Rows use it for streams they do not look at, so that the children's
// output does not mix with the test report.
const To N = To::devnull;

// The columns are name, entry, args, request, code, signaled, out, err and file. run_exit_15 and
// run_killed_by_15 belong together: both give code 15, and only signaled tells an exit status from
// a signal number. The spew rows send one stream at a time to a pipe, a file or the null device;
// "spew 3" is expected to put "abc" on output and "ABC" on error, so a mix-up of the streams shows
// at once.
INSTANTIATE_TEST_SUITE_P(
    Table, Results,
    ::testing::Values(
        // Return codes and signals.
        RunCase{"run_exit_0", Entry::run, {P, "exit", "0"}, out_err(N, N), 0, false, "", "", ""},
        RunCase{"run_exit_7", Entry::run, {P, "exit", "7"}, out_err(N, N), 7, false, "", "", ""},
        RunCase{
            "run_exit_255", Entry::run, {P, "exit", "255"}, out_err(N, N), 255, false, "", "", ""},
        RunCase{"run_exit_15", Entry::run, {P, "exit", "15"}, out_err(N, N), 15, false, "", "", ""},
        RunCase{
            "run_killed_by_15", Entry::run, {P, "kill", "15"}, out_err(N, N), 15, true, "", "", ""},
        RunCase{
            "run_killed_by_9", Entry::run, {P, "kill", "9"}, out_err(N, N), 9, true, "", "", ""},
        RunCase{"call_exit_0", Entry::call, {P, "exit", "0"}, out_err(N, N), 0, false, "", "", ""},
        RunCase{"call_exit_7", Entry::call, {P, "exit", "7"}, out_err(N, N), 7, false, "", "", ""},
        RunCase{
            "call_killed_by_9", Entry::call, {P, "kill", "9"}, out_err(N, N), 9, true, "", "", ""},
        RunCase{"check_call_exit_0",
                Entry::check_call,
                {P, "exit", "0"},
                out_err(N, N),
                0,
                false,
                "",
                "",
                ""},
        // Captured only when asked for.
        RunCase{"run_captures_output",
                Entry::run,
                {P, "spew", "3"},
                out_err(To::pipe, N),
                0,
                false,
                "abc",
                "",
                ""},
        RunCase{"run_captures_error",
                Entry::run,
                {P, "spew", "3"},
                out_err(N, To::pipe),
                0,
                false,
                "",
                "ABC",
                ""},
        RunCase{"run_captures_both",
                Entry::run,
                {P, "spew", "3"},
                out_err(To::pipe, To::pipe),
                0,
                false,
                "abc",
                "ABC",
                ""},
        RunCase{"run_error_follows_output",
                Entry::run,
                {P, "spew", "3"},
                out_err(To::pipe, To::follow),
                0,
                false,
                "abcABC",
                "",
                ""},
        RunCase{"run_output_to_a_file_is_not_captured",
                Entry::run,
                {P, "spew", "3"},
                out_err(To::file, To::pipe),
                0,
                false,
                "",
                "ABC",
                "abc"},
        RunCase{"run_error_to_a_file_is_not_captured",
                Entry::run,
                {P, "spew", "3"},
                out_err(To::pipe, To::file),
                0,
                false,
                "abc",
                "",
                "ABC"},
        RunCase{
            "run_nothing_asked", Entry::run, {P, "spew", "3"}, out_err(N, N), 0, false, "", "", ""},
        RunCase{"call_output_to_a_file",
                Entry::call,
                {P, "spew", "3"},
                out_err(To::file, N),
                0,
                false,
                "",
                "",
                "abc"},
        RunCase{"check_output_captures_output_only",
                Entry::check_output,
                {P, "spew", "3"},
                out_err(To::none, N),
                0,
                false,
                "abc",
                "",
                ""},
        // Input.
        RunCase{"run_input_text",
                Entry::run,
                {P, "echo"},
                with_text(out_err(To::pipe, N), "hi"),
                0,
                false,
                "hi",
                "",
                ""},
        RunCase{"run_empty_input_text",
                Entry::run,
                {P, "split", "0"},
                with_text(out_err(To::pipe, To::pipe), ""),
                0,
                false,
                "out:",
                "err:",
                ""},
        RunCase{"call_input_text",
                Entry::call,
                {P, "count"},
                with_text(out_err(To::file, N), "abc"),
                0,
                false,
                "",
                "",
                "3\n"},
        RunCase{"check_call_mebibyte_of_input",
                Entry::check_call,
                {P, "count"},
                with_text(out_err(To::file, N), mebibyte),
                0,
                false,
                "",
                "",
                "1048576\n"},
        RunCase{"check_output_input_text",
                Entry::check_output,
                {P, "echo"},
                with_text(out_err(To::none, N), "x y"),
                0,
                false,
                "x y",
                "",
                ""},
        RunCase{"run_mebibyte_each_way",
                Entry::run,
                {P, "echo"},
                with_text(out_err(To::pipe, N), mebibyte),
                0,
                false,
                mebibyte,
                "",
                ""},
        // A child that reads nothing ends the input quietly: no SIGPIPE reaches the caller.
        RunCase{"run_input_never_read",
                Entry::run,
                {P, "exit", "5"},
                with_text(out_err(N, N), mebibyte),
                5,
                false,
                "",
                "",
                ""},
        // check{false} and call report a failing code without raising.
        RunCase{"run_check_false",
                Entry::run,
                {P, "split", "4"},
                checked(with_text(out_err(To::pipe, To::pipe), "q"), false),
                4,
                false,
                "out:q",
                "err:q",
                ""},
        RunCase{"call_failing_code",
                Entry::call,
                {P, "exit", "4"},
                out_err(N, N),
                4,
                false,
                "",
                "",
                ""}),
    case_name<RunCase>);

// ---------------------------------------------------------------------------------------------
// A failing command
// ---------------------------------------------------------------------------------------------

struct FailCase {
    std::string name;
    Entry entry;
    Request request;
    // The command line the exception should carry: the words joined by spaces for a vector, the
    // text unchanged for a string.
    std::string cmd;
    int returncode;
    std::string output;
    // Doubles as the tail of the expected message, so it must be a single line: the message quotes
    // only the last line of standard error while error() returns all of it.
    std::string error;
    friend void PrintTo(const FailCase& row, std::ostream* os) { *os << row.name; }
};

class FailingCommand : public ProcessTest, public ::testing::WithParamInterface<FailCase> {};

// The message (check_output's fixed "Command failed", else the description with standard
// error's last line), the command line, the code and whatever was captured on each stream.
TEST_P(FailingCommand, RaisesCalledProcessErrorWithItsParts) {
    const FailCase& c = GetParam();
    TempDir dir;
    // The vector given here is used only by rows without command_string; the others run their own
    // command_text, which must also end with status 4.
    const Outcome o = invoke(c.entry, {P, "split", "4"}, c.request, dir / "f");
    // Fatal, because the fields checked below mean nothing if another exception, or none, arrived.
    ASSERT_EQ(o.raised, "CalledProcessError") << o.what;
    // With "err:q" captured the text ends "exit status 4: err:q"; with nothing captured it stops
    // after the 4, without a colon. The status is written out in the literal, so a row with
    // another returncode would need this line changed too.
    const std::string described = "Command '" + c.cmd + "' returned non-zero exit status 4" +
                                  (c.error.empty() ? "" : ": " + c.error);
    // check_output's message does not depend on the row, even when standard error was captured;
    // its details are reachable only through the accessors checked next.
    EXPECT_EQ(o.what, c.entry == Entry::check_output ? "Command failed" : described);
    EXPECT_EQ(o.cmd, c.cmd);
    EXPECT_EQ(o.returncode, c.returncode);
    EXPECT_EQ(o.ex_out, c.output);
    EXPECT_EQ(o.ex_err, c.error);
    // An empty step and a zero errno mark a command that did start and then failed, as opposed to
    // a failed launch.
    EXPECT_EQ(o.step, "");
    EXPECT_EQ(o.errno_value, 0);
}

// Switches a request to the string form. The args handed to invoke are then ignored, so the text
// has to name the program itself.
Request as_string(Request s, std::string text) {
    s.command_string = true;
    s.command_text = std::move(text);
    return s;
}

// What a vector {P, "split", "4"} should look like once joined. It depends on P being initialised
// first.
const std::string split4 = P + " split 4";

// Each row feeds a short text to "split 4", which is expected to return it on both streams behind
// "out:" and "err:" and end with 4. The rows vary what is captured: a stream sent to the null
// device or a file must come back empty in the exception. In the rows with a tab, a command line
// rebuilt from split words would show a space there and fail.
INSTANTIATE_TEST_SUITE_P(
    Table, FailingCommand,
    ::testing::Values(
        FailCase{"run_check_with_both_pipes", Entry::run,
                 checked(with_text(out_err(To::pipe, To::pipe), "q"), true), split4, 4, "out:q",
                 "err:q"},
        FailCase{"run_check_output_only", Entry::run,
                 checked(with_text(out_err(To::pipe, N), "q"), true), split4, 4, "out:q", ""},
        FailCase{"run_check_nothing_captured", Entry::run,
                 checked(with_text(out_err(N, N), "q"), true), split4, 4, "", ""},
        FailCase{"check_call_with_both_pipes", Entry::check_call,
                 with_text(out_err(To::pipe, To::pipe), "q"), split4, 4, "out:q", "err:q"},
        FailCase{"check_call_nothing_captured", Entry::check_call,
                 with_text(out_err(To::file, To::file), "q"), split4, 4, "", ""},
        FailCase{"check_output", Entry::check_output, with_text(out_err(To::none, N), "q"), split4,
                 4, "out:q", ""},
        FailCase{"check_output_with_error_pipe", Entry::check_output,
                 with_text(out_err(To::none, To::pipe), "q"), split4, 4, "out:q", "err:q"},
        // The command line of a string is the string as given, tab and all.
        FailCase{"check_output_string_command", Entry::check_output,
                 as_string(with_text(out_err(To::none, N), "s"), P + " split\t4"), P + " split\t4",
                 4, "out:s", ""},
        FailCase{"check_call_string_command", Entry::check_call,
                 as_string(with_text(out_err(N, N), "s"), P + " split\t4"), P + " split\t4", 4, "",
                 ""},
        FailCase{"run_check_string_command", Entry::run,
                 checked(as_string(with_text(out_err(To::pipe, N), "s"), split4), true), split4, 4,
                 "out:s", ""}),
    case_name<FailCase>);

// For single cases that do not fit the shape of a table.
class RunToEnd : public ProcessTest {};

// A signal's number is the return code, as wait gives it.
TEST_F(RunToEnd, CheckedRunOfASignalledChild) {
    // Neither stream goes to a file, so the path may be empty.
    const Outcome o =
        invoke(Entry::run, {P, "kill", "15"}, checked(out_err(N, N), true), std::string());
    ASSERT_EQ(o.raised, "CalledProcessError") << o.what;
    // Nothing in returncode() tells this from a child that exited with 15; run's signaled flag is
    // not available once check has raised.
    EXPECT_EQ(o.returncode, SIGTERM);
    EXPECT_EQ(o.cmd, P + " kill 15");
}

// ---------------------------------------------------------------------------------------------
// Timeouts
// ---------------------------------------------------------------------------------------------

struct TimeoutCase {
    std::string name;
    Entry entry;
    Args args;
    // Must have limit set: the test dereferences it to build the expected message.
    Request request;
    std::string output; // captured before the deadline
    std::string error;
    friend void PrintTo(const TimeoutCase& row, std::ostream* os) { *os << row.name; }
};

class Timeouts : public ProcessTest, public ::testing::WithParamInterface<TimeoutCase> {};

// At the deadline the child is killed and collected (the fixture finds no child left) and
// TimeoutExpired carries the command and what had arrived by then.
TEST_P(Timeouts, KillCollectAndRaiseWithWhatArrived) {
    const TimeoutCase& c = GetParam();
    const Outcome o = invoke(c.entry, c.args, c.request, std::string());
    // Fatal, since without the timeout there is no command or partial output to compare.
    ASSERT_EQ(o.raised, "TimeoutExpired") << o.what;
    // The expected command line is the words joined by single spaces with no quoting, so the shell
    // script of run_output_closed_early appears in it bare.
    std::string line;
    for (const std::string& a : c.args)
        line += (line.empty() ? "" : " ") + a;
    // %g drops trailing zeros: a limit of 2000 ms becomes "2" and 100 ms becomes "0.1". Its
    // default six significant digits fit easily in the 64 bytes.
    char secs[64];
    (void)std::snprintf(secs, sizeof secs, "%g",
                        std::chrono::duration<double>(*c.request.limit).count());
    EXPECT_EQ(o.what, "Command '" + line + "' timed out after " + secs + " seconds");
    EXPECT_EQ(o.cmd, line);
    EXPECT_EQ(o.ex_out, c.output);
    EXPECT_EQ(o.ex_err, c.error);
}

// Milliseconds. Rows that expect output use 2000 so that it can arrive first; rows that expect
// none use 100, as there is nothing to wait for and a shorter limit only makes the test quicker.
Request limited(Request s, int ms) {
    s.limit = std::chrono::milliseconds(ms);
    return s;
}

// "stall" writes at once; two seconds are ample for that to arrive before the deadline, also under
// a sanitizer on a busy machine.
INSTANTIATE_TEST_SUITE_P(
    Table, Timeouts,
    ::testing::Values(
        TimeoutCase{"run_partial_output",
                    Entry::run,
                    {P, "stall"},
                    limited(out_err(To::pipe, To::pipe), 2000),
                    "partial",
                    "E"},
        TimeoutCase{"check_output_partial_output",
                    Entry::check_output,
                    {P, "stall"},
                    limited(out_err(To::none, N), 2000),
                    "partial",
                    ""},
        TimeoutCase{"call_sleeping",
                    Entry::call,
                    {P, "sleep", "600000"},
                    limited(out_err(N, N), 100),
                    "",
                    ""},
        TimeoutCase{"check_call_sleeping",
                    Entry::check_call,
                    {P, "sleep", "600000"},
                    limited(out_err(N, N), 100),
                    "",
                    ""},
        TimeoutCase{"run_with_unread_input",
                    Entry::run,
                    {P, "sleep", "600000"},
                    limited(with_text(out_err(To::pipe, N), mebibyte), 100),
                    "",
                    ""},
        // The output ends early, the child does not: only the wait is left at the deadline.
        TimeoutCase{"run_output_closed_early",
                    Entry::run,
                    {"/bin/sh", "-c", "printf early; exec >&- 2>&-; exec " + P + " sleep 600000"},
                    limited(out_err(To::pipe, To::pipe), 2000),
                    "early",
                    ""}),
    case_name<TimeoutCase>);

// A deadline that is not reached changes nothing.
TEST_F(RunToEnd, DeadlineNotReachedChangesNothing) {
    // The child ends by itself long before the 60 seconds, so the result must equal that of the
    // same call without a limit: both streams complete and nothing raised.
    const Outcome o = invoke(Entry::run, {P, "split", "0"},
                             limited(with_text(out_err(To::pipe, To::pipe), "in"), 60000), "");
    EXPECT_EQ(o.raised, "") << o.what;
    EXPECT_EQ(o.out, "out:in");
    EXPECT_EQ(o.err, "err:in");
}

// The state letter of a process in /proc, 0 when it is gone.
char process_state(pid_t pid) {
    // A process that is gone has no such file; the code counts on read_file returning an empty
    // string then.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field of the line is the command name in parentheses, and the name may itself
    // contain spaces or ")". In "12 (a) b) S 1" only the last ")" marks the end of the name.
    const size_t paren = stat.rfind(')');
    // The letter stands two places after the parenthesis, past one space. The size test keeps a
    // truncated line from being read beyond its end, and an empty line takes the same way out with
    // '\0'.
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

// With session_leader the deadline kills the child's whole group: a grandchild that holds the
// output open dies with it instead of keeping the pipe and running on.
TEST_F(RunToEnd, TimeoutKillsTheGroupOfASessionLeader) {
    // With "sh -c", the first argument after the script becomes $0, here the probe. The shell
    // starts a sleeping probe in the background, prints that process's id and then turns into a
    // stalling probe, so the captured text is the id, a newline and "partial". The sleeper
    // inherits the output pipe, which is what would keep it open if only the direct child were
    // killed.
    try {
        (void)corvane::run(
            {"/bin/sh", "-c", "\"$0\" sleep 600000 & echo $!; exec \"$0\" stall", P.c_str()},
            corvane::session_leader{true}, corvane::output{corvane::PIPE},
            corvane::error{corvane::DEVNULL}, corvane::timeout{std::chrono::seconds(2)});
        // Reached only if run returned, which would mean that the deadline was ignored.
        ADD_FAILURE() << "no timeout";
    } catch (const corvane::TimeoutExpired& e) {
        EXPECT_EQ(e.timeout(), std::chrono::seconds(2));
        const std::string out = e.output();
        // Finding "partial" after a newline shows that the id's line arrived whole. It is fatal
        // because stol below would throw on an empty text.
        ASSERT_NE(out.find("\npartial"), std::string::npos) << out;
        // stol stops at the newline after the digits. The grandchild is not our child, so it
        // cannot be waited for and is watched through /proc instead. State 'Z' counts as dead too:
        // whoever inherited it may be slow to collect it, or never do so.
        const pid_t grandchild = static_cast<pid_t>(std::stol(out));
        // SIGKILL was sent to the group; the grandchild's end follows without our doing. A
        // grandchild that survived keeps the test here until its timeout.
        while (process_state(grandchild) != '\0' && process_state(grandchild) != 'Z')
            (void)::usleep(1000);
    }
}

// ---------------------------------------------------------------------------------------------
// Launch failures
// ---------------------------------------------------------------------------------------------

struct LaunchCase {
    const char* name;
    Args args;
    // Asks the test to set cwd to a path under its temporary directory; the path cannot stand in
    // the table because the directory is made anew for each test.
    bool missing_dir;
    // nullptr passes no preexec_func at all, while the empty lambda in missing_program_with_hook
    // passes one that does nothing, so the same execve failure is tested with and without a hook.
    std::function<void()> hook;
    std::string message;
    std::string step;
    // What errno_value() should give. It is 0 for both throwing hooks, even though one throws an
    // OSError with EACCES: that number survives only in the message text.
    int err;
    bool file_is_program; // filename(): the program, the directory, or empty
    friend void PrintTo(const LaunchCase& row, std::ostream* os) { *os << row.name; }
};

// The parameter is a pair, since the table is the product of five failures and five entries, 25
// tests in all.
class LaunchFailure : public ProcessTest,
                      public ::testing::WithParamInterface<std::tuple<LaunchCase, Entry>> {};

// Each entry passes the launch's own report with its accessors; nothing is left behind.
TEST_P(LaunchFailure, CarriesStepErrnoAndFile) {
    // The tuple's order, case first and entry second, is fixed by the arguments of Combine below
    // and used again by the name function.
    const LaunchCase& c = std::get<0>(GetParam());
    const Entry entry = std::get<1>(GetParam());
    TempDir dir;
    // Both streams are piped for each entry, so a failed launch is tested with pipes already set
    // up, whose ends must not be left open.
    Request s = out_err(To::pipe, To::pipe);
    if (c.missing_dir)
        s.cwd = dir / "missing";
    s.hook = c.hook;
    const Outcome o = invoke(entry, c.args, s, std::string());
    // Even popen and call, which do not raise for a failing exit code, must raise when the program
    // never started.
    ASSERT_EQ(o.raised, "CalledProcessError") << o.what;
    EXPECT_EQ(o.what, c.message);
    EXPECT_EQ(o.step, c.step);
    EXPECT_EQ(o.errno_value, c.err);
    // A failed execve names the program, a failed chdir names the directory, and a hook that
    // throws names nothing. For missing_directory this expects the full path under dir, not just
    // "missing".
    EXPECT_EQ(o.filename, c.file_is_program ? c.args[0] : c.missing_dir ? dir / "missing" : "");
    // No command ran, so there is neither a command line nor a status; this is how a caller can
    // tell such a failure from an exit code.
    EXPECT_EQ(o.cmd, "");
    EXPECT_EQ(o.returncode, 0);
}

// Builds the expected text, such as "execve failed : " and the system's wording for the errno.
// Asking strerror at run time avoids tying the test to the wording of one C library.
std::string report(const char* call, int err) {
    return std::string(call) + " failed : " + std::strerror(err);
}

// The rows cover the ways a launch can stop: at execve, at chdir, or inside the hook. The program
// in missing_directory does exist, so only the directory can be at fault. For a hook the message
// is the exception's own what(), which is why the OSError row ends with an errno text and the
// runtime_error row does not.
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchFailure,
    ::testing::Combine(::testing::Values(LaunchCase{"missing_program",
                                                    {"gti", "status"},
                                                    false,
                                                    nullptr,
                                                    report("execve", ENOENT),
                                                    "execve",
                                                    ENOENT,
                                                    true},
                                         LaunchCase{"missing_program_with_hook",
                                                    {"gti"},
                                                    false,
                                                    [] {},
                                                    report("execve", ENOENT),
                                                    "execve",
                                                    ENOENT,
                                                    true},
                                         LaunchCase{"missing_directory",
                                                    {P, "exit", "0"},
                                                    true,
                                                    nullptr,
                                                    report("chdir", ENOENT),
                                                    "chdir",
                                                    ENOENT,
                                                    false},
                                         LaunchCase{
                                             "hook_throws_oserror",
                                             {P, "exit", "0"},
                                             false,
                                             [] { throw corvane::OSError("hook refused", EACCES); },
                                             std::string("hook refused : ") + std::strerror(EACCES),
                                             "preexec_func",
                                             0,
                                             false},
                                         LaunchCase{"hook_throws_runtime_error",
                                                    {P, "exit", "0"},
                                                    false,
                                                    [] { throw std::runtime_error("hook broke"); },
                                                    "hook broke",
                                                    "preexec_func",
                                                    0,
                                                    false}),
                       ::testing::Values(Entry::popen, Entry::call, Entry::check_call, Entry::run,
                                         Entry::check_output)),
    [](const ::testing::TestParamInfo<std::tuple<LaunchCase, Entry>>& row) {
        // Gives names such as "missing_program_call". They must be unique within the suite, so
        // both parts are needed.
        return std::string(std::get<0>(row.param).name) + "_" + entry_name(std::get<1>(row.param));
    });

// ---------------------------------------------------------------------------------------------
// Redirection files that cannot be opened
// ---------------------------------------------------------------------------------------------

struct OpenCase {
    const char* name;
    // Each row makes its own call instead of going through invoke, because the rows also cover the
    // input option, a path given as a C string and commands given as braced lists.
    std::function<void(const std::string& path)> use;
    const char* path; // under the test's directory, which holds the regular file "plain"
    // Determined by how the path fails: ENOENT for a missing part, ENOTDIR for a path that goes
    // through a regular file, EISDIR for a directory opened for writing.
    int err;
    friend void PrintTo(const OpenCase& row, std::ostream* os) { *os << row.name; }
};

class RedirectionFile : public ProcessTest, public ::testing::WithParamInterface<OpenCase> {};

// OSError "File not found: " with the errno and the file; nothing is started.
TEST_P(RedirectionFile, CannotBeOpened) {
    const OpenCase& c = GetParam();
    TempDir dir;
    // Needed by the rows with "plain/x": it must be a regular file for the lookup to fail with
    // ENOTDIR. The directory made next serves the EISDIR row.
    support::write_file(dir / "plain", "x");
    (void)::mkdir((dir / "sub").c_str(), 0755);
    // The absolute path is formed here since the directory's name is known only at run time;
    // filename() must return this same string.
    const std::string path = dir / c.path;
    try {
        c.use(path);
        ADD_FAILURE() << "opened " << path;
    } catch (const corvane::OSError& e) {
        // The two spaces are deliberate to match: OSError puts " : " and the errno text after its
        // message, and the message "File not found: " already ends in a space. The wording stays
        // the same for ENOTDIR and EISDIR, so only the errno tells the causes apart.
        EXPECT_EQ(std::string(e.what()), std::string("File not found:  : ") + std::strerror(c.err));
        EXPECT_EQ(e.errno_value(), c.err);
        EXPECT_EQ(e.filename(), path);
    }
}

// Spreads the failing option over Popen and the four functions, one entry per row, and over input,
// output and error.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectionFile,
    ::testing::Values(
        OpenCase{"input_missing",
                 [](const std::string& f) {
                     // Building the object is enough: the option's argument is evaluated first and
                     // should throw before any child exists.
                     Popen p({P.c_str(), "exit", "0"}, corvane::input{f});
                 },
                 "missing", ENOENT},
        OpenCase{"output_through_a_file",
                 [](const std::string& f) {
                     (void)corvane::call({P.c_str(), "exit", "0"}, corvane::output{f});
                 },
                 "plain/x", ENOTDIR},
        OpenCase{"error_in_a_missing_directory",
                 [](const std::string& f) {
                     (void)corvane::run({P.c_str(), "exit", "0"}, corvane::error{f.c_str()});
                 },
                 "missing/f", ENOENT},
        OpenCase{"error_on_a_directory",
                 [](const std::string& f) {
                     (void)corvane::check_call({P.c_str(), "exit", "0"}, corvane::error{f});
                 },
                 "sub", EISDIR},
        OpenCase{"input_through_a_file_for_check_output",
                 [](const std::string& f) {
                     (void)corvane::check_output({P.c_str(), "exit", "0"}, corvane::input{f});
                 },
                 "plain/x", ENOTDIR}),
    case_name<OpenCase>);

// ---------------------------------------------------------------------------------------------
// A caller that lets the kernel collect its children
// ---------------------------------------------------------------------------------------------

class IgnoredSigchld : public ProcessTest, public ::testing::WithParamInterface<Entry> {};

// The status is gone: none of the calls reports a code it cannot know.
TEST_P(IgnoredSigchld, EveryCallRaisesWaitpidFailed) {
    struct sigaction ignore {};
    // With SIGCHLD ignored the kernel discards the status of a child that ends, so a later waitpid
    // finds nothing and fails with ECHILD.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    // The former action is saved because the setting belongs to the whole process and would spoil
    // the waiting of later tests.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    const Outcome o = invoke(GetParam(), {P, "exit", "3"}, out_err(N, N), std::string());
    // Restored before any expectation is checked. invoke turns standard exceptions into fields, so
    // one raised by the call does not skip this line.
    ASSERT_EQ(::sigaction(SIGCHLD, &old, nullptr), 0);
    // The child does exit with 3, but that number is lost. OSError, rather than a
    // CalledProcessError or a code of 0, is the only truthful answer, also for call, which has no
    // check.
    EXPECT_EQ(o.raised, "OSError") << o.what;
    EXPECT_EQ(o.what, std::string("waitpid failed : ") + std::strerror(ECHILD));
    EXPECT_EQ(o.errno_value, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Table, IgnoredSigchld,
                         ::testing::Values(Entry::call, Entry::check_call, Entry::run,
                                           Entry::check_output),
                         [](const ::testing::TestParamInfo<Entry>& row) {
                             return std::string(entry_name(row.param));
                         });

// ---------------------------------------------------------------------------------------------
// Buffer and string_view
// ---------------------------------------------------------------------------------------------

class Views : public ProcessTest {};

// view() is the valid bytes in place (NUL bytes included), str() a copy of the same.
TEST_F(Views, BufferViewAndStr) {
    // Built with single-character additions because a literal with NUL bytes inside would be cut
    // at the first one. The arguments are each followed by a NUL, so the empty one shows as two in
    // a row; after P this makes 9 more bytes.
    const std::string expected(P + '\0' + "argv" + '\0' + '\0' + "b" + '\0');
    Buffer b = corvane::check_output({P.c_str(), "argv", "", "b"});
    const std::string_view v = b.view();
    EXPECT_EQ(v.size(), expected.size());
    EXPECT_EQ(v, expected);
    // The cast to void pointers compares and prints addresses. It shows that the view refers to
    // the buffer's own storage, so a view must not be used once its buffer is gone or changed.
    EXPECT_EQ(static_cast<const void*>(v.data()), static_cast<const void*>(b.buf.data()));
    EXPECT_EQ(b.str(), expected);
    EXPECT_GT(b.buf.size(), b.length); // a zero byte follows the data

    // The default state must already be usable: an empty view and an empty string without any read
    // having taken place.
    Buffer empty;
    EXPECT_TRUE(empty.view().empty());
    EXPECT_EQ(empty.str(), "");
    // The constructor's number is room, not content: none of the 64 bytes counts as valid until
    // something is stored.
    Buffer sized(64);
    EXPECT_TRUE(sized.view().empty());
    // From here on v must not be used, as its storage belonged to b before the move.
    Buffer moved = std::move(b);
    EXPECT_EQ(moved.str(), expected);
    EXPECT_TRUE(b.view().empty()); // NOLINT: the moved-from buffer holds nothing valid
}

// Exactly the view's bytes go, NUL bytes included, whatever follows them in memory.
TEST_F(Views, SendAndCommunicateTakeStringViews) {
    // The views below are cut from this string, so there is no NUL after them. Code that measured
    // the text itself would send "abcXYZdef" instead of "abc".
    const std::string backing = "abcXYZdef";
    Popen p({P.c_str(), "echo"}, corvane::input{corvane::PIPE}, corvane::output{corvane::PIPE});
    EXPECT_EQ(p.send(std::string_view(backing).substr(0, 3)), 3);
    // A default view has a null data pointer as well as no length; sending it counts as a success
    // of 0 bytes, distinct from the -1 expected below.
    EXPECT_EQ(p.send(std::string_view()), 0);
    // The length 5 is given because the constructor would otherwise stop at the NUL and keep only
    // "gh".
    const std::string rest("gh\0ij", 5);
    // communicate continues after what send already wrote, so the child should echo 3 + 5 = 8
    // bytes in order.
    std::pair<Buffer, Buffer> r = p.communicate(std::string_view(rest));
    EXPECT_EQ(r.first.str(), std::string("abcgh\0ij", 8));
    EXPECT_EQ(p.retcode(), 0);

    Popen q({P.c_str(), "count"}, corvane::input{corvane::PIPE}, corvane::output{corvane::PIPE});
    // substr(6) is "def", so the child should count 3. This time the view ends where the string
    // does, and the string's terminating NUL must not be sent along.
    EXPECT_EQ(q.communicate(std::string_view(backing).substr(6)).first.str(), "3\n");

    Popen none({P.c_str(), "count"}, corvane::input{corvane::DEVNULL},
               corvane::output{corvane::PIPE});
    // The child's input is the null device, so the parent holds no end to write to. The call
    // reports that by its return value instead of raising.
    EXPECT_EQ(none.send(std::string_view("x")), -1); // no input pipe
    // With nothing to send, communicate must still work without an input pipe; the child reads an
    // immediate end of input and prints 0.
    EXPECT_EQ(none.communicate(std::string_view()).first.str(), "0\n");
}

} // namespace
