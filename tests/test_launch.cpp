// Launching a child: the argument vector it receives, the program search, the failures it
// reports, its return codes, the handle's states, and how kill and destruction treat it.
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::case_name;
using support::read_file;
using support::TempDir;
using support::write_file;

using corvane::CalledProcessError;
using corvane::Popen;
using support::ProcessTest;
using Args = std::vector<std::string>;

const std::string P = support::probe();

std::string report(const char* text, int err) {
    return std::string(text) + " : " + std::strerror(err);
}

// The child's standard output, after it ended.
std::string run_output(Popen& p) {
    std::pair<corvane::Buffer, corvane::Buffer> res = p.communicate();
    return support::text(res.first);
}

Args run_argv(Popen& p) {
    std::pair<corvane::Buffer, corvane::Buffer> res = p.communicate();
    return support::records(res.first);
}

// The failed child must already be collected when the launch throws.
void expect_no_child() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was not collected";
    EXPECT_EQ(errno, ECHILD);
}

// Blocks until the child has ended without collecting it, so that poll sees the end for certain.
void await_end(int pid) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

// ---------------------------------------------------------------------------------------------
// Command splitting
// ---------------------------------------------------------------------------------------------

struct SplitCase {
    friend void PrintTo(const SplitCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    std::string command_tail; // appended to the probe's path
    Args expected_tail;       // what follows argv[0]
};

class CommandSplitting : public ProcessTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(CommandSplitting, ChildReceivesExactArguments) {
    const SplitCase& c = GetParam();
    Popen p(P + c.command_tail, corvane::output{corvane::PIPE});
    Args expected{P};
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_EQ(run_argv(p), expected);
    EXPECT_EQ(p.retcode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandSplitting,
    ::testing::Values(SplitCase{"one_blank", " argv Hello", {"argv", "Hello"}},
                      SplitCase{"double_blank", " argv  Hello", {"argv", "", "Hello"}},
                      SplitCase{"trailing_blank", " argv Hello ", {"argv", "Hello", ""}},
                      SplitCase{"tab", "\targv\tHello", {"argv", "Hello"}},
                      SplitCase{"blank_then_tab", " argv \tx", {"argv", "", "x"}},
                      SplitCase{"quotes_mean_nothing", " argv 'a b'", {"argv", "'a", "b'"}},
                      SplitCase{"backslash_means_nothing", " argv a\\ b", {"argv", "a\\", "b"}},
                      SplitCase{"newline_is_no_delimiter", " argv a\nb", {"argv", "a\nb"}}),
    case_name<SplitCase>);

class EmptyFirstWord : public ProcessTest, public ::testing::WithParamInterface<std::string> {};

// A leading blank, or nothing at all, names the empty program: the exec fails.
TEST_P(EmptyFirstWord, FailsToExecute) {
    try {
        Popen p(GetParam());
        ADD_FAILURE() << "launch succeeded";
        p.kill(SIGKILL);
        p.wait();
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.what(), report("execve failed", ENOENT));
    }
    expect_no_child();
}

INSTANTIATE_TEST_SUITE_P(Table, EmptyFirstWord,
                         ::testing::Values(std::string(), " " + P + " argv", "\t" + P));

class Launch : public ProcessTest {};

TEST_F(Launch, CommandStringFindsEchoOnPath) {
    Popen p("echo Hello", corvane::output{corvane::PIPE});
    EXPECT_EQ(run_output(p), "Hello\n");
    EXPECT_EQ(p.retcode(), 0);
}

// ---------------------------------------------------------------------------------------------
// Argument vector and shell
// ---------------------------------------------------------------------------------------------

corvane::environment argv_mode() {
    return corvane::environment{{{"CORVANE_PROBE_ARGV", "1"}}};
}

TEST_F(Launch, StringWithShellHandsTheWholeLineToTheShell) {
    // The shell, not the splitter, sees the quotes and the double blank.
    Popen p(P + " argv 'a  b'  c", corvane::shell{true}, corvane::output{corvane::PIPE});
    EXPECT_EQ(run_argv(p), (Args{P, "argv", "a  b", "c"}));
}

TEST_F(Launch, StringWithShellAndExecutableKeepsShellArgv) {
    Popen p("one  two 'three'", corvane::shell{true}, corvane::executable{P}, argv_mode(),
            corvane::output{corvane::PIPE});
    EXPECT_EQ(run_argv(p), (Args{"/bin/sh", "-c", "one  two 'three'"}));
}

TEST_F(Launch, ListWithShellPassesElementsAsOperands) {
    // sh -c SCRIPT A B: $0 is A and $1 is B.
    Popen p({"\"$0\" argv \"$1\" \"$2\"", P.c_str(), "x  y", ""}, corvane::shell{true},
            corvane::output{corvane::PIPE});
    EXPECT_EQ(run_argv(p), (Args{P, "argv", "x  y", ""}));
}

TEST_F(Launch, ListWithShellAndExecutableKeepsShellArgv) {
    Popen p({"s1", "s 2"}, corvane::shell{true}, corvane::executable{P}, argv_mode(),
            corvane::output{corvane::PIPE});
    EXPECT_EQ(run_argv(p), (Args{"/bin/sh", "-c", "s1", "s 2"}));
}

TEST_F(Launch, ExecutableRunsWithADifferentArgvZero) {
    Popen p({"not-the-probe", "argv", "x"}, corvane::executable{P}, corvane::output{corvane::PIPE});
    EXPECT_EQ(run_argv(p), (Args{"not-the-probe", "argv", "x"}));
}

TEST_F(Launch, StringVectorArgumentsArriveUnsplit) {
    Popen p(Args{P, "argv", "a b", "", "\t"}, corvane::output{corvane::PIPE});
    EXPECT_EQ(run_argv(p), (Args{P, "argv", "a b", "", "\t"}));
}

// ---------------------------------------------------------------------------------------------
// Program search
// ---------------------------------------------------------------------------------------------

// Layout of the search directory:
//   good/tool        the probe (symbolic link)
//   noexec/tool      a regular file without execute bits
//   script/tool      a shell script without "#!"
//   rel/d/tool       the probe, reachable only as "d/tool" from rel
//   plain            a regular file (a PATH entry through it gives ENOTDIR)
//   empty/           nothing
struct SearchCase {
    friend void PrintTo(const SearchCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    const char* path;      // PATH override, entries relative to the directory; null: none
    Args args;             // "@" is replaced by the directory
    const char* child_dir; // cwd option relative to the directory; null: none
    Args expected_argv;    // what the probe reports (argv mode), or
    std::string expected_text;
    int expected_errno; // non-zero: the launch fails with "execve failed" and this
};

class ProgramSearch : public ProcessTest, public ::testing::WithParamInterface<SearchCase> {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        std::filesystem::create_directories(dir / "good");
        std::filesystem::create_directories(dir / "rel/d");
        std::filesystem::create_directories(dir / "empty");
        std::filesystem::create_symlink(P, dir / "good/tool");
        std::filesystem::create_symlink(P, dir / "rel/d/tool");
        write_file(dir / "noexec/tool", "#!/bin/sh\necho never\n", 0644);
        write_file(dir / "script/tool", "printf 'script:%s' \"$1\"\n", 0755);
        write_file(dir / "plain", "plain\n", 0644);
    }
    std::string expand(const std::string& s) const { return s == "@" ? dir.path : s; }
    TempDir dir;
};

TEST_P(ProgramSearch, FindsOrRefuses) {
    const SearchCase& c = GetParam();
    std::map<std::string, std::string> env;
    if (c.path != nullptr) {
        std::string path;
        std::string entries = c.path;
        size_t start = 0;
        for (;;) {
            size_t colon = entries.find(':', start);
            std::string entry = entries.substr(start, colon - start);
            path += (path.empty() ? "" : ":") + dir.path + "/" + entry;
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        env["PATH"] = path;
    }
    Args args;
    for (const std::string& a : c.args)
        args.push_back(a.rfind("@", 0) == 0 ? dir.path + a.substr(1) : a);
    std::string child_dir = c.child_dir != nullptr ? dir / c.child_dir : std::string();
    try {
        Popen p(args, corvane::environment{std::move(env)}, corvane::cwd{child_dir},
                corvane::output{corvane::PIPE});
        std::pair<corvane::Buffer, corvane::Buffer> res = p.communicate();
        EXPECT_EQ(c.expected_errno, 0) << "launch succeeded";
        if (!c.expected_argv.empty())
            EXPECT_EQ(support::records(res.first), c.expected_argv);
        else
            EXPECT_EQ(support::text(res.first), c.expected_text);
        EXPECT_EQ(p.retcode(), 0);
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.what(), report("execve failed", c.expected_errno == 0 ? -1 : c.expected_errno));
        expect_no_child();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramSearch,
    ::testing::Values(
        SearchCase{"override_path_is_searched",
                   "empty:good",
                   {"tool", "argv", "x"},
                   nullptr,
                   {"tool", "argv", "x"},
                   "",
                   0},
        SearchCase{"skips_file_without_execute_bit",
                   "noexec:good",
                   {"tool", "argv"},
                   nullptr,
                   {"tool", "argv"},
                   "",
                   0},
        SearchCase{"skips_entry_through_a_file",
                   "plain:good",
                   {"tool", "argv"},
                   nullptr,
                   {"tool", "argv"},
                   "",
                   0},
        SearchCase{"script_without_shebang_runs_in_sh",
                   "script",
                   {"tool", "x"},
                   nullptr,
                   {},
                   "script:x",
                   0},
        SearchCase{"script_by_path_runs_in_sh",
                   nullptr,
                   {"@/script/tool", "y"},
                   nullptr,
                   {},
                   "script:y",
                   0},
        SearchCase{"only_non_executable_candidates",
                   "empty:noexec:empty",
                   {"tool"},
                   nullptr,
                   {},
                   "",
                   EACCES},
        SearchCase{"not_found", "empty", {"tool"}, nullptr, {}, "", ENOENT},
        SearchCase{
            "name_with_slash_is_not_searched", "rel", {"d/tool", "argv"}, nullptr, {}, "", ENOENT},
        SearchCase{"name_with_slash_is_relative_to_child_dir",
                   "empty",
                   {"d/tool", "argv"},
                   "rel",
                   {"d/tool", "argv"},
                   "",
                   0}),
    case_name<SearchCase>);

// ---------------------------------------------------------------------------------------------
// Child failures
// ---------------------------------------------------------------------------------------------

struct FailureCase {
    friend void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    std::function<void(const TempDir&)> launch; // constructs a handle whose launch must fail
    std::function<std::string()> expected;
};

// The directory holds "plain", a regular file without execute bits.
class ChildFailure : public ProcessTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        write_file(dir / "plain", "plain\n", 0644);
    }
    TempDir dir;
};

