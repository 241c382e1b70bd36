// Launch options as the child sees them, the order in which they apply, and the buffering of the
// parent's stdio handles.
#include "support.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using support::case_name;
using support::read_file;
using support::TempDir;
using support::write_file;

using corvane::Popen;
using support::ProcessTest;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Most launches here run this program, and their next argument picks its task (cwd, environ, ids,
// spew and so on). The string has static lifetime, so the P.c_str() pointers placed in argument
// lists stay valid for the whole run.
const std::string P = support::probe();

// Standard output of a finished child.
std::string out_of(Popen& p) {
    // communicate also returns what arrived on standard error, and that half is dropped here. A
    // test that cares about it has to call communicate itself, as the spew tests with a pipe do.
    return support::text(p.communicate().first);
}

// Reads whitespace-separated numbers and stops at the first token that is not one, so "0 1 2\n"
// gives {0, 1, 2} and an empty line gives an empty vector. Process ids and signal numbers are
// parsed with it too, not just descriptors.
std::vector<int> parse_fds(const std::string& line) {
    std::vector<int> fds;
    std::istringstream in(line);
    int fd;
    while (in >> fd)
        fds.push_back(fd);
    return fds;
}

// A variable of the test process, removed again at the end of the test.
class ScopedEnv {
public:
    // Keeps the pointer, not a copy, so the name must outlive the object; the callers pass string
    // literals. An existing value is overwritten, and the destructor unsets the name instead of
    // restoring it, so use names that nothing else in the test process relies on.
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    // A copy would unset the variable as soon as the first of the two objects died, while the
    // other still counted on it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

// A hook, even an empty one, moves the launch onto fork with a report pipe; tables that run
// both launch paths add one when asked.
template <typename... Opts>
Popen launch(bool with_hook, std::initializer_list<const char*> args, Opts&&... opts) {
    // The hook goes last, after the caller's options, so their relative order is the same on both
    // paths. Both returns build the Popen directly in the caller's object, with no move of a
    // running child's handle.
    if (with_hook)
        return Popen(args, std::forward<Opts>(opts)..., corvane::preexec_func{[] {}});
    return Popen(args, std::forward<Opts>(opts)...);
}

// ---------------------------------------------------------------------------------------------
// cwd and environment
// ---------------------------------------------------------------------------------------------

class Options : public ProcessTest, public ::testing::WithParamInterface<bool> {};

// The directory is created before the launch because the child has to enter it. Running the test
// with and without a hook checks that both launch paths honour the option.
TEST_P(Options, CwdIsTheChildsDirectory) {
    TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    Popen p = launch(GetParam(), {P.c_str(), "cwd"}, corvane::cwd{dir / "sub"},
                     corvane::output{corvane::PIPE});
    // The newline is part of the name being joined, so the expected text is the directory's path,
    // "sub", and the line end the child prints.
    EXPECT_EQ(out_of(p), dir / "sub\n");
}

// Builds the complete environment the child should have and compares all of it, so a lost,
// repeated or stray entry fails the test just as a wrong value does.
TEST_P(Options, EnvironmentOverridesAndAdds) {
    ScopedEnv old("CORVANE_OPT_OLD", "inherited");
    std::vector<std::string> expected;
    // The 16 characters compared include the '=', so a longer name that merely begins with
    // CORVANE_OPT_OLD would not be skipped. The inherited entry must be left out because its
    // replacement is added below; otherwise two entries for one name would be expected.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "CORVANE_OPT_OLD=", 16) != 0)
            expected.emplace_back(*e);
    expected.push_back("CORVANE_OPT_OLD=new");
    expected.push_back("CORVANE_OPT_NEW=fresh");
    // A value may hold '=': the name ends at the first one, so this entry is the name
    // CORVANE_OPT_EQ with the value "a=b". In a name the same character is refused, as
    // InvalidEnvironment shows.
    expected.push_back("CORVANE_OPT_EQ=a=b");
    // An empty value still produces an entry; it does not remove the variable.
    expected.push_back("CORVANE_OPT_EMPTY=");
    Popen p = launch(GetParam(), {P.c_str(), "environ"},
                     corvane::environment{Env{{"CORVANE_OPT_OLD", "new"},
                                              {"CORVANE_OPT_NEW", "fresh"},
                                              {"CORVANE_OPT_EQ", "a=b"},
                                              {"CORVANE_OPT_EMPTY", ""}}},
                     corvane::output{corvane::PIPE});
    std::vector<std::string> got = support::records(p.communicate().first);
    // Order aside, the child's environment is the caller's with the overrides applied once.
    std::sort(expected.begin(), expected.end());
    // Sorting keeps duplicates, so an override that was appended beside the inherited entry
    // instead of replacing it would still show up as a difference.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(p.retcode(), 0);
    // The caller's own environment is untouched.
    EXPECT_STREQ(std::getenv("CORVANE_OPT_OLD"), "inherited");
    // A launch that applied the overrides in the parent, even for a moment without undoing them,
    // would leave this variable behind.
    EXPECT_EQ(std::getenv("CORVANE_OPT_NEW"), nullptr);
}

// The expected text has no line end, so the child prints the bare value; compare the cwd test,
// where a newline follows.
TEST_P(Options, OverrideOfPathReachesTheChild) {
    Popen p = launch(GetParam(), {P.c_str(), "env", "PATH"},
                     corvane::environment{Env{{"PATH", "/corvane/none:/bin"}}},
                     corvane::output{corvane::PIPE});
    EXPECT_EQ(out_of(p), "/corvane/none:/bin");
}

// The second option replaces the whole map and is not merged into the first: CORVANE_OPT_A must be
// missing although the second map never mentions it.
TEST_P(Options, SecondEnvironmentReplacesTheFirst) {
    Popen p = launch(
        GetParam(), {P.c_str(), "environ"}, corvane::environment{Env{{"CORVANE_OPT_A", "1"}}},
        corvane::environment{Env{{"CORVANE_OPT_B", "2"}}}, corvane::output{corvane::PIPE});
    std::vector<std::string> got = support::records(p.communicate().first);
    // rfind with position 0 can match only at the start of the entry, so the check in the loop
    // below reads "does not begin with this name"; no match gives npos, which also differs from 0.
    EXPECT_EQ(std::count(got.begin(), got.end(), "CORVANE_OPT_B=2"), 1);
    for (const std::string& e : got)
        EXPECT_NE(e.rfind("CORVANE_OPT_A=", 0), 0u) << e;
}

// The parameter is the with_hook argument of launch, so each Options test runs once per launch
// path.
INSTANTIATE_TEST_SUITE_P(Paths, Options, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, which is why the flag is spelled out.
                             return std::string(row.param ? "with_hook" : "without_hook");
                         });

struct BadEnvCase {
    // The name becomes the test's suffix, while key and value are std::string because some rows
    // carry a NUL inside, which a C string would end at.
    const char* name;
    std::string key;
    std::string value;
    // GoogleTest finds this overload by argument lookup and uses it when it describes a parameter;
    // without it the row would be printed as raw bytes. The other case structs follow the same
    // pattern.
    friend void PrintTo(const BadEnvCase& row, std::ostream* os) { *os << row.name; }
};

class InvalidEnvironment : public ProcessTest, public ::testing::WithParamInterface<BadEnvCase> {};

// Refused in the caller before anything is forked: the hook would leave its mark otherwise.
TEST_P(InvalidEnvironment, RefusedBeforeLaunch) {
    // The marker lives in a fresh directory, so its existence at the end can come only from a hook
    // that ran during this test.
    TempDir dir;
    std::string marker = dir / "forked";
    try {
        // One bad entry must refuse the whole launch even beside a good one. The map is sorted by
        // name, so CORVANE_OPT_GOOD comes after the bad key in the first three rows but before
        // CORVANE_OPT_V in the last; the refusal may not depend on which is seen first.
        Popen p({P.c_str(), "exit", "0"}, corvane::input{corvane::PIPE},
                corvane::output{corvane::PIPE},
                corvane::environment{
                    Env{{"CORVANE_OPT_GOOD", "x"}, {GetParam().key, GetParam().value}}},
                corvane::preexec_func{[marker] {
                    // Creating a file is an effect that survives the child, so the parent can see
                    // it after the fact. The path is captured by value and the descriptor is
                    // closed at once.
                    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    if (fd != -1)
                        (void)::close(fd);
                }});
        // ADD_FAILURE does not leave the test, so the child that should not exist is still waited
        // for and does not linger into later tests.
        ADD_FAILURE() << "launch succeeded";
        (void)p.wait();
    } catch (const corvane::OSError& e) {
        // The message is the same for all rows. For the rows with a NUL this matters: setenv
        // itself would see a string that ends at the NUL and accept it, so EINVAL has to come from
        // a check on the full length.
        EXPECT_EQ(std::string(e.what()), std::string("setenv failed : ") + std::strerror(EINVAL));
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a child was started";
}

// The explicit lengths keep the NUL in the strings. std::string("A\0B") without the 3 would be
// just "A", a valid name, and the row would test nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidEnvironment,
    ::testing::Values(BadEnvCase{"empty_name", "", "v"}, BadEnvCase{"name_with_equals", "A=B", "v"},
                      BadEnvCase{"name_with_nul", std::string("A\0B", 3), "v"},
                      BadEnvCase{"value_with_nul", "CORVANE_OPT_V", std::string("v\0w", 3)}),
    case_name<BadEnvCase>);

// ---------------------------------------------------------------------------------------------
// Order of options
// ---------------------------------------------------------------------------------------------

class OptionOrder : public ProcessTest {};

// Each block gives one option twice with values whose effects can be told apart, then checks that
// the second one decided.
TEST_F(OptionOrder, LaterOptionOfTheSameKindWins) {
    TempDir dir;
    std::filesystem::create_directories(dir / "first");
    std::filesystem::create_directories(dir / "second");
    // The first executable does not exist, so a launch that used it would fail. The first
    // argument, "whatever", is no program either; it shows that the executable option, not the
    // argument list, names what is run.
    Popen a({"whatever", "cwd"}, corvane::executable{"/nonexistent/corvane"},
            corvane::executable{P}, corvane::cwd{dir / "first"}, corvane::cwd{dir / "second"},
            corvane::output{corvane::PIPE});
    EXPECT_EQ(out_of(a), dir / "second\n");

    // Without a shell the command string is split at blanks and quotes mean nothing, so 'a b'
    // arrives as two arguments, "'a" and "b'".
    Popen b(P + " argv 'a b'", corvane::shell{true}, corvane::shell{false},
            corvane::output{corvane::PIPE});
    EXPECT_EQ(support::records(b.communicate().first), (Args{P, "argv", "'a", "b'"}));

    // The same string through a shell has its quotes removed and arrives as the single argument "a
    // b". The two expected lists differ, so neither order of the options can pass for the other.
    Popen c(P + " argv 'a b'", corvane::shell{false}, corvane::shell{true},
            corvane::output{corvane::PIPE});
    EXPECT_EQ(support::records(c.communicate().first), (Args{P, "argv", "a b"}));

    Popen d({P.c_str(), "ids"}, corvane::session_leader{true}, corvane::session_leader{false},
            corvane::output{corvane::PIPE});
    // The ids task prints three numbers: process, process group and session.
    std::vector<int> ids = parse_fds(out_of(d));
    ASSERT_EQ(ids.size(), 3u);
    // A new session would have put the child in a group of its own; sharing the parent's group
    // shows that the final false took effect.
    EXPECT_EQ(ids[1], ::getpgrp());

    Popen e({P.c_str(), "exit", "4"}, corvane::defer_spawn{true}, corvane::defer_spawn{false});
    // A deferred launch would still report -1 here, as DeferSpawn checks; a positive pid means the
    // constructor started the child.
    EXPECT_GT(e.pid(), 0);
    EXPECT_EQ(e.wait(), 4);
}

// The parameter picks one of two spellings, corvane::STDOUT or true, which both ask for standard
// error to follow standard output.
class ErrorBeforeOutput : public ProcessTest, public ::testing::WithParamInterface<int> {};

// error{STDOUT} needs an earlier output: the C string leaves the constructor, and the pipe that
// an earlier option placed is closed (the fixture checks).
TEST_P(ErrorBeforeOutput, ThrowsTheCString) {
    // What is thrown is a plain const char*, not an exception object, so a handler for
    // std::exception would not catch it. The input pipe comes first so that the failing
    // constructor already has something to release.
    try {
        if (GetParam() == 0)
            Popen p({P.c_str(), "exit", "0"}, corvane::input{corvane::PIPE},
                    corvane::error{corvane::STDOUT}, corvane::output{corvane::PIPE});
        else
            Popen p({P.c_str(), "exit", "0"}, corvane::input{corvane::PIPE}, corvane::error{true},
                    corvane::output{corvane::PIPE});
        ADD_FAILURE() << "no throw";
    } catch (const char* msg) {
        EXPECT_STREQ(msg, "Set output before redirecting error to output");
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ErrorBeforeOutput, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param == 0 ? "stdout_kind" : "true");
                         });

