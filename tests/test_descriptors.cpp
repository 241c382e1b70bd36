// Descriptor hygiene: what the options open is close-on-exec and closed exactly once, on every way
// a launch can go, and the child's streams land on 0, 1 and 2 whichever of the caller's own
// standard descriptors are closed.
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using support::case_name;
using support::read_file;
using support::TempDir;
using support::with_closed;
using support::write_file;

using corvane::PIPE;
using corvane::Popen;
using corvane::STDOUT;
using support::ProcessTest;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Runs a small probe program through Popen with many combinations of stream options and checks
// which descriptors exist afterwards, both in this process and in the child. Tables supply the
// cases: a row holds a callable or a few flags, and the test body runs it inside the ProcessTest
// fixture, which makes descriptor checks of its own. The child's view comes from the probe's own
// output, compared with a list built from this process's inheritable descriptors. Tests that close
// 0, 1 or 2 gather their findings as text inside with_closed and compare that text with the empty
// string once it returns.
const std::string P = support::probe();

// Reading the flags changes nothing and fails for a number that is not in use, -1 included. A true
// result says only that the number is taken, not that it still names the same file, since the
// kernel hands out freed numbers again.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// The test against -1 has to come first: -1 has all its bits set, so masking it with FD_CLOEXEC
// would make a closed descriptor look close-on-exec.
bool is_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// Gives the format that the probe's `fds` command prints: numbers parted by one space and ended by
// a newline. {0, 1, 2} becomes "0 1 2\n", and an empty list would give just the newline.
std::string fd_list(const std::vector<int>& fds) {
    std::string out;
    for (int fd : fds)
        out += (out.empty() ? "" : " ") + std::to_string(fd);
    return out + "\n";
}

// What `probe fds` must print when all three streams are redirected: 0, 1, 2 and whatever this
// process holds without close-on-exec.
std::string expected_child_fds() {
    // 0, 1 and 2 are put in without looking, because the child has them from its redirections even
    // when this process has them closed. The loop skips numbers up to 2 so that they are not
    // listed twice.
    std::vector<int> fds{0, 1, 2};
    for (int fd : support::open_fds())
        if (fd > 2 && !is_cloexec(fd))
            fds.push_back(fd);
    return fd_list(fds);
}

// A hook, even an empty one, moves the launch onto fork with a report pipe; tables that run
// both launch paths add one when asked.
template <typename... Opts>
Popen launch(bool with_hook, std::initializer_list<const char*> args, Opts&&... opts) {
    // Only one branch runs in a call, so forwarding the options in both places never moves the
    // same option twice. The hook goes after the caller's options and leaves their relative order
    // alone, which matters when a later redirection replaces an earlier one.
    if (with_hook)
        return Popen(args, std::forward<Opts>(opts)..., corvane::preexec_func{[] {}});
    return Popen(args, std::forward<Opts>(opts)...);
}

// Builds what `probe argv` prints: a NUL after each argument, the last included, so {"a", "b"}
// gives the four bytes a, NUL, b, NUL. The NUL is added as a char, because an appended "\0"
// literal would count as an empty string.
std::string nul_join(const Args& args) {
    std::string out;
    for (const std::string& a : args)
        out += a + '\0';
    return out;
}

// ---------------------------------------------------------------------------------------------
// What the options open
// ---------------------------------------------------------------------------------------------

struct OptionCase {
    const char* name;
    // Says whether the option should own a read end. False means its read_fd must be exactly -1;
    // has_write does the same for write_fd. A pipe has both, an input file only the first, an
    // output or error file only the second.
    bool has_read;
    bool has_write;
    // Builds the option and hands its two descriptors to the inspector while it lives.
    std::function<void(const std::string& file, const std::function<void(int, int)>&)> with;
    // Argument-dependent lookup finds this friend, so a failing row is shown by its name.
    friend void PrintTo(const OptionCase& row, std::ostream* os) { *os << row.name; }
};

class OptionDescriptors : public ProcessTest, public ::testing::WithParamInterface<OptionCase> {};

