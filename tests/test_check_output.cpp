// check_output: what it returns, how a failing command and a failing launch differ, that no shell
// sees the command, and the empty pipeline entry.
#include "support.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvane;

// Shared base for the tests that start processes: plain tests name it directly, and the
// table-driven suites add a parameter interface on top, so whatever support::ProcessTest sets up
// applies to both. The exceptions built by hand use a plain TEST instead, since they start
// nothing.
class CheckOutput : public support::ProcessTest {};

// Gives the single-string form of a command. That string is split at blanks, so a probe path with
// a blank in it would fall apart into several arguments; tests that need exact arguments pass a
// list.
std::string probe_cmd(const std::string& rest) {
    return std::string(support::probe()) + " " + rest;
}

// ---- results ----

struct ResultCase {
    const char* name;
    std::string command;
    std::string expected;
    // Expected size of the whole buffer, not of the data. The expected sizes fit a start of 8192
    // that grows by half: 8192 bytes of output fill the first buffer and take it to 12288, and
    // 100000 bytes pass 93312 and end at 139968.
    size_t size; // buf.size()
};

// GoogleTest finds this overload through the namespace of the struct, so it has to stay beside it.
// Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckOutputResult : public CheckOutput, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(CheckOutputResult, CapturesStandardOutputWhole) {
    const ResultCase& c = GetParam();
    Buffer b = check_output(c.command, error{"/dev/null"});
    // Fatal on purpose: with a wrong length the text comparison and the scan of the unused bytes
    // would only add noise.
    ASSERT_EQ(b.length, c.expected.size());
    EXPECT_EQ(support::text(b), c.expected);
    EXPECT_EQ(b.buf.size(), c.size);
    // Counts the stray bytes first and checks once, so that a dirty tail gives one failure instead
    // of one for each byte. When the data fills the buffer the loop does not run.
    size_t nonzero = 0;
    for (size_t i = b.length; i < b.buf.size(); ++i)
        nonzero += b.buf[i] != '\0';
    EXPECT_EQ(nonzero, 0u) << "bytes after the data are not zero";
}

// Must produce the same bytes as the probe's "spew". The alphabet repeats every 26 bytes, which
// does not divide 8192 (remainder 2), so a lost or doubled block of that size shifts the letters
// and shows up in the comparison. For n = 8192 the last byte is index 8191, 8191 % 26 = 1, a 'b'.
std::string spew_pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + static_cast<char>(i % 26));
    return s;
}

// "Nothing" pins the empty result: length 0, yet still a zeroed buffer of 8192. "Exactly8192" is
// the boundary where the data fits the first buffer with no byte to spare and the buffer has still
// grown.
INSTANTIATE_TEST_SUITE_P(
    CheckOutput, CheckOutputResult,
    ::testing::Values(ResultCase{"EchoHello", "echo Hello", "Hello\n", 8192},
                      ResultCase{"Nothing", probe_cmd("exit 0"), "", 8192},
                      ResultCase{"Exactly8192", probe_cmd("spew 8192"), spew_pattern(8192), 12288},
                      ResultCase{"Longer", probe_cmd("spew 100000"), spew_pattern(100000), 139968}),
    [](const ::testing::TestParamInfo<ResultCase>& param_info) {
        // The returned text becomes part of the test name, so it must be unique in the table and
        // hold only letters, digits and underscores.
        return std::string(param_info.param.name);
    });

// The plain form with no further options, exactly as a caller writes it.
TEST_F(CheckOutput, EchoHelloWithoutOptions) {
    Buffer b = check_output("echo Hello");
    EXPECT_EQ(b.length, 6u);
    EXPECT_EQ(b.buf.size(), 8192u);
    // Reads the buffer as a C string, which works only because a zero byte follows the six bytes
    // of data.
    EXPECT_EQ(std::string(b.buf.data()), "Hello\n");
}

// ---- failures ----