// Each row carries its misuse as a function, so the throw happens inside the test body under
// EXPECT_THROW and not while the table is being built.
struct MisuseCase {
    const char* name;
    std::function<void()> run; // builds the misused option or handle; waits for a child it made
    friend void PrintTo(const MisuseCase& row, std::ostream* os) { *os << row.name; }
};

class Misuse : public ProcessTest, public ::testing::WithParamInterface<MisuseCase> {};

// Refused in every build mode, before any descriptor or child exists (the fixture checks), not
// turned into a pipe or a shorter command.
TEST_P(Misuse, ThrowsInvalidArgument) {
    EXPECT_THROW(GetParam().run(), std::invalid_argument);
}

// The first five rows need no Popen: building the option is enough to throw. Of the streams, error
// alone accepts STDOUT, and none accepts STDERR. In the rows that do launch, wait matters only if
// the launch wrongly succeeds, so that no child is left behind.
INSTANTIATE_TEST_SUITE_P(
    Table, Misuse,
    ::testing::Values(
        MisuseCase{"input_stdout", [] { corvane::input in{corvane::STDOUT}; }},
        MisuseCase{"input_stderr", [] { corvane::input in{corvane::STDERR}; }},
        MisuseCase{"output_stdout", [] { corvane::output out{corvane::STDOUT}; }},
        MisuseCase{"output_stderr", [] { corvane::output out{corvane::STDERR}; }},
        MisuseCase{"error_stderr", [] { corvane::error err{corvane::STDERR}; }},
        MisuseCase{"in_a_handle_with_pipes",
                   [] {
                       // Here output{STDERR} stands beside two options that ask for pipes. The
                       // order in which C++ evaluates these arguments is not fixed, so the pipe
                       // options may or may not have been built when the throw comes; nothing may
                       // remain open in either case.
                       Popen p({P.c_str(), "exit", "0"}, corvane::input{corvane::PIPE},
                               corvane::error{corvane::PIPE}, corvane::output{corvane::STDERR});
                       (void)p.wait();
                   }},
        MisuseCase{"command_with_nul",
                   [] {
                       // The length 10 covers " exit 0", the NUL and " 7". Cut at the NUL, the
                       // command would be a valid "exit 0" that succeeds, so the refusal must look
                       // at the full length of the string.
                       Popen p(P + std::string(" exit 0\0 7", 10), corvane::output{corvane::PIPE});
                       (void)p.wait();
                   }},
        MisuseCase{"shell_command_with_nul",
                   [] {
                       // The 15 characters reach past the NUL to the second command. A shell
                       // receives its command as a C string and would run just "exit 0", silently
                       // losing the rest.
                       Popen p(std::string("exit 0\0; exit 7", 15), corvane::shell{true},
                               corvane::input{corvane::PIPE});
                       (void)p.wait();
                   }},
        MisuseCase{"deferred_command_with_nul",
                   [] {
                       // With the launch deferred, the row accepts a throw from the constructor or
                       // from start_process, since both calls are inside the function under test.
                       Popen p(P + std::string(" exit\0 0", 8), corvane::defer_spawn{true});
                       p.start_process();
                       (void)p.wait();
                   }}),
    case_name<MisuseCase>);