TEST_P(ChildFailure, ReportsExactTextAndIsCollected) {
    const FailureCase& c = GetParam();
    try {
        c.launch(dir);
        ADD_FAILURE() << "launch succeeded";
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.what(), c.expected());
    }
    expect_no_child();
}

void probe_in(const TempDir&, const std::string& child_dir) {
    Popen p({P.c_str(), "exit", "0"}, corvane::cwd{child_dir});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildFailure,
    ::testing::Values(
        FailureCase{"missing_program", [](const TempDir& d) { Popen p({(d / "missing").c_str()}); },
                    [] { return report("execve failed", ENOENT); }},
        FailureCase{"program_without_execute_bit",
                    [](const TempDir& d) { Popen p({(d / "plain").c_str()}); },
                    [] { return report("execve failed", EACCES); }},
        FailureCase{"program_is_a_directory", [](const TempDir& d) { Popen p({d.path.c_str()}); },
                    [] { return report("execve failed", EACCES); }},
        FailureCase{"program_path_through_a_file",
                    [](const TempDir& d) { Popen p({(d / "plain/x").c_str()}); },
                    [] { return report("execve failed", ENOTDIR); }},
        FailureCase{"missing_directory", [](const TempDir& d) { probe_in(d, d / "missing"); },
                    [] { return report("chdir failed", ENOENT); }},
        FailureCase{"directory_is_a_file", [](const TempDir& d) { probe_in(d, d / "plain"); },
                    [] { return report("chdir failed", ENOTDIR); }},
        FailureCase{"directory_through_a_file",
                    [](const TempDir& d) { probe_in(d, d / "plain/x"); },
                    [] { return report("chdir failed", ENOTDIR); }},
        FailureCase{"hook_throws_oserror",
                    [](const TempDir&) {
                        Popen p({P.c_str(), "exit", "0"}, corvane::preexec_func{[] {
                                    throw corvane::OSError("hook refused", EPERM);
                                }});
                    },
                    [] { return report("hook refused", EPERM); }},
        FailureCase{"hook_throws_other_exception",
                    [](const TempDir&) {
                        Popen p({P.c_str(), "exit", "0"}, corvane::preexec_func{[] {
                                    throw std::runtime_error("hook broke");
                                }});
                    },
                    [] { return std::string("hook broke"); }},
        FailureCase{"hook_throws_non_exception",
                    [](const TempDir&) {
                        Popen p({P.c_str(), "exit", "0"}, corvane::preexec_func{[] { throw 42; }});
                    },
                    [] { return std::string("preexec_func raised an unknown exception"); }},
        FailureCase{"setsid_refused_to_group_leader",
                    [](const TempDir&) {
                        // A process group leader cannot start a session.
                        Popen p({P.c_str(), "exit", "0"}, corvane::session_leader{true},
                                corvane::preexec_func{[] { (void)::setpgid(0, 0); }});
                    },
                    [] { return report("setsid failed", EPERM); }}),
    case_name<FailureCase>);