// The inspector copies the two numbers out while the option is alive and checks their flags there.
// Once c.with returns, the option has been destroyed, and the same numbers are tested again to see
// that they were closed.
TEST_P(OptionDescriptors, CloseOnExecAndClosedWithTheOption) {
    const OptionCase& c = GetParam();
    TempDir dir;
    std::string file = dir / "f";
    write_file(file, "x");
    // -1 stands for "no such end", as in the options themselves, and the checks after the callback
    // skip an end that kept this value.
    int rd = -1;
    int wr = -1;
    c.with(file, [&](int r, int w) {
        rd = r;
        wr = w;
        // Compared for equality in both directions, so an unexpected descriptor fails the row just
        // as a missing one does.
        EXPECT_EQ(r != -1, c.has_read);
        EXPECT_EQ(w != -1, c.has_write);
        EXPECT_TRUE(r == -1 || is_cloexec(r)) << "read end " << r;
        EXPECT_TRUE(w == -1 || is_cloexec(w)) << "write end " << w;
        // Besides ruling out one descriptor used for both ends, this fails when both are -1, so an
        // option that opened nothing cannot pass.
        EXPECT_NE(r, w);
    });
    // The option that never reached a handle closed what it opened (the fixture checks too).
    EXPECT_FALSE(rd != -1 && is_open(rd)) << rd;
    EXPECT_FALSE(wr != -1 && is_open(wr)) << wr;
}