// Both streams share one file. The first run uses the C string and STDOUT forms, the second the
// std::string and true forms, and both must act alike.
TEST_F(OptionOrder, ErrorFollowsOutputIntoTheFile) {
    TempDir dir;
    std::string path = dir / "both";
    {
        Popen p({P.c_str(), "spew", "10"}, corvane::output{path.c_str()},
                corvane::error{corvane::STDOUT});
        EXPECT_EQ(p.wait(), 0);
    }
    {
        Popen p({P.c_str(), "spew", "3"}, corvane::output{path}, corvane::error{true});
        EXPECT_EQ(p.wait(), 0);
    }
    // spew writes n lowercase letters to standard output, then n uppercase ones to standard error:
    // 10 and 10 from the first run, 3 and 3 from the second. The second run's letters after the
    // first's show that the file is appended to, not truncated.
    EXPECT_EQ(read_file(path), "abcdefghijABCDEFGHIJabcABC");
}

TEST_F(OptionOrder, ErrorFollowsOutputIntoThePipe) {
    Popen p({P.c_str(), "spew", "5"}, corvane::output{corvane::PIPE},
            corvane::error{corvane::STDOUT});
    // The error stream shares the output pipe, so there is no separate pipe for the parent to read
    // and the second buffer below stays empty.
    EXPECT_EQ(p.error(), nullptr);
    std::pair<corvane::Buffer, corvane::Buffer> res = p.communicate();
    EXPECT_EQ(support::text(res.first), "abcdeABCDE");
    EXPECT_EQ(res.second.length, 0u);
}

enum class Stream { input, output, error };
// callers_fd is a descriptor the test opened itself, as opposed to file, where the option is given
// a path.
enum class Later { devnull, file, callers_fd, follow_output };

// Since spew writes lowercase to output and uppercase to error, in_file also tells which stream
// ended up in the file.
struct ReplacedPipeCase {
    const char* name;
    Stream stream;       // the stream first given a pipe
    Later later;         // what replaces the pipe
    std::string in_file; // what the child leaves in the file the later option names
    friend void PrintTo(const ReplacedPipeCase& row, std::ostream* os) { *os << row.name; }
};

// Places the later option of a row, of the option type of its stream.
template <typename Opt>
void place_later(std::optional<Opt>& opt, Later later, const std::string& file, int fd) {
    // Every case is compiled for all three option types, but follow_output may be used only in
    // rows for the error stream: input{STDOUT} and output{STDOUT} throw, as the Misuse table
    // shows.
    switch (later) {
    case Later::devnull:
        opt.emplace(corvane::DEVNULL);
        break;
    case Later::file:
        opt.emplace(file);
        break;
    case Later::callers_fd:
        opt.emplace(fd);
        break;
    case Later::follow_output:
        opt.emplace(corvane::STDOUT);
        break;
    }
}

class ReplacedPipe : public ProcessTest, public ::testing::WithParamInterface<ReplacedPipeCase> {};