TEST_F(Launch, FailedStepStopsLaterSteps) {
    TempDir dir;
    std::string marker = dir / "hook-ran";
    try {
        Popen p({P.c_str(), "exit", "0"}, corvane::cwd{dir / "missing"},
                corvane::preexec_func{[marker] {
                    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    if (fd != -1)
                        (void)::close(fd);
                }});
        ADD_FAILURE() << "launch succeeded";
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.what(), report("chdir failed", ENOENT));
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the hook ran after chdir failed";
}

pid_t g_main_pid = 0;
std::string* g_atexit_marker = nullptr;

// Runs in whatever process calls exit(); a failed child must not.
void atexit_probe() {
    if (::getpid() != g_main_pid && g_atexit_marker != nullptr) {
        int fd = ::open(g_atexit_marker->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd != -1)
            (void)::close(fd);
    }
}

// A failed child ends with _exit(1): the caller's atexit handlers do not run in it and the
// stdio buffers it copied are not flushed a second time.
TEST_F(Launch, FailedChildNeitherFlushesStdioNorRunsAtexit) {
    static TempDir dir;
    static std::string marker = dir / "atexit-ran";
    static bool registered = false;
    if (!registered) {
        g_main_pid = ::getpid();
        g_atexit_marker = &marker;
        ASSERT_EQ(std::atexit(atexit_probe), 0);
        registered = true;
    }
    std::string path = dir / "stdio";
    std::FILE* f = std::fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::setvbuf(f, nullptr, _IOFBF, 4096), 0);
    std::fputs("parent;", f);

    const std::vector<std::function<void()>> failing = {
        [&] { Popen p({(dir / "missing").c_str()}); },
        [&] { Popen p({(dir / "missing").c_str()}, corvane::preexec_func{[] {}}); },
        [&] {
            Popen p({P.c_str()}, corvane::preexec_func{[] { throw corvane::OSError("x", EIO); }});
        },
    };
    for (const std::function<void()>& launch : failing)
        EXPECT_THROW(launch(), CalledProcessError);
    std::fclose(f);
    EXPECT_EQ(read_file(path), "parent;");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A deferred launch that fails keeps the handle: the child is collected with status 1.