// The reference does not take the option over, so it stays open while f runs. A temporary passed
// here is destroyed at the end of the caller's full expression, after f has returned.
template <typename Opt>
void inspect(Opt&& opt, const std::function<void(int, int)>& f) {
    f(opt.read_fd, opt.write_fd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionDescriptors,
    ::testing::Values(
        OptionCase{"input_pipe", true, true,
                   [](const std::string&, const std::function<void(int, int)>& f) {
                       inspect(corvane::input{PIPE}, f);
                   }},
        OptionCase{"output_pipe", true, true,
                   [](const std::string&, const std::function<void(int, int)>& f) {
                       inspect(corvane::output{PIPE}, f);
                   }},
        OptionCase{"error_pipe", true, true,
                   [](const std::string&, const std::function<void(int, int)>& f) {
                       inspect(corvane::error{PIPE}, f);
                   }},
        OptionCase{"input_file", true, false,
                   [](const std::string& file, const std::function<void(int, int)>& f) {
                       inspect(corvane::input{file}, f);
                   }},
        OptionCase{"output_file", false, true,
                   [](const std::string& file, const std::function<void(int, int)>& f) {
                       inspect(corvane::output{file}, f);
                   }},
        OptionCase{"error_file", false, true,
                   [](const std::string& file, const std::function<void(int, int)>& f) {
                       // Passes a C string where the other file rows pass a std::string, so both
                       // ways of naming a file are used.
                       inspect(corvane::error{file.c_str()}, f);
                   }},
        OptionCase{"moved_output_pipe", true, true,
                   [](const std::string&, const std::function<void(int, int)>& f) {
                       corvane::output first{PIPE};
                       corvane::output second{std::move(first)};
                       // Both objects run their destructors. If the moved-from one kept its
                       // numbers, each descriptor would be closed twice, and the second close
                       // could hit an unrelated file that had been given the number in between.
                       EXPECT_EQ(first.read_fd, -1); // NOLINT: checking the moved-from state
                       EXPECT_EQ(first.write_fd, -1);
                       // std::move is only a cast here: `second` keeps its descriptors through the
                       // inspection and closes them when the lambda ends.
                       inspect(std::move(second), f);
                   }}),
    case_name<OptionCase>);

class HandleDescriptors : public ProcessTest {};

// The parent's ends are close-on-exec too: a child started meanwhile by another thread must not
// hold them open.
TEST_F(HandleDescriptors, ParentEndsAreCloseOnExec) {
    // `split` copies its input to both outputs, with out: in front on standard output and err: on
    // standard error, and exits with the number given as its argument. One short input therefore
    // exercises all three pipes.
    Popen p({P.c_str(), "split", "0"}, corvane::input{PIPE}, corvane::output{PIPE},
            corvane::error{PIPE});
    for (std::FILE* f : {p.input(), p.output(), p.error()}) {
        // Fatal, because fileno on a null stream in the next check would crash the test program.
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(is_cloexec(fileno(f))) << fileno(f);
    }
    std::pair<corvane::Buffer, corvane::Buffer> res = p.communicate("z", 1);
    EXPECT_EQ(support::text(res.first), "out:z");
    EXPECT_EQ(support::text(res.second), "err:z");
}

// ---------------------------------------------------------------------------------------------
// No leak, whichever way a launch goes
// ---------------------------------------------------------------------------------------------

struct RunCase {
    const char* name;
    std::function<void(const TempDir&)> run; // runs and checks one launch to its end
    friend void PrintTo(const RunCase& row, std::ostream* os) { *os << row.name; }
};

class NoLeak : public ProcessTest, public ::testing::WithParamInterface<RunCase> {};

// The body makes no descriptor check itself; that is left to the fixture. It only provides the
// directory and the file "in" that some rows read, so a row must finish its own child before it
// returns.
TEST_P(NoLeak, AfterTheLaunch) {
    TempDir dir;
    write_file(dir / "in", "file data");
    GetParam().run(dir);
}

using Result = std::pair<corvane::Buffer, corvane::Buffer>;

INSTANTIATE_TEST_SUITE_P(
    Succeeding, NoLeak,
    ::testing::Values(
        RunCase{"input_pipe",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "count"}, corvane::input{PIPE}, corvane::output{d / "o"});
                    // Three bytes go in and the input then ends, which is what lets `count` print
                    // its total, "3\n".
                    p.communicate("abc", 3);
                    EXPECT_EQ(read_file(d / "o"), "3\n");
                }},
        RunCase{"output_pipe",
                [](const TempDir&) {
                    Popen p({P.c_str(), "argv"}, corvane::output{PIPE});
                    EXPECT_EQ(support::text(p.communicate().first), nul_join({P, "argv"}));
                }},
        RunCase{
            "error_pipe",
            [](const TempDir& d) {
                // `spew N` writes the first N lowercase letters to standard output and the same
                // letters in upper case to standard error. The case of a letter thus tells which
                // stream it came through.
                Popen p({P.c_str(), "spew", "3"}, corvane::output{d / "o"}, corvane::error{PIPE});
                EXPECT_EQ(support::text(p.communicate().second), "ABC");
                EXPECT_EQ(read_file(d / "o"), "abc");
            }},
        RunCase{"all_pipes",
                [](const TempDir&) {
                    Popen p({P.c_str(), "split", "0"}, corvane::input{PIPE}, corvane::output{PIPE},
                            corvane::error{PIPE});
                    Result r = p.communicate("q", 1);
                    EXPECT_EQ(support::text(r.first), "out:q");
                    EXPECT_EQ(support::text(r.second), "err:q");
                }},
        RunCase{"all_pipes_with_hook",
                [](const TempDir&) {
                    Popen p({P.c_str(), "split", "0"}, corvane::input{PIPE}, corvane::output{PIPE},
                            corvane::error{PIPE}, corvane::preexec_func{[] {}});
                    Result r = p.communicate("h", 1);
                    EXPECT_EQ(support::text(r.first), "out:h");
                    EXPECT_EQ(support::text(r.second), "err:h");
                }},
        RunCase{"all_pipes_with_close_fds",
                [](const TempDir&) {
                    // close_fds has to spare the three redirected streams: if it closed one of
                    // them, `split` could not read its input or its answer would be lost.
                    Popen p({P.c_str(), "split", "0"}, corvane::input{PIPE}, corvane::output{PIPE},
                            corvane::error{PIPE}, corvane::close_fds{true});
                    EXPECT_EQ(support::text(p.communicate("c", 1).first), "out:c");
                }},
        RunCase{"input_file",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "echo"}, corvane::input{d / "in"}, corvane::output{PIPE});
                    EXPECT_EQ(support::text(p.communicate().first), "file data");
                }},
        RunCase{"output_file",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "argv"}, corvane::output{d / "o"});
                    // With no pipe in use there is nothing to drain, so a plain wait cannot block
                    // on a full pipe, and the file is complete once the child has ended.
                    EXPECT_EQ(p.wait(), 0);
                    EXPECT_EQ(read_file(d / "o"), nul_join({P, "argv"}));
                }},
        RunCase{
            "error_file",
            [](const TempDir& d) {
                Popen p({P.c_str(), "spew", "2"}, corvane::output{PIPE}, corvane::error{d / "e"});
                EXPECT_EQ(support::text(p.communicate().first), "ab");
                EXPECT_EQ(read_file(d / "e"), "AB");
            }},
        RunCase{
            "error_follows_output_file",
            [](const TempDir& d) {
                Popen p({P.c_str(), "spew", "2"}, corvane::output{d / "o"}, corvane::error{STDOUT});
                EXPECT_EQ(p.wait(), 0);
                // Both streams write through one open file and share its offset, so AB lands after
                // ab. Had the file been opened twice, each stream would start at offset 0 and the
                // second would overwrite the first.
                EXPECT_EQ(read_file(d / "o"), "abAB");
            }},
        RunCase{
            "error_follows_output_pipe",
            [](const TempDir&) {
                Popen p({P.c_str(), "spew", "2"}, corvane::output{PIPE}, corvane::error{STDOUT});
                EXPECT_EQ(support::text(p.communicate().first), "abAB");
            }},
        RunCase{
            "handle_destroyed_while_child_reads",
            [](const TempDir& d) {
                // Kept outside the block because the child outlives its handle, and the pid is
                // then the only way to wait for it.
                int pid = -1;
                {
                    Popen p({P.c_str(), "count"}, corvane::input{PIPE}, corvane::output{d / "o"});
                    pid = p.pid();
                } // the input closes with the handle: the child sees its end
                int st = 0;
                // Succeeds only if destroying the handle left the child unreaped. It would also
                // hang here if a write end of the input pipe stayed open, since `count` would go
                // on waiting for data.
                ASSERT_EQ(::waitpid(pid, &st, 0), pid);
                EXPECT_EQ(read_file(d / "o"), "0\n");
            }}),
    case_name<RunCase>);