// A pipe that a later option of the same stream replaces is gone: the handle has no stdio
// handle on it, send finds no input, and once the child is collected the parent holds nothing
// the launch opened.
TEST_P(ReplacedPipe, LeavesNoHandleAndNoDescriptor) {
    const ReplacedPipeCase& c = GetParam();
    TempDir dir;
    const std::string later_file = dir / "later";
    // The file has to exist beforehand, because the rows for the input stream open it for reading.
    write_file(later_file, "");
    // O_RDWR lets one descriptor serve as the child's input or as its output. With O_CLOEXEC the
    // child has it only where the launch places it.
    const int callers = ::open(later_file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_NE(callers, -1);
    // The snapshot is taken after callers is opened but before any option is built. The later
    // comparison therefore fails both if a pipe end is left over and if the launch closed the
    // caller's own descriptor.
    const std::vector<int> before = support::open_fds();
    // Which options a row uses is known only at run time, while Popen takes them as separate
    // arguments; the optionals bridge that. Those left empty stand for options the row does not
    // give.
    std::optional<corvane::input> in_first, in_later;
    std::optional<corvane::output> out_first, out_later;
    std::optional<corvane::error> err_first, err_later;
    switch (c.stream) {
    case Stream::input:
        // The streams that are not under test go to the null device, so they can neither write
        // into the file nor leave a parent handle that would upset the checks for null.
        in_first.emplace(corvane::PIPE);
        place_later(in_later, c.later, later_file, callers);
        out_first.emplace(corvane::DEVNULL);
        err_first.emplace(corvane::DEVNULL);
        break;
    case Stream::output:
        out_first.emplace(corvane::PIPE);
        place_later(out_later, c.later, later_file, callers);
        err_first.emplace(corvane::DEVNULL);
        break;
    case Stream::error:
        // In this row the error must have an output to follow, so output goes to the file and the
        // error joins it there, giving "abcABC". In the other error rows output is discarded and
        // only "ABC" can arrive.
        if (c.later == Later::follow_output)
            out_first.emplace(later_file);
        else
            out_first.emplace(corvane::DEVNULL);
        err_first.emplace(corvane::PIPE);
        place_later(err_later, c.later, later_file, callers);
        break;
    }
    {
        // The optionals are passed with each first before its later, so the pipe is placed before
        // it is replaced, and output before error, which error{STDOUT} requires.
        Popen p = support::with_options(
            [](auto&&... opts) {
                return Popen({P.c_str(), "spew", "3"}, std::forward<decltype(opts)>(opts)...);
            },
            in_first, in_later, out_first, out_later, err_first, err_later);
        EXPECT_EQ(p.input(), nullptr);
        EXPECT_EQ(p.output(), nullptr);
        EXPECT_EQ(p.error(), nullptr);
        // With no input pipe left, send must report failure by its return value; it may not write
        // to a descriptor that has since been closed or reused.
        EXPECT_EQ(p.send("x", 1), -1);
        EXPECT_EQ(p.wait(), 0);
        // Checked while p is still alive, so a descriptor that the destructor would release later
        // counts as a leak here.
        EXPECT_EQ(support::open_fds(), before) << "the handle holds a replaced pipe end";
    }
    EXPECT_EQ(read_file(later_file), c.in_file);
    (void)::close(callers);
}

// Input has no follow_output row and neither has output, because that choice is refused for both.
// The input rows expect an empty file: there it is only read from, and the child's output is
// discarded.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplacedPipe,
    ::testing::Values(
        ReplacedPipeCase{"input_by_devnull", Stream::input, Later::devnull, ""},
        ReplacedPipeCase{"input_by_file", Stream::input, Later::file, ""},
        ReplacedPipeCase{"input_by_callers_fd", Stream::input, Later::callers_fd, ""},
        ReplacedPipeCase{"output_by_devnull", Stream::output, Later::devnull, ""},
        ReplacedPipeCase{"output_by_file", Stream::output, Later::file, "abc"},
        ReplacedPipeCase{"output_by_callers_fd", Stream::output, Later::callers_fd, "abc"},
        ReplacedPipeCase{"error_by_devnull", Stream::error, Later::devnull, ""},
        ReplacedPipeCase{"error_by_file", Stream::error, Later::file, "ABC"},
        ReplacedPipeCase{"error_by_callers_fd", Stream::error, Later::callers_fd, "ABC"},
        ReplacedPipeCase{"error_by_stdout", Stream::error, Later::follow_output, "abcABC"}),
    case_name<ReplacedPipeCase>);

// A standard error that follows a piped standard output keeps that pipe when a later option
// moves the output elsewhere; the parent then reads it as the error.
TEST_F(OptionOrder, ErrorKeepsThePipeItFollowedWhenOutputMoves) {
    TempDir dir;
    // The options act one after another: output gets a pipe, error joins that pipe, then output
    // alone moves to the file. Taking error as "wherever output finally goes" would put all six
    // letters in the file.
    Popen p({P.c_str(), "spew", "3"}, corvane::output{corvane::PIPE},
            corvane::error{corvane::STDOUT}, corvane::output{dir / "out"});
    EXPECT_EQ(p.output(), nullptr);
    // The pipe's read end now belongs to the error stream, so communicate returns its data in the
    // second buffer and leaves the first empty.
    EXPECT_NE(p.error(), nullptr);
    std::pair<corvane::Buffer, corvane::Buffer> res = p.communicate();
    EXPECT_EQ(res.first.length, 0u);
    EXPECT_EQ(support::text(res.second), "ABC");
    EXPECT_EQ(p.retcode(), 0);
    EXPECT_EQ(read_file(dir / "out"), "abc");
}

// ---------------------------------------------------------------------------------------------
// Redirection to and from files
// ---------------------------------------------------------------------------------------------

class FileRedirection : public ProcessTest {};

TEST_F(FileRedirection, OutputAppendsAndCreatesWithMode0640) {
    TempDir dir;
    // The umask takes bits away from the mode a file is created with. 022 removes write for group
    // and others, and 0640 has neither, so it comes through whole; a file created with 0666 would
    // show 0644. The mask is process-wide, so it is put back once the child has finished.
    const mode_t old_mask = ::umask(022);
    std::string fresh = dir / "fresh";
    {
        Popen p({P.c_str(), "argv"}, corvane::output{fresh.c_str()});
        EXPECT_EQ(p.wait(), 0);
    }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // 07777 keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::string kept = dir / "kept";
    write_file(kept, "old\n");
    Popen p({P.c_str(), "argv"}, corvane::output{kept});
    EXPECT_EQ(p.wait(), 0);
    // Each argument is followed by a NUL. It is built with std::string(1, '\0') because the
    // literal "\0" added to a string would count as empty.
    EXPECT_EQ(read_file(kept), "old\n" + P + std::string(1, '\0') + "argv" + std::string(1, '\0'));
}

TEST_F(FileRedirection, InputReadsTheFile) {
    TempDir dir;
    std::string path = dir / "in";
    write_file(path, "from the file\n");
    Popen p({P.c_str(), "echo"}, corvane::input{path.c_str()}, corvane::output{corvane::PIPE});
    // Input from a file leaves the parent nothing to write to, so there is no handle.
    EXPECT_EQ(p.input(), nullptr);
    EXPECT_EQ(out_of(p), "from the file\n");
}

// The function receives the path at run time because the temporary directory exists only inside
// the test.
struct OpenFailureCase {
    const char* name;
    std::function<void(const std::string&)> make;
    friend void PrintTo(const OpenFailureCase& row, std::ostream* os) { *os << row.name; }
};

class RedirectionOpenFailure : public ProcessTest,
                               public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(RedirectionOpenFailure, ThrowsFileNotFound) {
    TempDir dir;
    try {
        // The directory "missing" does not exist, so even the options that create their file fail
        // with ENOENT. A missing file in an existing directory would simply be created for output.
        GetParam().make(dir / "missing/f");
        ADD_FAILURE() << "no throw";
    } catch (const corvane::OSError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("File not found:  : ") + std::strerror(ENOENT));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectionOpenFailure,
    ::testing::Values(
        OpenFailureCase{"input", [](const std::string& f) { corvane::input in{f}; }},
        OpenFailureCase{"output", [](const std::string& f) { corvane::output out{f}; }},
        OpenFailureCase{"error", [](const std::string& f) { corvane::error err{f}; }},
        OpenFailureCase{"input_in_constructor",
                        [](const std::string& f) {
                            // The same error has to pass unchanged through an expression that also
                            // builds a Popen, here with the C string form of the path.
                            Popen p({P.c_str(), "exit", "0"}, corvane::input{f.c_str()});
                        }}),
    case_name<OpenFailureCase>);