TEST_F(Launch, FailedStartProcessRecordsStatusOne) {
    Popen p({"/nonexistent/corvane-program"}, corvane::defer_spawn{true});
    EXPECT_THROW(p.start_process(), CalledProcessError);
    expect_no_child();
    EXPECT_EQ(p.retcode(), 1);
    EXPECT_EQ(p.poll(), 1);
    EXPECT_EQ(p.wait(), 0);
}

// A deferred launch that fails before a child exists (here on a name setenv refuses) spends the
// handle as a failed child does: a second start launches nothing.
TEST_F(Launch, StartProcessAfterAFailureBeforeTheChildIsRefused) {
    Popen p({P.c_str(), "exit", "0"}, corvane::environment{{{"A=B", "x"}}},
            corvane::defer_spawn{true});
    try {
        p.start_process();
        ADD_FAILURE() << "the first start succeeded";
    } catch (const corvane::OSError& e) {
        EXPECT_EQ(e.what(), report("setenv failed", EINVAL));
    }
    try {
        p.start_process();
        ADD_FAILURE() << "the second start succeeded";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "corvane: start_process: the child was already started");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the second start launched again: " << e.what();
    }
    EXPECT_EQ(p.pid(), -1);
    expect_no_child();
}

// ---------------------------------------------------------------------------------------------
// Return codes and states
// ---------------------------------------------------------------------------------------------

struct CodeCase {
    const char* mode;
    const char* arg;
    int expected;
};

void PrintTo(const CodeCase& row, std::ostream* os) {
    *os << row.mode << " " << row.arg;
}