INSTANTIATE_TEST_SUITE_P(
    Failing, NoLeak,
    ::testing::Values(
        RunCase{"missing_program_with_pipes",
                [](const TempDir& d) {
                    // A failed exec comes back as an exception from the constructor. No handle
                    // exists afterwards to close the six pipe ends, so the failing launch has to
                    // do it.
                    EXPECT_THROW(Popen({(d / "missing").c_str()}, corvane::input{PIPE},
                                       corvane::output{PIPE}, corvane::error{PIPE}),
                                 corvane::CalledProcessError);
                }},
        RunCase{"missing_program_with_files",
                [](const TempDir& d) {
                    // Standard output and standard error share one opened file here, so cleaning
                    // up after the failure must not close the same descriptor twice.
                    EXPECT_THROW(Popen({(d / "missing").c_str()}, corvane::input{d / "in"},
                                       corvane::output{d / "o"}, corvane::error{STDOUT}),
                                 corvane::CalledProcessError);
                }},
        RunCase{"missing_directory_with_pipes",
                [](const TempDir& d) {
                    // The probe itself exists, so what fails here is the change of directory and
                    // not the exec.
                    EXPECT_THROW(Popen({P.c_str(), "exit", "0"}, corvane::cwd{d / "missing"},
                                       corvane::input{PIPE}, corvane::output{PIPE},
                                       corvane::error{PIPE}),
                                 corvane::CalledProcessError);
                }},
        RunCase{"hook_throws_with_pipes",
                [](const TempDir&) {
                    // The hook throws an OSError in the child, but the caller sees a
                    // CalledProcessError: the failure crosses the process boundary as a report and
                    // is raised again as the launch error.
                    EXPECT_THROW(
                        Popen({P.c_str(), "exit", "0"}, corvane::input{PIPE}, corvane::output{PIPE},
                              corvane::error{PIPE},
                              corvane::preexec_func{[] { throw corvane::OSError("hook", EPERM); }}),
                        corvane::CalledProcessError);
                }},
        RunCase{"deferred_start_fails_with_pipes",
                [](const TempDir& d) {
                    // Built outside EXPECT_THROW, because a deferred handle must construct even
                    // though its program is missing. The pipes already exist by then; the error
                    // appears only in start_process, and the handle is still alive after it.
                    Popen p({(d / "missing").c_str()}, corvane::input{PIPE}, corvane::output{PIPE},
                            corvane::error{PIPE}, corvane::defer_spawn{true});
                    EXPECT_THROW(p.start_process(), corvane::CalledProcessError);
                }}),
    case_name<RunCase>);