// ---------------------------------------------------------------------------------------------
// Session, inherited descriptors, hook
// ---------------------------------------------------------------------------------------------

struct SessionCase {
    const char* name;
    bool session;
    bool hook;
    friend void PrintTo(const SessionCase& row, std::ostream* os) { *os << row.name; }
};

class SessionLeader : public ProcessTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionLeader, ChildIdsShowTheSession) {
    const SessionCase& c = GetParam();
    Popen p = launch(c.hook, {P.c_str(), "ids"}, corvane::session_leader{c.session},
                     corvane::output{corvane::PIPE});
    std::vector<int> ids = parse_fds(out_of(p));
    ASSERT_EQ(ids.size(), 3u);
    // The program reports the pid the handle holds, so it is the direct child and no process
    // stands between the two.
    EXPECT_EQ(ids[0], p.pid());
    if (c.session) {
        // setsid makes its caller leader of a new session and of a new process group, so all three
        // numbers are equal.
        EXPECT_EQ(ids[1], ids[0]) << "process group";
        EXPECT_EQ(ids[2], ids[0]) << "session";
    } else {
        EXPECT_EQ(ids[1], ::getpgrp());
        // getsid(0) is the test's own session, which a child without the option shares.
        EXPECT_EQ(ids[2], ::getsid(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionLeader,
                         ::testing::Values(SessionCase{"inherited", false, false},
                                           SessionCase{"inherited_with_hook", false, true},
                                           SessionCase{"new_session", true, false},
                                           SessionCase{"new_session_with_hook", true, true}),
                         case_name<SessionCase>);

struct CloseFdsCase {
    const char* name;
    bool close;
    bool hook;
    friend void PrintTo(const CloseFdsCase& row, std::ostream* os) { *os << row.name; }
};

class CloseFds : public ProcessTest, public ::testing::WithParamInterface<CloseFdsCase> {};

// A descriptor this process opens without close-on-exec reaches the child unless close_fds is
// given; close-on-exec ones never do.
TEST_P(CloseFds, InheritedDescriptorPresentOrAbsent) {
    const CloseFdsCase& c = GetParam();
    // O_CLOEXEC is left out on purpose: this is the descriptor that leaks into the child unless
    // close_fds is set.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_NE(plain, -1);
    // Starts with 1 because the child gets the output pipe there even if the test itself runs with
    // that descriptor closed. The list is computed before the launch, so the parent's end of the
    // pipe is not in it.
    std::vector<int> expected{1};
    for (int fd : support::open_fds()) {
        bool inheritable = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
        // The standard descriptors are kept whatever close_fds says. If the test has 0, 1, 2 and
        // plain as 3, the child should see 0 1 2 3 without the option and 0 1 2 with it.
        if (fd <= 2 || (inheritable && !c.close))
            expected.push_back(fd);
    }
    std::sort(expected.begin(), expected.end());
    // Descriptor 1 is normally in the list twice, once from the start value and once from the
    // loop. unique merges only neighbours, so the sort has to come first.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    {
        Popen p = launch(c.hook, {P.c_str(), "fds"}, corvane::close_fds{c.close},
                         corvane::output{corvane::PIPE});
        std::vector<int> got = parse_fds(out_of(p));
        EXPECT_EQ(got, expected);
        // Names the one descriptor the test is about, so a failure is clear even when the runner
        // itself inherited others.
        EXPECT_EQ(std::count(got.begin(), got.end(), plain), c.close ? 0 : 1);
    }
    (void)::close(plain);
}

INSTANTIATE_TEST_SUITE_P(Table, CloseFds,
                         ::testing::Values(CloseFdsCase{"inherited", false, false},
                                           CloseFdsCase{"inherited_with_hook", false, true},
                                           CloseFdsCase{"closed", true, false},
                                           CloseFdsCase{"closed_with_hook", true, true}),
                         case_name<CloseFdsCase>);

class PreexecFunc : public ProcessTest {};

// The hook runs after the streams are placed, the descriptors closed and the directory changed,
// and before the session and the environment overrides. Its own output goes to the child's
// standard output, ahead of the program's.
TEST_F(PreexecFunc, RunsBetweenDirectoryAndEnvironment) {
    TempDir dir;
    // The caller's value and the override differ, so the value the hook reads tells whether the
    // overrides had been applied by then.
    ScopedEnv var("CORVANE_OPT_HOOK", "inherited");
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_NE(plain, -1);
    Popen p({P.c_str(), "env", "CORVANE_OPT_HOOK"}, corvane::cwd{dir.path},
            corvane::environment{Env{{"CORVANE_OPT_HOOK", "override"}}},
            corvane::session_leader{true}, corvane::close_fds{true}, corvane::output{corvane::PIPE},
            corvane::preexec_func{[plain] {
                // Each field records one step's state as the hook finds it: the directory, the
                // variable, whether the process leads its session, and whether plain is closed.
                // The line goes out with write because text left in a stdio buffer would be lost
                // when the program replaces the process.
                char buf[PATH_MAX] = {};
                const char* env = std::getenv("CORVANE_OPT_HOOK");
                std::string line = std::string("cwd=") + (::getcwd(buf, sizeof buf) ? buf : "?") +
                                   ";env=" + (env ? env : "unset") +
                                   ";leader=" + (::getsid(0) == ::getpid() ? "1" : "0") +
                                   ";closed=" + (::fcntl(plain, F_GETFD) == -1 ? "1" : "0") + ";";
                (void)!::write(1, line.data(), line.size());
            }});
    // leader=0 although session_leader was requested, and env=inherited although an override was
    // given, show that both steps come after the hook. The final "override" is printed by the
    // program itself, once the override is in place.
    EXPECT_EQ(out_of(p), "cwd=" + dir.path + ";env=inherited;leader=0;closed=1;override");
    EXPECT_EQ(p.retcode(), 0);
    (void)::close(plain);
}

TEST_F(PreexecFunc, EmptyAndMoveOnlyHooks) {
    // A preexec_func that holds no callable must not be called; the launch goes through as if it
    // had nothing to run.
    Popen empty({P.c_str(), "argv"}, corvane::preexec_func{}, corvane::output{corvane::PIPE});
    EXPECT_EQ(support::records(empty.communicate().first), (Args{P, "argv"}));
    EXPECT_EQ(empty.retcode(), 0);

    TempDir dir;
    // Capturing a unique_ptr makes the lambda movable but not copyable. std::function would reject
    // it, so the option must take and keep the hook by moving it all the way to the child.
    auto path = std::make_unique<std::string>(dir / "ran");
    Popen owning({P.c_str(), "exit", "0"}, corvane::preexec_func{[path = std::move(path)] {
                     int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                     if (fd != -1)
                         (void)::close(fd);
                 }});
    EXPECT_EQ(owning.wait(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "ran")) << "the hook did not run";
}

// ---------------------------------------------------------------------------------------------
// The caller's signal handlers and the hook
// ---------------------------------------------------------------------------------------------

// Where the caller's handler notes the pid of each process it runs in.
int g_handler_fd = -1;

// Uses only calls allowed in a signal handler and restores errno, which the interrupted code may
// be about to read. It notes a pid and not a mere flag because the pipe is shared across fork: a
// handler that runs in the child writes to the same pipe, and the pid tells the two apart.
void note_pid(int) {
    const int saved = errno;
    const pid_t me = ::getpid();
    (void)!::write(g_handler_fd, &me, sizeof me);
    errno = saved;
}

// A signal the child of a fork raises while the C library's fork is still running (a fork
// handler); 0: none.
volatile sig_atomic_t g_raise_in_fork_child = 0;

// A handler given to pthread_atfork cannot be taken back, so it stays for the rest of the process
// and runs in later forks too. The global turns it on for a single launch; at 0 it does nothing.
void raise_in_fork_child() {
    if (g_raise_in_fork_child != 0)
        (void)::raise(g_raise_in_fork_child);
}

struct SignalCase {
    const char* name;
    int sig;          // its default action is to ignore it, so raising it in the child is safe
    bool ignored;     // the caller ignores it, else handles it
    bool during_fork; // raised in the child by a fork handler before fork returns there, else
                      // by the hook
    friend void PrintTo(const SignalCase& row, std::ostream* os) { *os << row.name; }
};

class CallerSignals : public ProcessTest, public ::testing::WithParamInterface<SignalCase> {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        // O_NONBLOCK lets noted stop at an empty pipe instead of blocking, and keeps the handler
        // from blocking on a full one.
        ASSERT_EQ(::pipe2(notes, O_CLOEXEC | O_NONBLOCK), 0);
        // Must be set before sigaction installs the handler, which can run from that moment on.
        g_handler_fd = notes[1];
        struct sigaction sa {};
        sa.sa_handler = GetParam().ignored ? SIG_IGN : note_pid;
        // SA_RESTART lets the parent's blocking calls resume when a handled signal, such as
        // SIGCHLD at the child's end, interrupts them.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(::sigaction(GetParam().sig, &sa, &old_action), 0);
        // The static makes the registration happen once per process; repeating it for each row
        // would make the child raise the signal several times.
        static const int registered = ::pthread_atfork(nullptr, nullptr, raise_in_fork_child);
        ASSERT_EQ(registered, 0);
    }
    void TearDown() override {
        // The old action comes back before the descriptor is reset and the pipe closed, so the
        // handler cannot run with a descriptor that is gone.
        g_raise_in_fork_child = 0;
        (void)::sigaction(GetParam().sig, &old_action, nullptr);
        g_handler_fd = -1;
        (void)::close(notes[0]);
        (void)::close(notes[1]);
        ProcessTest::TearDown();
    }
    // The pids the handler noted so far.
    std::vector<pid_t> noted() {
        std::vector<pid_t> pids;
        pid_t pid;
        // Reading removes what it returns, so each call gives only the pids noted since the last
        // one. The loop ends at the first read that is not a whole pid, normally the failure on an
        // empty pipe.
        while (::read(notes[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid))
            pids.push_back(pid);
        return pids;
    }
    int notes[2] = {-1, -1};
    struct sigaction old_action {};
};

// The child runs the hook with the caller's mask, its handled signals back at their default and
// its ignored ones still ignored, so that none of the caller's handlers ever runs in it.
TEST_P(CallerSignals, NoHandlerOfTheCallerRunsInTheChild) {
    const SignalCase& c = GetParam();
    // Proves first that the handler is installed and notes pids; otherwise an empty list at the
    // end would mean nothing. raise returns after the handler has run, and noted empties the pipe
    // again for the real check.
    if (!c.ignored) {
        ASSERT_EQ(::raise(c.sig), 0);
        ASSERT_EQ(noted(), std::vector<pid_t>{::getpid()}) << "the handler does not note";
    }
    sigset_t caller_mask;
    // With a null new set the call ignores SIG_SETMASK and merely reports the current mask.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &caller_mask), 0);
    // Set right before the launch, since the child receives it with its copy of the parent's
    // memory.
    g_raise_in_fork_child = c.during_fork ? c.sig : 0;
    std::vector<std::string> lines;
    {
        Popen p({P.c_str(), "sigs"}, corvane::output{corvane::PIPE},
                corvane::preexec_func{[sig = c.sig, in_hook = !c.during_fork, caller_mask] {
                    // The disposition and the mask are read before the signal is raised, so the
                    // line describes what the hook was given and not what raising may have
                    // changed.
                    struct sigaction sa {};
                    (void)::sigaction(sig, nullptr, &sa);
                    std::string line = sa.sa_handler == SIG_DFL   ? "hook: default"
                                       : sa.sa_handler == SIG_IGN ? "hook: ignored"
                                                                  : "hook: handled";
                    sigset_t mask;
                    (void)::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                    // Compares every signal, so a launch that blocks signals around fork and
                    // forgets to restore them in the child is reported by number. Any addition to
                    // the line makes the exact comparison of lines[0] fail.
                    for (int s = 1; s < NSIG; ++s)
                        if (sigismember(&mask, s) != sigismember(&caller_mask, s))
                            line += " mask differs at " + std::to_string(s);
                    if (in_hook)
                        (void)::raise(sig);
                    line += "\n";
                    (void)!::write(1, line.data(), line.size());
                }});
        // out_of returns after the child has finished, so whatever a handler might have noted
        // there is already in the pipe when it is read below.
        std::istringstream out(out_of(p));
        for (std::string line; std::getline(out, line);)
            lines.push_back(line);
        EXPECT_EQ(p.retcode(), 0);
    }
    g_raise_in_fork_child = 0;
    std::vector<pid_t> elsewhere;
    // The parent's own pid is expected here, for instance when SIGCHLD arrives as the child ends,
    // so only other pids count.
    for (pid_t pid : noted())
        if (pid != ::getpid())
            elsewhere.push_back(pid);
    EXPECT_EQ(elsewhere, std::vector<pid_t>{}) << "the caller's handler ran in the child";
    // One line from the hook and one from the program. An assertion, because the next checks index
    // both.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.ignored ? "hook: ignored" : "hook: default");
    // What the program finds: "mask: ... ign: ... handled: ...".
    const std::string ign = lines[1].substr(lines[1].find(" ign:") + 5);
    // Cuts out the part between the two labels: from "mask: ign: 1 2 handled: 3" it keeps " 1 2".
    // A handled signal returns to its default across exec while an ignored one stays ignored, so
    // the program's list must hold the signal just in the ignored rows.
    const std::vector<int> ignored = parse_fds(ign.substr(0, ign.find(" handled:")));
    EXPECT_EQ(std::count(ignored.begin(), ignored.end(), c.sig), c.ignored ? 1 : 0) << lines[1];
}

// No row ignores SIGCHLD: the system would then discard the child's exit status, and the launch
// could not be waited for in the usual way.
INSTANTIATE_TEST_SUITE_P(
    Table, CallerSignals,
    ::testing::Values(SignalCase{"handled_winch", SIGWINCH, false, false},
                      SignalCase{"handled_urg", SIGURG, false, false},
                      SignalCase{"handled_chld", SIGCHLD, false, false},
                      SignalCase{"handled_winch_raised_during_fork", SIGWINCH, false, true},
                      SignalCase{"ignored_winch", SIGWINCH, true, false},
                      SignalCase{"ignored_urg_raised_during_fork", SIGURG, true, true}),
    case_name<SignalCase>);

// ---------------------------------------------------------------------------------------------
// The environment a hook leaves
// ---------------------------------------------------------------------------------------------

// Points environ at an array of the test's own for its lifetime, as a program whose environment
// setenv never touched has it: the first setenv in a hook then builds a new array and leaves
// this one as it was.
class BorrowedEnviron {
public:
    // Copies the pointers, not the strings, so the original entries must outlive the object. The
    // closing null is needed by whoever walks environ, and data() is taken last because growing
    // the vector moves its array.
    BorrowedEnviron() : saved(environ) {
        for (char** e = environ; *e != nullptr; ++e)
            entries.push_back(*e);
        entries.push_back(nullptr);
        environ = entries.data();
    }
    BorrowedEnviron(const BorrowedEnviron&) = delete;
    BorrowedEnviron& operator=(const BorrowedEnviron&) = delete;
    // Must run while the saved array is still valid, that is, before the parent changes its
    // environment again through setenv or unsetenv.
    ~BorrowedEnviron() { environ = saved; }

private:
    char** saved;
    std::vector<char*> entries;
};

struct HookEnvCase {
    const char* name;
    // The caller's environ is setenv's own array (which a hook's setenv may move and free), else
    // one that setenv never allocated.
    bool heap_environ;
    Env overrides;                                // "@" as a value stands for the directory
    std::function<void(const std::string&)> hook; // runs in the child, given the directory
    bool by_bare_name; // the program is named without a slash; only the directory holds it
    std::vector<std::string> present; // entries the program sees exactly once; "@" as above
    std::vector<std::string> absent;  // entries it must not see
    bool only_present;                // the present entries are its whole environment
    friend void PrintTo(const HookEnvCase& row, std::ostream* os) { *os << row.name; }
};

// The directory is a member, so it exists before SetUp links the program into it and goes away
// after the test.
class HookEnvironment : public ProcessTest, public ::testing::WithParamInterface<HookEnvCase> {
protected:
    // The directory holds the probe under a name found nowhere else.
    void SetUp() override {
        ProcessTest::SetUp();
        // The pid keeps the name apart from that of another run of the tests, so a search cannot
        // find a link that belongs to somebody else.
        tool = "corvane-hook-tool-" + std::to_string(::getpid());
        std::filesystem::create_symlink(P, dir / tool);
    }
    // Replaces the first "@" with the directory's path: with /tmp/d, "PATH=@" becomes
    // "PATH=/tmp/d". Text without "@" comes back unchanged. The tables need the placeholder
    // because they are built before the directory exists.
    std::string expand(const std::string& s) const {
        std::string out = s;
        size_t at = out.find('@');
        if (at != std::string::npos)
            out.replace(at, 1, dir.path);
        return out;
    }
    TempDir dir;
    std::string tool;
};

// Wherever the hook leaves the environment (a new array, a moved one, a PATH of its own), the
// program runs with it, the overrides on top.
TEST_P(HookEnvironment, ProgramRunsWithTheEnvironmentTheHookLeft) {
    const HookEnvCase& c = GetParam();
    ScopedEnv kept("CORVANE_HOOK_KEEP", "inherited");
    ScopedEnv more("CORVANE_HOOK_MORE", "1"); // a few setenv calls: environ is on the heap now
    // Declared after the two ScopedEnv objects, so even when the test leaves early the original
    // environ is back before they unset their variables.
    std::unique_ptr<BorrowedEnviron> borrowed;
    if (!c.heap_environ)
        borrowed = std::make_unique<BorrowedEnviron>();
    Env overrides;
    for (const auto& kv : c.overrides)
        overrides[kv.first] = expand(kv.second);
    const std::string program = c.by_bare_name ? tool : P;
    std::vector<std::string> got;
    try {
        // The hook and the directory's path are captured by value. The program is named by its
        // path or by its bare name; in the second case the launch can succeed only if the search
        // uses the PATH in force after the hook and the overrides.
        Popen p({program.c_str(), "environ"}, corvane::environment{std::move(overrides)},
                corvane::output{corvane::PIPE},
                corvane::preexec_func{[hook = c.hook, d = dir.path] { hook(d); }});
        got = support::records(p.communicate().first);
        EXPECT_EQ(p.retcode(), 0);
    } catch (const corvane::CalledProcessError& e) {
        // The failure is recorded here and the test goes on with an empty list, so the parent's
        // environment is still restored and checked.
        ADD_FAILURE() << "launch failed: " << e.what();
    }
    // Restores the original array now, so the getenv checks at the end look at the caller's real
    // environment.
    borrowed.reset();
    // Counting to exactly 1 also catches an override appended beside the hook's value. Entries in
    // present are expanded, those in absent are compared as written.
    for (const std::string& entry : c.present)
        EXPECT_EQ(std::count(got.begin(), got.end(), expand(entry)), 1) << expand(entry);
    for (const std::string& entry : c.absent)
        EXPECT_EQ(std::count(got.begin(), got.end(), entry), 0) << entry;
    // Every present entry was found once, so an equal size means there is nothing else. The row
    // that clears the environment needs this, since CORVANE_HOOK_KEEP is gone there too.
    if (c.only_present)
        EXPECT_EQ(got.size(), c.present.size());
    else
        EXPECT_EQ(std::count(got.begin(), got.end(), "CORVANE_HOOK_KEEP=inherited"), 1);
    // The caller's own environment is untouched.
    EXPECT_EQ(std::getenv("FRUIT"), nullptr);
    EXPECT_STREQ(std::getenv("CORVANE_HOOK_KEEP"), "inherited");
}

void set_fruit(const std::string&) {
    ::setenv("FRUIT", "apple", 1);
}

// Enough new names that setenv must move the array it grows.
void set_many(const std::string&) {
    // The names run from CORVANE_HOOK_0 to CORVANE_HOOK_299. The table checks the first and the
    // last, so entries from before and after the array moved must both arrive.
    for (int i = 0; i < 300; ++i)
        ::setenv(("CORVANE_HOOK_" + std::to_string(i)).c_str(), "x", 1);
    ::setenv("FRUIT", "apple", 1);
}

// After clearenv the old array is no longer the environment and setenv starts a new one, so a
// pointer to environ taken before the hook would show the program the wrong entries.
void replace_all(const std::string&) {
    ::clearenv();
    ::setenv("FRUIT", "apple", 1);
}

void path_to_dir(const std::string& dir) {
    ::setenv("PATH", dir.c_str(), 1);
}

// The three search rows run the link by its bare name. In two the hook points PATH at the
// directory, with and without overrides beside it; in the last the hook sets a useless PATH and
// the override gives the right one, so finding the program proves that overrides rank above the
// hook in the search as well.
INSTANTIATE_TEST_SUITE_P(
    Table, HookEnvironment,
    ::testing::Values(
        HookEnvCase{
            "hook_adds_a_variable", false, {}, set_fruit, false, {"FRUIT=apple"}, {}, false},
        HookEnvCase{"hook_grows_the_callers_heap_array",
                    true,
                    {},
                    set_many,
                    false,
                    {"FRUIT=apple", "CORVANE_HOOK_0=x", "CORVANE_HOOK_299=x"},
                    {},
                    false},
        HookEnvCase{"hook_replaces_the_callers_heap_array",
                    true,
                    {},
                    replace_all,
                    false,
                    {"FRUIT=apple"},
                    {},
                    true},
        HookEnvCase{"override_wins_over_the_hook",
                    false,
                    {{"FRUIT", "pear"}, {"CORVANE_HOOK_NEW", "1"}},
                    [](const std::string&) {
                        ::setenv("FRUIT", "apple", 1);
                        ::setenv("CORVANE_HOOK_FROM_HOOK", "hook", 1);
                    },
                    false,
                    {"FRUIT=pear", "CORVANE_HOOK_NEW=1", "CORVANE_HOOK_FROM_HOOK=hook"},
                    {"FRUIT=apple"},
                    false},
        HookEnvCase{
            "search_follows_the_hooks_path", false, {}, path_to_dir, true, {"PATH=@"}, {}, false},
        HookEnvCase{"search_follows_the_hooks_path_beside_overrides",
                    true,
                    {{"FRUIT", "pear"}},
                    path_to_dir,
                    true,
                    {"PATH=@", "FRUIT=pear"},
                    {},
                    false},
        HookEnvCase{"search_follows_the_path_override_over_the_hooks",
                    false,
                    {{"PATH", "@"}},
                    [](const std::string&) { ::setenv("PATH", "/nonexistent/corvane", 1); },
                    true,
                    {"PATH=@"},
                    {},
                    false}),
    case_name<HookEnvCase>);

// ---------------------------------------------------------------------------------------------
// Buffering of the parent's handles, deferred launch
// ---------------------------------------------------------------------------------------------

struct BufCase {
    int size;
    bool buffered;
    friend void PrintTo(const BufCase& row, std::ostream* os) { *os << row.size; }
};

class Bufsize : public ProcessTest, public ::testing::WithParamInterface<BufCase> {};

// A newline written through the input handle reaches the pipe at once only when unbuffered
// (line buffering would send it too).
TEST_P(Bufsize, StreamsBufferTheInputHandle) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    char got[8];
    {
        // Drives the stream handling alone, without a child, so the test holds the read end and
        // can see exactly when a byte arrives.
        corvane::detail::Streams s;
        // Streams takes over the write end and closes it when it goes out of scope. The size has
        // to be set before setup_comm_channels, which creates the stdio handle.
        s.stdin_wr = fds[1];
        s.buffer_size = GetParam().size;
        s.setup_comm_channels();
        ASSERT_NE(s.input(), nullptr);
        EXPECT_EQ(s.output(), nullptr);
        EXPECT_EQ(s.error(), nullptr);
        // The 1 is what glibc's fputs returns on success; the standard promises just a
        // non-negative value.
        ASSERT_EQ(std::fputs("\n", s.input()), 1);
        ssize_t n = ::read(fds[0], got, sizeof got);
        if (GetParam().buffered) {
            // EAGAIN means the pipe is empty while its write end is still open, so the byte is
            // waiting in the stdio buffer. The flush then delivers it.
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EAGAIN);
            EXPECT_EQ(std::fflush(s.input()), 0);
            EXPECT_EQ(::read(fds[0], got, sizeof got), 1);
        } else {
            EXPECT_EQ(n, 1);
        }
    } // the handle closes the write end
    // 0 is end of file: the last write end is closed and no further byte was left behind.
    EXPECT_EQ(::read(fds[0], got, sizeof got), 0);
    (void)::close(fds[0]);
}