class ReturnCode : public ProcessTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ReturnCode, FromWaitAndFromPoll) {
    const CodeCase& c = GetParam();
    Popen waited({P.c_str(), c.mode, c.arg});
    EXPECT_EQ(waited.wait(), c.expected);
    EXPECT_EQ(waited.retcode(), c.expected);

    Popen polled({P.c_str(), c.mode, c.arg});
    await_end(polled.pid());
    EXPECT_EQ(polled.poll(), c.expected);
    EXPECT_EQ(polled.poll(), c.expected) << "a second poll must repeat the code";
    EXPECT_EQ(polled.wait(), 0) << "wait after the child was collected";
    EXPECT_EQ(polled.poll(), c.expected);
    EXPECT_EQ(polled.retcode(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ReturnCode,
                         ::testing::Values(CodeCase{"exit", "0", 0}, CodeCase{"exit", "1", 1},
                                           CodeCase{"exit", "3", 3}, CodeCase{"exit", "255", 255},
                                           CodeCase{"kill", "9", 9}, CodeCase{"kill", "15", 15}),
                         [](const ::testing::TestParamInfo<CodeCase>& row) {
                             return std::string(row.param.mode) + "_" + row.param.arg;
                         });

class HandleState : public ProcessTest {};

TEST_F(HandleState, PollOnRunningChildThenItsCode) {
    Popen p({P.c_str(), "sleep", "100000"});
    EXPECT_GT(p.pid(), 0);
    EXPECT_EQ(p.poll(), 0);
    EXPECT_EQ(p.poll(), 0);
    EXPECT_EQ(p.retcode(), 0);
    p.kill(SIGTERM);
    await_end(p.pid());
    EXPECT_EQ(p.poll(), SIGTERM);
    EXPECT_EQ(p.poll(), SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

// A stopped child of ours shows whether anything (kill(-1, ...) included) sent SIGCONT.
class StoppedWitness {
public:
    StoppedWitness() : p({P.c_str(), "sleep", "100000"}) {
        (void)::kill(p.pid(), SIGSTOP);
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WSTOPPED);
    }
    StoppedWitness(const StoppedWitness&) = delete;
    StoppedWitness& operator=(const StoppedWitness&) = delete;
    ~StoppedWitness() {
        p.kill(SIGKILL);
        (void)p.wait();
    }
    bool continued() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WCONTINUED | WNOHANG) != 0)
            return true;
        return info.si_pid != 0;
    }
    Popen p;
};

TEST_F(HandleState, DeferredThenStartedThenCollected) {
    StoppedWitness witness;
    Popen p({P.c_str(), "exit", "3"}, corvane::defer_spawn{true});
    EXPECT_EQ(p.pid(), -1);
    EXPECT_EQ(p.poll(), 0);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.retcode(), -1);
    p.kill(SIGCONT);
    EXPECT_FALSE(witness.continued()) << "kill on a deferred handle sent a signal";

    p.start_process();
    EXPECT_GT(p.pid(), 0);
    EXPECT_THROW(p.start_process(), std::logic_error);
    EXPECT_EQ(p.wait(), 3);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.poll(), 3);
    EXPECT_THROW(p.start_process(), std::logic_error);
}

// Makes the next process created in this pid namespace get `pid`; false where not allowed.
bool hand_out_next(int pid) {
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    std::string last = std::to_string(pid - 1);
    bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    (void)::close(fd);
    return written;
}

// Once the child is collected its pid may belong to another process: kill must send nothing.
// The pid is handed out again on purpose through ns_last_pid where the system allows it.
TEST_F(HandleState, KillAfterCollectionSendsNothing) {
    // Other processes may take the pid first; a few attempts make that unlikely.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Popen p({P.c_str(), "exit", "0"});
        const int pid = p.pid();
        ASSERT_EQ(p.wait(), 0);
        if (!hand_out_next(pid))
            GTEST_SKIP() << "ns_last_pid is not writable";
        pid_t other = ::fork();
        if (other == 0) {
            for (;;)
                ::pause();
        }
        ASSERT_GT(other, 0);
        if (other == pid)
            p.kill(SIGKILL);
        (void)::kill(other, SIGTERM);
        int st = 0;
        ASSERT_EQ(::waitpid(other, &st, 0), other);
        if (other != pid)
            continue;
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), SIGTERM) << "kill reached the process that reuses the pid";
        return;
    }
    GTEST_SKIP() << "other processes took the pid first";
}