// Each of these throws before a child exists; every descriptor opened on the way is closed.
INSTANTIATE_TEST_SUITE_P(
    Refused, NoLeak,
    ::testing::Values(
        RunCase{"later_argument_fails_to_open",
                [](const TempDir& d) {
                    // The first output option is built before the second throws; no Popen exists.
                    EXPECT_THROW(Popen({P.c_str(), "exit", "0"}, corvane::output{d / "ok"},
                                       corvane::output{d / "missing/f"}),
                                 corvane::OSError);
                }},
        RunCase{"later_error_file_fails_to_open",
                [](const TempDir& d) {
                    // The language does not fix the order in which the arguments are built, so the
                    // pipe and the file "ok" may or may not be open when the bad path throws.
                    // Whichever options exist are closed as they are destroyed during unwinding.
                    EXPECT_THROW(Popen({P.c_str(), "exit", "0"}, corvane::input{PIPE},
                                       corvane::output{d / "ok"}, corvane::error{d / "missing/f"}),
                                 corvane::OSError);
                }},
        RunCase{"error_follows_nothing",
                [](const TempDir&) {
                    // There is no output option for the error stream to follow. What is thrown is
                    // a plain const char*, so a handler for std::exception would not catch it.
                    EXPECT_THROW(Popen({P.c_str(), "exit", "0"}, corvane::input{PIPE},
                                       corvane::error{PIPE}, corvane::error{STDOUT}),
                                 const char*);
                }},
        RunCase{"invalid_environment_after_file",
                [](const TempDir& d) {
                    // The empty variable name makes the environment invalid, after a file and a
                    // pipe have been asked for.
                    EXPECT_THROW(Popen({P.c_str(), "exit", "0"}, corvane::output{d / "o"},
                                       corvane::input{PIPE}, corvane::environment{Env{{"", "x"}}}),
                                 corvane::OSError);
                }},
        RunCase{"argument_with_nul",
                [](const TempDir& d) {
                    // The explicit length 3 keeps the NUL inside the string; without it the
                    // argument would be just "a". Exec arguments end at their first NUL, so
                    // passing this one on would silently cut it short.
                    EXPECT_THROW(Popen(Args{P, std::string("a\0b", 3)}, corvane::input{PIPE},
                                       corvane::output{d / "o"}),
                                 std::invalid_argument);
                }},
        RunCase{"empty_argument_list",
                [](const TempDir& d) {
                    EXPECT_THROW(Popen(Args{}, corvane::output{PIPE}, corvane::error{d / "e"}),
                                 std::invalid_argument);
                }},
        RunCase{"deferred_handle_destroyed_unstarted",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "exit", "0"}, corvane::input{PIPE}, corvane::output{PIPE},
                            corvane::error{PIPE}, corvane::defer_spawn{true});
                    Popen q({P.c_str(), "exit", "0"}, corvane::input{d / "in"},
                            corvane::output{d / "o"}, corvane::error{STDOUT},
                            corvane::defer_spawn{true});
                    // A pid of -1 shows that no child was started. Both handles still own their
                    // pipes or files, and q has one file serving two streams, so their destructors
                    // have to close them.
                    EXPECT_EQ(p.pid(), -1);
                    EXPECT_EQ(q.pid(), -1);
                }}),
    case_name<RunCase>);