struct FailureCase {
    const char* name;
    std::string command;
    std::string message; // empty: built from errno below
    // Read only when message is empty; the rows with a fixed message put 0 here.
    int err_no;          // for "execve failed : <strerror>"
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckOutputFailure : public CheckOutput, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CheckOutputFailure, RaisesCalledProcessError) {
    const FailureCase& c = GetParam();
    // The system's text is looked up at run time, so the table holds error numbers and does not
    // depend on the wording of one C library.
    const std::string expected =
        c.message.empty() ? std::string("execve failed : ") + std::strerror(c.err_no) : c.message;
    // Written out instead of EXPECT_THROW because the message has to be compared too. An exception
    // of another type leaves the test body and GoogleTest reports it as a failure.
    try {
        (void)check_output(c.command, input{"/dev/null"});
        ADD_FAILURE() << "no exception";
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

const std::string demo_dir = CORVANE_DEMO_DIR;

// A command that ran and failed gives the fixed message whether it exited or was killed; one that
// could not be started gives the errno of the launch. The last two rows need main.cpp to exist in
// the demo directory without execute permission: run directly it gives EACCES, and used as if it
// were a directory it gives ENOTDIR.
INSTANTIATE_TEST_SUITE_P(
    CheckOutput, CheckOutputFailure,
    ::testing::Values(FailureCase{"ExitOne", probe_cmd("exit 1"), "Command failed", 0},
                      FailureCase{"ExitTwoHundredFiftyFive", probe_cmd("exit 255"),
                                  "Command failed", 0},
                      FailureCase{"OutputThenExitOne", probe_cmd("split 1"), "Command failed", 0},
                      FailureCase{"KilledByTerm", probe_cmd("kill 15"), "Command failed", 0},
                      FailureCase{"KilledByKill", probe_cmd("kill 9"), "Command failed", 0},
                      FailureCase{"MissingOnPath", "corvane-no-such-program-here", "", ENOENT},
                      FailureCase{"MissingPath", "/nonexistent/corvane-prog", "", ENOENT},
                      FailureCase{"NotExecutable", demo_dir + "/main.cpp", "", EACCES},
                      FailureCase{"PathThroughFile", demo_dir + "/main.cpp/x", "", ENOTDIR}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
        return std::string(param_info.param.name);
    });

// ---- what a failing command's exception tells ----

enum class Call { check_output, check_call, run_check };

const char* call_name(Call c) {
    switch (c) {
    case Call::check_output:
        return "check_output";
    case Call::check_call:
        return "check_call";
    case Call::run_check:
        return "run with check";
    }
    // Reached only for a value outside the enumerators; it keeps every path returning a string.
    return "?";
}

// Runs `command` through one of the checking calls, which must raise CalledProcessError.
template <typename... Opts>
CalledProcessError failure_of(Call call, const std::vector<std::string>& command, Opts&&... opts) {
    // The options are forwarded in three places, but one call runs only one branch, so nothing is
    // moved from twice. An exception of another type is not caught here and goes on to the test.
    try {
        switch (call) {
        case Call::check_output:
            (void)check_output(command, std::forward<Opts>(opts)...);
            break;
        case Call::check_call:
            (void)check_call(command, std::forward<Opts>(opts)...);
            break;
        // Here the check is an option of its own, added after the caller's options, so a caller
        // must not pass it as well.
        case Call::run_check:
            (void)run(command, std::forward<Opts>(opts)..., check{true});
            break;
        }
    } catch (const CalledProcessError& e) {
        // Returned by value, because the caught object ends with the handler.
        return e;
    }
    // FAIL() cannot be used in a function that returns a value. The failure is recorded and an
    // exception with an empty message goes back, so the caller's own comparisons still run.
    ADD_FAILURE() << call_name(call) << " raised no CalledProcessError";
    return CalledProcessError("");
}

struct DescribeCase {
    const char* name;
    // Used twice: as an argument to the probe and to choose the expected wording.
    const char* end; // "exit" or "kill"
    int number;      // the exit status or the signal
    bool pipe_error; // error{PIPE}, else error{DEVNULL}
    // Goes to the probe on standard input; the probe is expected to repeat it on standard error
    // before it ends.
    std::string error_text;
    // Includes the leading ": ", so an empty tail also checks that no separator is left dangling.
    std::string tail; // what follows the status in describe()
};

void PrintTo(const DescribeCase& c, std::ostream* os) {
    *os << c.name;
}

class FailureDescription : public CheckOutput,
                           public ::testing::WithParamInterface<DescribeCase> {};

// The status in the words of the exception, then the last line of standard error where it was
// captured. check_output keeps its fixed message; check_call and run with check give the
// description as their message.
TEST_P(FailureDescription, NamesStatusAndLastErrorLine) {
    const DescribeCase& c = GetParam();
    const bool by_signal = std::string(c.end) == "kill";
    const std::vector<std::string> command = {support::probe(), "complain", c.end,
                                              std::to_string(c.number)};
    // The command as the exception should show it: the arguments joined by single blanks, without
    // quoting.
    const std::string line =
        std::string(support::probe()) + " complain " + c.end + " " + std::to_string(c.number);
    // For number 2 this gives "returned non-zero exit status 2", and for a signal its number and
    // then the system's name for it. The result of strsignal is copied at once, since a later call
    // may overwrite its buffer.
    const std::string status = by_signal
                                   ? "died with signal " + std::to_string(c.number) + " (" +
                                         std::string(strsignal(c.number)) + ")"
                                   : "returned non-zero exit status " + std::to_string(c.number);
    const std::string expected = "Command '" + line + "' " + status + c.tail;
    for (Call call : {Call::check_output, Call::check_call, Call::run_check}) {
        SCOPED_TRACE(call_name(call));
        // The option objects are built anew on each pass because failure_of forwards them as
        // temporaries.
        const CalledProcessError e = failure_of(call, command, input_text{c.error_text},
                                                error{c.pipe_error ? PIPE : DEVNULL});
        EXPECT_EQ(e.describe(), expected);
        EXPECT_EQ(std::string(e.what()), call == Call::check_output ? "Command failed" : expected);
        EXPECT_EQ(e.signaled(), by_signal);
        // A signal is given as a positive number, so 9 alone could be an exit status or SIGKILL;
        // signaled() tells them apart.
        EXPECT_EQ(e.returncode(), c.number);
        EXPECT_EQ(e.cmd(), line);
        // The captured text is kept whole, trailing newlines included. Only describe() reduces it
        // to the last line.
        EXPECT_EQ(e.error(), c.pipe_error ? c.error_text : "");
        // An empty step and errno 0 mark a command that was launched and then failed, as opposed
        // to a failed launch.
        EXPECT_EQ(e.step(), "");
        EXPECT_EQ(e.errno_value(), 0);
    }
}

// Trailing line ends are dropped before the last line is taken: "first\nlast\n\n\r\n" gives
// "last", and "\n\n" leaves nothing, so no tail. A long line keeps 256 bytes, and the dots come on
// top of that. In the "\xc3\xa9tail" literal the escape ends at 't'; text starting with a hex
// digit there would be swallowed by it.
INSTANTIATE_TEST_SUITE_P(
    CheckOutput, FailureDescription,
    ::testing::Values(
        DescribeCase{"ExitNotCaptured", "exit", 2, false, "not seen\n", ""},
        DescribeCase{"ExitCaptured", "exit", 2, true, "ls: cannot access 'x'\n",
                     ": ls: cannot access 'x'"},
        DescribeCase{"ExitNoTrailingNewline", "exit", 1, true, "no newline", ": no newline"},
        DescribeCase{"ExitEmptyError", "exit", 3, true, "", ""},
        DescribeCase{"ExitOnlyNewlines", "exit", 3, true, "\n\n", ""},
        DescribeCase{"ExitMultiLine", "exit", 4, true, "first\nsecond\nlast\n", ": last"},
        DescribeCase{"ExitTrailingBlankLines", "exit", 5, true, "first\nlast\n\n\r\n", ": last"},
        DescribeCase{"ExitCarriageReturn", "exit", 6, true, "dos line\r\n", ": dos line"},
        DescribeCase{"Exit255", "exit", 255, true, "x\n", ": x"},
        DescribeCase{"LongLineCut", "exit", 7, true, "start\n" + std::string(300, 'y') + "\n",
                     ": " + std::string(256, 'y') + "..."},
        // A cut never splits a character: the two-byte "é" that would straddle it goes whole.
        DescribeCase{"LongLineCutAtCharacter", "exit", 7, true,
                     std::string(255, 'z') + "\xc3\xa9tail", ": " + std::string(255, 'z') + "..."},
        DescribeCase{"KilledNotCaptured", "kill", SIGKILL, false, "not seen\n", ""},
        DescribeCase{"KilledCaptured", "kill", SIGKILL, true, "about to die\n", ": about to die"},
        DescribeCase{"TermMultiLine", "kill", SIGTERM, true, "one\ntwo", ": two"},
        DescribeCase{"UserSignalEmptyError", "kill", SIGUSR1, true, "", ""}),
    [](const ::testing::TestParamInfo<DescribeCase>& param_info) {
        return std::string(param_info.param.name);
    });

// A signal the C library has no fixed description for still gets its own text.
TEST_F(CheckOutput, RealTimeSignalIsDescribed) {
    // SIGRTMIN need not be a compile-time constant, so the number is worked out when the test
    // runs.
    const int sig = SIGRTMIN + 1;
    const std::vector<std::string> command = {support::probe(), "complain", "kill",
                                              std::to_string(sig)};
    // Standard error is not captured here, so the description must end right after the signal's
    // name.
    const CalledProcessError e = failure_of(Call::check_call, command, input_text{""});
    EXPECT_EQ(e.describe(), "Command '" + std::string(support::probe()) + " complain kill " +
                                std::to_string(sig) + "' died with signal " + std::to_string(sig) +
                                " (" + strsignal(sig) + ")");
    EXPECT_TRUE(e.signaled());
}

// ---- what a failed launch's exception tells ----

struct LaunchDescribeCase {
    const char* name;
    std::vector<std::string> command;
    std::string dir;     // cwd, "" for none
    std::string message; // what(), as the launch has always reported it
    std::string file;    // filename(), which describe() adds
};

void PrintTo(const LaunchDescribeCase& c, std::ostream* os) {
    *os << c.name;
}

class LaunchDescription : public CheckOutput,
                          public ::testing::WithParamInterface<LaunchDescribeCase> {};

// The child's report stays the message; describe() adds the file it was about.
TEST_P(LaunchDescription, AddsTheFileToTheReport) {
    const LaunchDescribeCase& c = GetParam();
    // An empty file means describe() should equal the message, with no empty quotes added.
    const std::string expected = c.file.empty() ? c.message : c.message + ": '" + c.file + "'";
    for (Call call : {Call::check_output, Call::check_call, Call::run_check}) {
        SCOPED_TRACE(call_name(call));
        // The cwd option is passed only when the case has a directory, so the other cases launch
        // with no cwd at all instead of an empty one.
        const CalledProcessError e =
            c.dir.empty() ? failure_of(call, c.command) : failure_of(call, c.command, cwd{c.dir});
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.describe(), expected);
        EXPECT_EQ(e.filename(), c.file);
        EXPECT_FALSE(e.signaled());
        // No program ran, so there is neither a status nor a command line. Code that catches this
        // exception must not read returncode() 0 as success.
        EXPECT_EQ(e.returncode(), 0);
        EXPECT_EQ(e.cmd(), "");
    }
}

// The file is whatever the failed step was working on. A missing program gives its name without
// the argument "x"; a missing directory gives the directory, although the program itself exists.
INSTANTIATE_TEST_SUITE_P(
    CheckOutput, LaunchDescription,
    ::testing::Values(LaunchDescribeCase{"MissingProgram",
                                         {"corvane-no-such-program-here", "x"},
                                         "",
                                         std::string("execve failed : ") + std::strerror(ENOENT),
                                         "corvane-no-such-program-here"},
                      LaunchDescribeCase{"NotExecutable",
                                         {demo_dir + "/main.cpp"},
                                         "",
                                         std::string("execve failed : ") + std::strerror(EACCES),
                                         demo_dir + "/main.cpp"},
                      LaunchDescribeCase{"MissingDirectory",
                                         {support::probe(), "cwd"},
                                         "/nonexistent/corvane-dir",
                                         std::string("chdir failed : ") + std::strerror(ENOENT),
                                         "/nonexistent/corvane-dir"}),
    [](const ::testing::TestParamInfo<LaunchDescribeCase>& param_info) {
        return std::string(param_info.param.name);
    });

// A hook's failure names no file: describe() is its message.
TEST_F(CheckOutput, HookFailureDescribedByItsMessage) {
    // This command would succeed by itself, so the exception can only come from the hook.
    const std::vector<std::string> command = {support::probe(), "exit", "0"};
    const CalledProcessError e = failure_of(
        Call::check_call, command, preexec_func{[] { throw OSError("hook refused", EPERM); }});
    const std::string expected = std::string("hook refused : ") + std::strerror(EPERM);
    EXPECT_EQ(std::string(e.what()), expected);
    EXPECT_EQ(e.describe(), expected);
    // The step tells a refused hook from a failed chdir or execve, which the free text of the
    // message does not do reliably.
    EXPECT_EQ(e.step(), "preexec_func");
    EXPECT_FALSE(e.signaled());
}

// ---- the exception built by hand ----

TEST(CalledProcessErrorText, EachConstructorDescribesItself) {
    // With a message alone there is no status to put into words, so both texts are the same.
    const CalledProcessError plain("something broke");
    EXPECT_EQ(std::string(plain.what()), "something broke");
    EXPECT_EQ(plain.describe(), "something broke");
    EXPECT_FALSE(plain.signaled());

    // The launch form takes message, step, errno and file. The file shows up in describe() only.
    const CalledProcessError launch("execve failed : x", "execve", ENOENT, "prog");
    EXPECT_EQ(std::string(launch.what()), "execve failed : x");
    EXPECT_EQ(launch.describe(), "execve failed : x: 'prog'");

    // The four-part form keeps its fixed message and knows of no signal.
    const CalledProcessError fixed("ls /nonexistent", 2, "", "ls: no such file\n");
    EXPECT_EQ(std::string(fixed.what()), "Command failed");
    EXPECT_EQ(fixed.describe(),
              "Command 'ls /nonexistent' returned non-zero exit status 2: ls: no such file");
    EXPECT_FALSE(fixed.signaled());

    // With the signal flag and no message given, the description itself becomes the message. The
    // number is then read as a signal, not as an exit status.
    const CalledProcessError described("sleep 100", SIGKILL, true, "out", "");
    EXPECT_EQ(std::string(described.what()), "Command 'sleep 100' died with signal " +
                                                 std::to_string(SIGKILL) + " (" +
                                                 strsignal(SIGKILL) + ")");
    EXPECT_EQ(described.describe(), described.what());
    EXPECT_TRUE(described.signaled());
    EXPECT_EQ(described.returncode(), SIGKILL);
    EXPECT_EQ(described.output(), "out");

    // The same data with a message in front: what() returns the chosen text while describe() still
    // builds its own from the status and the error output.
    const CalledProcessError chosen("Command failed", "false", 1, false, "", "e\n");
    EXPECT_EQ(std::string(chosen.what()), "Command failed");
    EXPECT_EQ(chosen.describe(), "Command 'false' returned non-zero exit status 1: e");
    EXPECT_EQ(chosen.cmd(), "false");
    EXPECT_EQ(chosen.error(), "e\n");

    // Copies keep everything.
    const CalledProcessError copy = described;
    // failure_of hands exceptions back by value, so its callers depend on copies being complete.
    EXPECT_EQ(copy.describe(), described.describe());
    EXPECT_TRUE(copy.signaled());
}

// ---- no shell ----

// Quotes, pipe signs, redirections, variables and globs reach the program as text; the string is
// split at blanks and tabs only.
TEST_F(CheckOutput, NoShellSeesTheCommand) {
    // Set to a real value so that an expansion would be visible: a shell would turn the argument
    // into "expanded".
    setenv("CORVANE_CHECK_VAR", "expanded", 1);
    // The two literals join into one string. "\\n" is a backslash and an 'n' and stays one
    // argument, while "\t" is a real tab and splits "x" from "y".
    Buffer b = check_output(probe_cmd("argv 'a b\" | > out.txt 2>&1 $CORVANE_CHECK_VAR * ; "
                                      "`id` $(id) \\n x\ty &&"));
    // Removed before the comparison, so the variable does not stay behind for later tests.
    unsetenv("CORVANE_CHECK_VAR");
    const std::vector<std::string> expected = {support::probe(),
                                               "argv",
                                               "'a",
                                               "b\"",
                                               "|",
                                               ">",
                                               "out.txt",
                                               "2>&1",
                                               "$CORVANE_CHECK_VAR",
                                               "*",
                                               ";",
                                               "`id`",
                                               "$(id)",
                                               "\\n",
                                               "x",
                                               "y",
                                               "&&"};
    EXPECT_EQ(support::records(b), expected);
}

// ---- other forms and options ----

TEST_F(CheckOutput, ListFormsAndOptions) {
    // In the list form each element is one argument: "a b" keeps its blank and the quotes stay
    // part of the text.
    Buffer list = check_output({support::probe(), "argv", "a b", "'c'"});
    EXPECT_EQ(support::records(list),
              (std::vector<std::string>{support::probe(), "argv", "a b", "'c'"}));

    // The tab that would split a command string stays inside the argument here, and the empty last
    // argument must not be dropped.
    Buffer vec = check_output(std::vector<std::string>{support::probe(), "argv", "x\ty", ""});
    EXPECT_EQ(support::records(vec),
              (std::vector<std::string>{support::probe(), "argv", "x\ty", ""}));

    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/corvane-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    Buffer in_dir = check_output(probe_cmd("cwd"), cwd{dir});
    EXPECT_EQ(support::text(in_dir), dir + "\n");
    (void)::rmdir(dir.c_str());

    Buffer env = check_output({support::probe(), "env", "CORVANE_CHECK_ENV"},
                              environment{{{"CORVANE_CHECK_ENV", "a value"}}});
    EXPECT_EQ(support::text(env), "a value");

    // The options do not lose the rule: a failing command still raises.
    EXPECT_THROW((void)check_output(probe_cmd("env CORVANE_CHECK_UNSET_VAR"), cwd{"/"}),
                 CalledProcessError);
}

// ---- a caller that lets the kernel collect its children ----

// With SIGCHLD ignored the kernel collects every child at its end and its status is gone: wait
// returns 0 as before, the handle says the status was lost, and check_output does not report a
// success it cannot know.
TEST_F(CheckOutput, IgnoredSigchldIsNotTakenForSuccess) {
    // The word struct is needed because sigaction is also the name of a function. The braces zero
    // the mask and the flags.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    // Results are gathered in variables and checked only after the old handler is back, so that a
    // failed check cannot leave SIGCHLD ignored for the tests that follow.
    std::string raised;
    try {
        (void)check_output(probe_cmd("exit 3"));
    } catch (const OSError& e) {
        raised = e.what();
    } catch (const std::exception& e) {
        // Keeps an unexpected exception from skipping the restore, and its text makes the later
        // comparison fail with the reason shown. If nothing is thrown, the string stays empty and
        // fails too.
        raised = std::string("wrong exception: ") + e.what();
    }
    // The child exits with 4 but wait() can only give 0, so status_lost() is the one sign that
    // this 0 is not a real result.
    Popen p({support::probe(), "exit", "4"});
    const int code = p.wait();
    const bool lost = p.status_lost();
    ASSERT_EQ(sigaction(SIGCHLD, &old, nullptr), 0);
    EXPECT_EQ(raised, std::string("waitpid failed : ") + std::strerror(ECHILD));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(lost);
    // Asked again with the old handler restored: the handle keeps its answer.
    EXPECT_EQ(p.poll(), 0);

    // With the default disposition back, nothing is lost.
    Popen q({support::probe(), "exit", "4"});
    EXPECT_EQ(q.wait(), 4);
    EXPECT_FALSE(q.status_lost());
}

// ---- the pipeline entry ----

TEST_F(CheckOutput, PipelineEntryLeavesHandlesAlone) {
    std::vector<Popen> none;
    // With no commands there is nothing to act on; the call must return without touching an
    // element.
    detail::pipeline_impl(none);
    EXPECT_TRUE(none.empty());

    std::vector<Popen> cmds;
    // The vector type is spelled out because emplace_back cannot deduce a braced list. This child
    // starts at once, the next one is deferred.
    cmds.emplace_back(std::vector<std::string>{support::probe(), "exit", "3"});
    cmds.emplace_back(std::vector<std::string>{support::probe(), "echo"}, input{PIPE}, output{PIPE},
                      defer_spawn{true});
    // Read after both entries are in, since adding the second may move the first to new storage.
    const int pid = cmds[0].pid();
    detail::pipeline_impl(cmds);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].pid(), pid);
    // Still -1: the deferred command was not started by the call, though its two pipe ends below
    // already exist.
    EXPECT_EQ(cmds[1].pid(), -1);
    EXPECT_NE(cmds[1].input(), nullptr);
    EXPECT_NE(cmds[1].output(), nullptr);
    // The real exit status is still available after the call, and waiting here also collects the
    // child.
    EXPECT_EQ(cmds[0].wait(), 3);
}

} // namespace