// A child of this process that takes exactly `pid` and exits with `code` at once; -1 where the
// system does not allow choosing the pid.
pid_t child_with_pid(pid_t pid, int code) {
    long ret = support::clone_with_pid(pid);
    if (ret == 0) {
        for (;;)
            (void)::syscall(SYS_exit_group, code);
    }
    return ret > 0 ? static_cast<pid_t>(ret) : -1;
}

class CollectedHandle : public ProcessTest, public ::testing::WithParamInterface<bool> {};

// Once collected, the handle's pid belongs to nobody, and the next child of this process may get
// it: neither wait nor poll may ask about that pid again and take the other child's status.
TEST_P(CollectedHandle, NeverCollectsTheNextOwnerOfItsPid) {
    const bool collect_by_poll = GetParam();
    Popen a({P.c_str(), "exit", "3"});
    const pid_t pid = a.pid();
    if (collect_by_poll) {
        await_end(pid);
        ASSERT_EQ(a.poll(), 3);
    } else {
        ASSERT_EQ(a.wait(), 3);
    }
    const pid_t other = child_with_pid(pid, 7);
    if (other == -1)
        GTEST_SKIP() << "clone3 with set_tid refused: " << std::strerror(errno);
    ASSERT_EQ(other, pid);
    await_end(other);

    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(a.poll(), 3);
    EXPECT_EQ(a.retcode(), 3);
    int st = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(other, &st, WNOHANG), other)
        << "the handle collected the other child: " << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << "status " << st;
}

INSTANTIATE_TEST_SUITE_P(Table, CollectedHandle, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "collected_by_poll"
                                                          : "collected_by_wait");
                         });

TEST_F(HandleState, EmptyArgumentListIsRefused) {
    EXPECT_THROW(Popen(Args{}), std::invalid_argument);
    EXPECT_THROW(Popen(std::initializer_list<const char*>{}), std::invalid_argument);
    EXPECT_THROW(Popen(Args{}, corvane::output{corvane::PIPE}), std::invalid_argument);
    expect_no_child();
}

TEST_F(HandleState, EmptyArgumentListWithExecutableRuns) {
    // The probe gets no mode and says so with status 2.
    Popen p(Args{}, corvane::executable{P});
    EXPECT_EQ(p.wait(), 2);
}

TEST_F(HandleState, ArgumentWithNulIsRefused) {
    EXPECT_THROW(Popen(Args{P, "argv", std::string("a\0b", 3)}), std::invalid_argument);
    EXPECT_THROW(Popen(Args{std::string("x\0", 2)}, corvane::output{corvane::PIPE}),
                 std::invalid_argument);
    expect_no_child();
}

// ---------------------------------------------------------------------------------------------
// Waiting, signalling, destruction
// ---------------------------------------------------------------------------------------------

double cpu_seconds() {
    rusage ru{};
    (void)::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(Launch, BlockingWaitUsesAlmostNoProcessorTime) {
    Popen p({P.c_str(), "sleep", "1000"});
    double before = cpu_seconds();
    EXPECT_EQ(p.wait(), 0);
    double used = cpu_seconds() - before;
    EXPECT_LT(used, 0.1) << "wait spent " << used << " s of processor time on a 1 s child";
}

// With every descriptor number taken, a child that shares this memory still starts (it needs no
// number of its own once sharing is proven), without a process descriptor; once a number is free
// again, the next child has one. Launches in a row at the limit behave alike.
TEST_F(Launch, FullDescriptorTableStartsTheChildWithoutAProcessDescriptor) {
#ifndef CORVANE_HAVE_VFORK_LAUNCH
    GTEST_SKIP() << "a forked child reports through a pipe, which needs free numbers";
#else
    {
        Popen warm({P.c_str(), "exit", "0"});
        const bool has_pidfd = warm.pidfd() != -1;
        ASSERT_EQ(warm.wait(), 0);
        if (!has_pidfd)
            GTEST_SKIP() << "no process descriptors here";
    }
    rlimit orig{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &orig), 0);
    rlimit low = orig;
    low.rlim_cur = std::min<rlim_t>(orig.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            break;
        taken.push_back(fd);
    }
    const int full_errno = errno;
    std::vector<int> pidfds; // what each launch had, checked once the limit is restored
    std::vector<int> codes;
    bool needs_pipe = false;
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            (void)::close(taken.back()); // one number free again
            taken.pop_back();
        }
        try {
            Popen p({P.c_str(), "exit", "0"});
            pidfds.push_back(p.pidfd());
            codes.push_back(p.wait());
        } catch (const corvane::OSError&) {
            needs_pipe = true; // valgrind turns the shared clone into a fork: the pipe fails
            break;
        }
    }
    for (int fd : taken)
        (void)::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &orig), 0);
    ASSERT_EQ(full_errno, EMFILE);
    if (needs_pipe)
        GTEST_SKIP() << "the child does not share this memory here: it needs a report pipe";
    ASSERT_EQ(pidfds.size(), 3U);
    EXPECT_EQ(pidfds[0], -1) << "at the limit";
    EXPECT_EQ(pidfds[1], -1) << "at the limit, again";
    EXPECT_GE(pidfds[2], 0) << "with one number free";
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));
#endif
}