// A later redirection of the same stream replaces the earlier one, which is closed; the data
// goes where the later one says.
INSTANTIATE_TEST_SUITE_P(
    Replaced, NoLeak,
    ::testing::Values(
        RunCase{"output_pipe_by_pipe",
                [](const TempDir&) {
                    Popen p({P.c_str(), "argv"}, corvane::output{PIPE}, corvane::output{PIPE});
                    EXPECT_EQ(support::text(p.communicate().first), nul_join({P, "argv"}));
                }},
        RunCase{"output_file_by_file",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "argv"}, corvane::output{d / "first"},
                            corvane::output{d / "second"});
                    EXPECT_EQ(p.wait(), 0);
                    // Each option opens its file when it is built, so "first" was opened, but the
                    // child was never connected to it and it holds no data.
                    EXPECT_EQ(read_file(d / "first"), "");
                    EXPECT_EQ(read_file(d / "second"), nul_join({P, "argv"}));
                }},
        RunCase{"output_pipe_by_file",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "argv"}, corvane::output{PIPE}, corvane::output{d / "o"});
                    Result r = p.communicate();
                    // Once the file has replaced the pipe there is nothing left to capture, so
                    // communicate returns an empty first buffer.
                    EXPECT_EQ(r.first.length, 0u);
                    EXPECT_EQ(read_file(d / "o"), nul_join({P, "argv"}));
                }},
        RunCase{"input_pipe_by_file",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "echo"}, corvane::input{PIPE}, corvane::input{d / "in"},
                            corvane::output{PIPE});
                    // The file took the place of the input pipe, so communicate has nothing to
                    // feed and `echo` reads the file to its end.
                    EXPECT_EQ(support::text(p.communicate().first), "file data");
                }},
        RunCase{"error_file_by_pipe",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "spew", "2"}, corvane::output{PIPE},
                            corvane::error{d / "e"}, corvane::error{PIPE});
                    Result r = p.communicate();
                    EXPECT_EQ(support::text(r.second), "AB");
                    EXPECT_EQ(read_file(d / "e"), "");
                }},
        RunCase{"error_pipe_by_stdout",
                [](const TempDir&) {
                    Popen p({P.c_str(), "spew", "2"}, corvane::output{PIPE}, corvane::error{PIPE},
                            corvane::error{STDOUT});
                    Result r = p.communicate();
                    EXPECT_EQ(support::text(r.first), "abAB");
                    // The error pipe was given up when error began to follow the output, so all
                    // the text arrives in the first buffer and the second stays empty.
                    EXPECT_EQ(r.second.length, 0u);
                }},
        RunCase{"error_file_by_stdout",
                [](const TempDir& d) {
                    Popen p({P.c_str(), "spew", "2"}, corvane::output{d / "o"},
                            corvane::error{d / "e"}, corvane::error{STDOUT});
                    EXPECT_EQ(p.wait(), 0);
                    EXPECT_EQ(read_file(d / "o"), "abAB");
                    EXPECT_EQ(read_file(d / "e"), "");
                }},
        RunCase{"output_shared_with_error_replaced",
                [](const TempDir& d) {
                    // error follows the first output; replacing the output must not close
                    // the descriptor that error still uses.
                    Popen p({P.c_str(), "spew", "2"}, corvane::output{d / "first"},
                            corvane::error{STDOUT}, corvane::output{d / "second"});
                    EXPECT_EQ(p.wait(), 0);
                    // STDOUT means the output in force when the option is applied, not the final
                    // one. Error therefore stays on "first" and takes AB there, while ab goes to
                    // "second".
                    EXPECT_EQ(read_file(d / "first"), "AB");
                    EXPECT_EQ(read_file(d / "second"), "ab");
                }}),
    case_name<RunCase>);

// ---------------------------------------------------------------------------------------------
// What the child inherits
// ---------------------------------------------------------------------------------------------

class ChildDescriptors : public ProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChildDescriptors, OnlyStandardOnesBesidesInheritable) {
    // Decoys: five descriptors in all, with the pipe below, that are open during the launch but
    // close-on-exec. If the child kept one, its number would appear in the probe's list.
    int extra[3];
    for (int& fd : extra) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1);
    }
    int spare[2];
    ASSERT_EQ(::pipe2(spare, O_CLOEXEC), 0);
    // Taken with the decoys open and before the launch. They are close-on-exec, so the list leaves
    // them out.
    const std::string expected = expected_child_fds();
    {
        Popen p = launch(GetParam(), {P.c_str(), "fds"}, corvane::input{PIPE},
                         corvane::output{PIPE}, corvane::error{PIPE});
        Result r = p.communicate();
        EXPECT_EQ(support::text(r.first), expected);
        EXPECT_EQ(r.second.length, 0u);
        EXPECT_EQ(p.retcode(), 0);
    }
    // These are raw numbers with no owner, so they are closed by hand, after the inner block has
    // destroyed the handle.
    for (int fd : extra)
        (void)::close(fd);
    (void)::close(spare[0]);
    (void)::close(spare[1]);
}

INSTANTIATE_TEST_SUITE_P(Paths, ChildDescriptors, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "with_hook" : "without_hook");
                         });

// With close_fds the shared-memory child starts in the caller's descriptor table and takes one of
// its own before it touches a descriptor. Where close_range cannot unshare it copies the whole
// table; where unshare fails too the launch fails as such, and the caller's table is as it was.
struct TableCase {
    const char* name;
    // Handed to refuse_table_unsharing. When false, unshare still works and the launch must
    // succeed; when true, a launch that shares the table must fail.
    bool unshare_refused;
};

