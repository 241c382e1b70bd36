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
#include <vector>

namespace {

using namespace corvane;

class CheckOutput : public support::ProcessTest {};

std::string probe_cmd(const std::string& rest) {
    return std::string(support::probe()) + " " + rest;
}

// ---- results ----

struct ResultCase {
    const char* name;
    std::string command;
    std::string expected;
    size_t size; // buf.size()
};

void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckOutputResult : public CheckOutput, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(CheckOutputResult, CapturesStandardOutputWhole) {
    const ResultCase& c = GetParam();
    Buffer b = check_output(c.command, error{"/dev/null"});
    ASSERT_EQ(b.length, c.expected.size());
    EXPECT_EQ(support::text(b), c.expected);
    EXPECT_EQ(b.buf.size(), c.size);
    size_t nonzero = 0;
    for (size_t i = b.length; i < b.buf.size(); ++i)
        nonzero += b.buf[i] != '\0';
    EXPECT_EQ(nonzero, 0u) << "bytes after the data are not zero";
}

std::string spew_pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + static_cast<char>(i % 26));
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    CheckOutput, CheckOutputResult,
    ::testing::Values(ResultCase{"EchoHello", "echo Hello", "Hello\n", 8192},
                      ResultCase{"Nothing", probe_cmd("exit 0"), "", 8192},
                      ResultCase{"Exactly8192", probe_cmd("spew 8192"), spew_pattern(8192), 12288},
                      ResultCase{"Longer", probe_cmd("spew 100000"), spew_pattern(100000), 139968}),
    [](const ::testing::TestParamInfo<ResultCase>& param_info) {
        return std::string(param_info.param.name);
    });

// The plain form with no further options, exactly as a caller writes it.
TEST_F(CheckOutput, EchoHelloWithoutOptions) {
    Buffer b = check_output("echo Hello");
    EXPECT_EQ(b.length, 6u);
    EXPECT_EQ(b.buf.size(), 8192u);
    EXPECT_EQ(std::string(b.buf.data()), "Hello\n");
}

// ---- failures ----

struct FailureCase {
    const char* name;
    std::string command;
    std::string message; // empty: built from errno below
    int err_no;          // for "execve failed : <strerror>"
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckOutputFailure : public CheckOutput, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CheckOutputFailure, RaisesCalledProcessError) {
    const FailureCase& c = GetParam();
    const std::string expected =
        c.message.empty() ? std::string("execve failed : ") + std::strerror(c.err_no) : c.message;
    try {
        (void)check_output(c.command, input{"/dev/null"});
        ADD_FAILURE() << "no exception";
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

const std::string demo_dir = CORVANE_DEMO_DIR;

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

// ---- no shell ----

// Quotes, pipe signs, redirections, variables and globs reach the program as text; the string is
// split at blanks and tabs only.
TEST_F(CheckOutput, NoShellSeesTheCommand) {
    setenv("CORVANE_CHECK_VAR", "expanded", 1);
    Buffer b = check_output(probe_cmd("argv 'a b\" | > out.txt 2>&1 $CORVANE_CHECK_VAR * ; "
                                      "`id` $(id) \\n x\ty &&"));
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
    Buffer list = check_output({support::probe(), "argv", "a b", "'c'"});
    EXPECT_EQ(support::records(list),
              (std::vector<std::string>{support::probe(), "argv", "a b", "'c'"}));

    Buffer vec = check_output(std::vector<std::string>{support::probe(), "argv", "x\ty", ""});
    EXPECT_EQ(support::records(vec),
              (std::vector<std::string>{support::probe(), "argv", "x\ty", ""}));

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
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    std::string raised;
    try {
        (void)check_output(probe_cmd("exit 3"));
    } catch (const OSError& e) {
        raised = e.what();
    } catch (const std::exception& e) {
        raised = std::string("wrong exception: ") + e.what();
    }
    Popen p({support::probe(), "exit", "4"});
    const int code = p.wait();
    const bool lost = p.status_lost();
    ASSERT_EQ(sigaction(SIGCHLD, &old, nullptr), 0);
    EXPECT_EQ(raised, std::string("waitpid failed : ") + std::strerror(ECHILD));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(lost);
    EXPECT_EQ(p.poll(), 0);

    // With the default disposition back, nothing is lost.
    Popen q({support::probe(), "exit", "4"});
    EXPECT_EQ(q.wait(), 4);
    EXPECT_FALSE(q.status_lost());
}

// ---- the pipeline entry ----

TEST_F(CheckOutput, PipelineEntryLeavesHandlesAlone) {
    std::vector<Popen> none;
    detail::pipeline_impl(none);
    EXPECT_TRUE(none.empty());

    std::vector<Popen> cmds;
    cmds.emplace_back(std::vector<std::string>{support::probe(), "exit", "3"});
    cmds.emplace_back(std::vector<std::string>{support::probe(), "echo"}, input{PIPE}, output{PIPE},
                      defer_spawn{true});
    const int pid = cmds[0].pid();
    detail::pipeline_impl(cmds);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].pid(), pid);
    EXPECT_EQ(cmds[1].pid(), -1);
    EXPECT_NE(cmds[1].input(), nullptr);
    EXPECT_NE(cmds[1].output(), nullptr);
    EXPECT_EQ(cmds[0].wait(), 3);
}

} // namespace