struct KillCase {
    friend void PrintTo(const KillCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    bool session;
    int grandchild_signal; // what ends the grandchild: the handle's SIGKILL, or our SIGTERM
};

class KillTarget : public ProcessTest, public ::testing::WithParamInterface<KillCase> {
protected:
    // Orphans are handed to this process, so that the grandchild can be collected here.
    void SetUp() override {
        ProcessTest::SetUp();
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
        ProcessTest::TearDown();
    }
};

TEST_P(KillTarget, SignalsChildOrItsGroup) {
    const KillCase& c = GetParam();
    std::string script = P + " sleep 100000 & echo $!; wait";
    Popen p({"/bin/sh", "-c", script.c_str()}, corvane::output{corvane::PIPE},
            corvane::session_leader{c.session});
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p.output()), nullptr);
    const pid_t grandchild = static_cast<pid_t>(std::atoi(line));
    ASSERT_GT(grandchild, 0);

    p.kill(SIGKILL);
    EXPECT_EQ(p.wait(), SIGKILL);
    // A SIGKILL sent before decides the grandchild's end; otherwise our SIGTERM does.
    (void)::kill(grandchild, SIGTERM);
    int st = 0;
    ASSERT_EQ(::waitpid(grandchild, &st, 0), grandchild);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), c.grandchild_signal);
}

INSTANTIATE_TEST_SUITE_P(Table, KillTarget,
                         ::testing::Values(KillCase{"child_only", false, SIGTERM},
                                           KillCase{"session_group", true, SIGKILL}),
                         case_name<KillCase>);

// One thread blocks in wait while another asks about the child and then kills it: the handle's
// state is shared between them, and the kill must reach the child that wait collects.
TEST_F(Launch, KillFromAnotherThreadEndsTheWait) {
    Popen p({P.c_str(), "sleep", "100000"});
    const int pid = p.pid();
    std::atomic<bool> waiting{false};
    std::atomic<int> polled_running{0};
    std::thread other([&] {
        while (!waiting.load())
            std::this_thread::yield();
        // Gives the waiter time to block; the outcome does not depend on it.
        for (int i = 0; i < 100; ++i) {
            if (p.poll() == 0 && p.pid() == pid)
                ++polled_running;
            (void)p.retcode();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        p.kill(SIGKILL);
        (void)p.pid();
        (void)p.retcode();
    });
    waiting = true;
    const int code = p.wait();
    other.join();
    EXPECT_EQ(code, SIGKILL);
    EXPECT_EQ(polled_running.load(), 100) << "poll saw a child that was still asleep as ended";
    EXPECT_EQ(p.retcode(), SIGKILL);
    EXPECT_EQ(p.poll(), SIGKILL);
}

TEST_F(Launch, DestroyingTheHandleLeavesTheChildRunning) {
    int pid = -1;
    {
        Popen p({P.c_str(), "sleep", "100000"}, corvane::input{corvane::PIPE},
                corvane::output{corvane::PIPE}, corvane::session_leader{true});
        pid = p.pid();
    }
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the child ended with its handle";
    // A signal sent by the destructor would have decided the end before this SIGKILL.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST_F(Launch, MovedHandleControlsTheChild) {
    Popen a({P.c_str(), "exit", "7"});
    const int pid = a.pid();
    Popen b(std::move(a));
    EXPECT_EQ(b.pid(), pid);
    EXPECT_EQ(a.wait(), 0); // NOLINT: the moved-from handle owns no child
    EXPECT_EQ(b.wait(), 7);
}

} // namespace