TEST_P(Bufsize, OptionReachesTheHandle) {
    Popen p({P.c_str(), "count"}, corvane::input{corvane::PIPE}, corvane::output{corvane::PIPE},
            corvane::bufsize{GetParam().size});
    ASSERT_EQ(std::fputs("\n", p.input()), 1);
    // __fpending is glibc's count of bytes in the output buffer not yet written. It shows the
    // buffering directly, without racing against the child that reads the pipe.
    EXPECT_EQ(__fpending(p.input()), GetParam().buffered ? 1u : 0u);
    EXPECT_EQ(out_of(p), "1\n") << "the pending byte is flushed when the input closes";
}

// The sizes sit around the boundary: 0 and 1 mean unbuffered, and 2 is the smallest size that
// buffers. The single newline does not fill even a 2-byte buffer, so it stays pending there.
INSTANTIATE_TEST_SUITE_P(Table, Bufsize,
                         ::testing::Values(BufCase{0, false}, BufCase{1, false}, BufCase{2, true},
                                           BufCase{4096, true}),
                         [](const ::testing::TestParamInfo<BufCase>& row) {
                             return "size_" + std::to_string(row.param.size);
                         });

class DeferSpawn : public ProcessTest {};

TEST_F(DeferSpawn, HandlesExistBeforeTheLaunch) {
    Popen p({P.c_str(), "echo"}, corvane::input{corvane::PIPE}, corvane::output{corvane::PIPE},
            corvane::defer_spawn{true});
    // -1 marks a handle whose child has not been started.
    EXPECT_EQ(p.pid(), -1);
    ASSERT_NE(p.input(), nullptr);
    ASSERT_NE(p.output(), nullptr);
    // Using the handle too early is an error of the caller and gives a logic_error. It must leave
    // the pipes untouched, because the same handle is launched and used right after.
    EXPECT_THROW(p.communicate(), std::logic_error);
    p.start_process();
    EXPECT_GT(p.pid(), 0);
    // The 8 is the length of "deferred". The text travels through the pipes that were made before
    // the launch, so the child was connected to the handles seen above.
    std::pair<corvane::Buffer, corvane::Buffer> res = p.communicate("deferred", 8);
    EXPECT_EQ(support::text(res.first), "deferred");
    EXPECT_EQ(p.retcode(), 0);
}

TEST_F(DeferSpawn, FalseLaunchesAtOnce) {
    Popen p({P.c_str(), "exit", "5"}, corvane::defer_spawn{false});
    EXPECT_GT(p.pid(), 0);
    EXPECT_EQ(p.wait(), 5);
}

} // namespace