// Named, so that GoogleTest prints no padding bytes (which valgrind would report).
void PrintTo(const TableCase& row, std::ostream* os) {
    *os << row.name;
}

class OwnTable : public ProcessTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(OwnTable, TakenBeforeAnyDescriptorChanges) {
    const bool unshare_refused = GetParam().unshare_refused;
#if defined(CORVANE_HAVE_VFORK_LAUNCH) && defined(SYS_clone3) && !defined(CORVANE_NO_VFORK)
    const char* preload = std::getenv("LD_PRELOAD");
    // Valgrind is recognised by its vgpreload library in LD_PRELOAD. Under it the child is not
    // counted as sharing the table, so a refused unshare must not make the launch fail.
    const bool shares = preload == nullptr || std::strstr(preload, "vgpreload") == nullptr;
#else
    const bool shares = false; // every child copies the table as it is made
#endif
    bool filtered = true;
    // No standard descriptor is closed here, hence the empty list. The last argument installs the
    // filter and sets `filtered`, which the body reads, so it has to run before the body.
    const std::string faults = with_closed(
        {},
        [&](std::ostringstream& fault) {
            // Without the filter the launch below would be an ordinary one and prove nothing about
            // the fallback, so this is reported as a fault.
            if (!filtered) {
                fault << "no seccomp filter; ";
                return;
            }
            // Taken before the launch and compared after the try block, so the caller's 0, 1 and 2
            // are checked whether the launch succeeded or threw.
            const support::StandardFds standard;
            try {
                Popen p({P.c_str(), "fds"}, corvane::input{PIPE}, corvane::output{PIPE},
                        corvane::error{PIPE}, corvane::close_fds{true});
                const std::string out = support::text(p.communicate().first);
                if (unshare_refused && shares)
                    fault << "launched without a table of its own; ";
                // The exact list is expected, not expected_child_fds, because close_fds also
                // removes the descriptors that a child would otherwise inherit.
                if (out != "0 1 2\n")
                    fault << "child holds " << out << "; ";
            } catch (const corvane::CalledProcessError& e) {
                // An exception is accepted only if every part fits: unshare was refused, the table
                // is shared, and step, errno and message all name unshare with ENOMEM. A failure
                // at another step, such as exec, is still a fault.
                if (!unshare_refused || !shares || std::string(e.step()) != "unshare" ||
                    e.errno_value() != ENOMEM ||
                    std::string(e.what()) != "unshare failed : Cannot allocate memory")
                    fault << "failed: " << e.what() << "; ";
            }
            fault << standard.changed();
        },
        [&] { filtered = support::refuse_table_unsharing(unshare_refused); });
    EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(Table, OwnTable,
                         ::testing::Values(TableCase{"close_range_cannot_unshare", false},
                                           TableCase{"unshare_fails_too", true}),
                         case_name<TableCase>);

// ---------------------------------------------------------------------------------------------
// The caller's own 0, 1, 2 closed
// ---------------------------------------------------------------------------------------------

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
    friend void PrintTo(const ClosedCase& row, std::ostream* os) { *os << row.name; }
};

// Findings go into a stream and not into EXPECT macros: GoogleTest prints failures on standard
// output, and while this runs descriptor 1 may be closed or belong to one of the pipes.
void check_streams_land(bool hook, std::ostringstream& fault) {
    const std::string expected_fds = expected_child_fds();
    {
        // The kernel gives out the lowest free numbers. With 0, 1 and 2 closed, the first pipe
        // takes 0 and 1 and the next one starts at 2, so placing one stream on its target could
        // overwrite the source of another. Distinct text on each stream shows any mix-up.
        Popen p = launch(hook, {P.c_str(), "split", "5"}, corvane::input{PIPE},
                         corvane::output{PIPE}, corvane::error{PIPE});
        Result r = p.communicate("data", 4);
        if (support::text(r.first) != "out:data")
            fault << "stdout got '" << support::text(r.first) << "'; ";
        if (support::text(r.second) != "err:data")
            fault << "stderr got '" << support::text(r.second) << "'; ";
        // 5 is the number passed to `split`. A non-zero value shows that the child's own status
        // arrived, and not a default of 0.
        if (p.retcode() != 5)
            fault << "split ended with " << p.retcode() << "; ";
    }
    {
        // A second launch looks for strays: the low-numbered pipe ends must be gone from the child
        // once they have been moved into place.
        Popen p = launch(hook, {P.c_str(), "fds"}, corvane::input{PIPE}, corvane::output{PIPE},
                         corvane::error{PIPE});
        Result r = p.communicate();
        if (support::text(r.first) != expected_fds)
            fault << "child fds '" << support::text(r.first) << "' expected '" << expected_fds
                  << "'; ";
        if (r.second.length != 0)
            fault << "fds wrote to stderr '" << support::text(r.second) << "'; ";
    }
}

class ClosedStandardFds : public ProcessTest,
                          public ::testing::WithParamInterface<std::tuple<ClosedCase, bool>> {};

TEST_P(ClosedStandardFds, StreamsLandOnTheRightDescriptors) {
    const ClosedCase& c = std::get<0>(GetParam());
    const bool hook = std::get<1>(GetParam());
    // The hook flag is captured by value, and the fault text is all that comes back; it is checked
    // once with_closed has returned.
    const std::string fault =
        with_closed(c.closed, [hook](std::ostringstream& f) { check_streams_land(hook, f); });
    EXPECT_EQ(fault, "");
}

// The seven rows are all the non-empty subsets of {0, 1, 2}. Combined with hook on and off they
// make 14 tests, named like closed_0_1_with_hook.
INSTANTIATE_TEST_SUITE_P(
    Table, ClosedStandardFds,
    ::testing::Combine(::testing::Values(ClosedCase{"closed_0", {0}}, ClosedCase{"closed_1", {1}},
                                         ClosedCase{"closed_2", {2}},
                                         ClosedCase{"closed_0_1", {0, 1}},
                                         ClosedCase{"closed_0_2", {0, 2}},
                                         ClosedCase{"closed_1_2", {1, 2}},
                                         ClosedCase{"closed_0_1_2", {0, 1, 2}}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ClosedCase, bool>>& row) {
        return std::string(std::get<0>(row.param).name) +
               (std::get<1>(row.param) ? "_with_hook" : "");
    });

// With 0, 1 and 2 closed, a redirection file takes descriptor 0 and a report pipe made after it
// would take 1 and 2: the child's placing of standard error on 2 must not replace the report,
// which must reach the caller rather than the user's file.
class ClosedStandardFdsFailure : public ProcessTest,
                                 public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ClosedStandardFdsFailure, ReportReachesTheCallerNotTheFile) {
    const bool error_follows_output = std::get<0>(GetParam());
    const bool hook = std::get<1>(GetParam());
    TempDir dir;
    const std::string file = dir / "f";
    const std::string expected = std::string("execve failed : ") + std::strerror(ENOENT);
    const char* missing = "/nonexistent/corvane-program";
    const std::string fault = with_closed({0, 1, 2}, [&](std::ostringstream& f) {
        try {
            // In one form a single file serves both 1 and 2, in the other it serves only 2. The
            // program does not exist in either, so the child must report a failure after its
            // streams have been placed.
            Popen p = error_follows_output
                          ? launch(hook, {missing}, corvane::output{file}, corvane::error{STDOUT})
                          : launch(hook, {missing}, corvane::error{file});
            // Reaching this line is already a fault; waiting also collects the child that should
            // not have been started.
            f << "launch succeeded, status " << p.wait() << "; ";
        } catch (const corvane::CalledProcessError& e) {
            // The right-hand side is a std::string, so this compares the text and not two
            // pointers.
            if (e.what() != expected)
                f << "reported '" << e.what() << "'; ";
        }
        // Looks at the other half of the mistake: report bytes written to descriptor 2 after the
        // file had been placed there would show up in the file.
        const std::string in_file = read_file(file);
        if (!in_file.empty())
            f << in_file.size() << " bytes went into the file; ";
    });
    EXPECT_EQ(fault, "");
}

// Two flags give four tests, from error_file to output_file_error_follows_with_hook.
INSTANTIATE_TEST_SUITE_P(Table, ClosedStandardFdsFailure,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& row) {
                             return std::string(std::get<0>(row.param) ? "output_file_error_follows"
                                                                       : "error_file") +
                                    (std::get<1>(row.param) ? "_with_hook" : "");
                         });

} // namespace
