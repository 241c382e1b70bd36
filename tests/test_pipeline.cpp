// Pipelines: output and every return code, input fed to the first stage, each stage's standard
// error, inner pipe ends that neither the parent nor another stage holds, refused configurations,
// and a stage that cannot be launched.
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using corvane::Buffer;
using corvane::Pipeline;
using corvane::Popen;
using support::case_name;
using support::ProcessTest;
using support::read_file;
using support::TempDir;
using support::with_options;
using support::write_file;
using Args = std::vector<std::string>;

const std::string P = support::probe();

std::string join(const std::vector<int>& fds) {
    std::string out;
    for (int fd : fds)
        out += (out.empty() ? "" : " ") + std::to_string(fd);
    return out;
}

// The descriptors a child inherits from this process besides 0, 1 and 2.
std::vector<int> inheritable_above_2() {
    std::vector<int> fds;
    for (int fd : support::open_fds()) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags != -1 && (flags & FD_CLOEXEC) == 0)
            fds.push_back(fd);
    }
    return fds;
}

// What `probe streams` records when 0, 1 and 2 are all in place and nothing else leaked.
std::string clean_report() {
    std::vector<int> fds = {0, 1, 2};
    const std::vector<int> inherited = inheritable_above_2();
    fds.insert(fds.end(), inherited.begin(), inherited.end());
    return "fds: " + join(fds) + "\nout: 0\nerr: 0\n";
}

// What descriptor `fd` of process `pid` names ("pipe:[123]", a path), empty when it is closed.
std::string link_of(pid_t pid, int fd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The objects behind every descriptor of this process.
std::vector<std::string> own_links() {
    std::vector<std::string> links;
    for (int fd : support::open_fds())
        links.push_back(link_of(::getpid(), fd));
    return links;
}

// A pipeline's standard error for one stage: where it goes.
enum class Err { devnull, file, pipe, follow };

struct Stage {
    Args args;
    Err err;
};

struct PipeCase {
    const char* name;
    std::vector<Stage> stages;
    bool feed; // the first stage's input is a pipe, fed `input` through communicate
    std::string input;
    std::string out;                    // the last stage's output, always a pipe
    std::string err;                    // the last stage's error when it is a pipe
    std::vector<std::string> err_files; // per stage with Err::file, in order
    std::vector<int> codes;
    friend void PrintTo(const PipeCase& row, std::ostream* os) { *os << row.name; }
};

// Adds the stages of a row, the first stage's input, the last stage's output and each stage's
// error as the row says; files are named e0, e1, ... in dir by stage.
void build(Pipeline& pl, const std::vector<Stage>& stages, bool feed, const TempDir& dir) {
    for (size_t i = 0; i < stages.size(); ++i) {
        std::optional<corvane::input> in;
        std::optional<corvane::output> out;
        std::optional<corvane::error> err;
        if (i == 0 && feed)
            in.emplace(corvane::PIPE);
        if (i + 1 == stages.size())
            out.emplace(corvane::PIPE);
        switch (stages[i].err) {
        case Err::devnull:
            err.emplace(corvane::DEVNULL);
            break;
        case Err::file:
            err.emplace(dir / ("e" + std::to_string(i)));
            break;
        case Err::pipe:
            err.emplace(corvane::PIPE);
            break;
        case Err::follow:
            err.emplace(corvane::STDOUT);
            break;
        }
        with_options(
            [&](auto&&... opts) { pl.add(stages[i].args, std::forward<decltype(opts)>(opts)...); },
            in, out, err);
    }
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + static_cast<char>(i * 7 % 26));
    return s;
}

class PipelineRun : public ProcessTest {};

class Pipelines : public ProcessTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(Pipelines, DeliverOutputAndEveryReturnCode) {
    const PipeCase& c = GetParam();
    struct sigaction pipe_action {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    if (pipe_action.sa_handler == SIG_IGN)
        GTEST_SKIP() << "SIGPIPE is ignored by whoever started the tests; children inherit that";
    TempDir dir;
    Pipeline pl;
    build(pl, c.stages, c.feed, dir);
    ASSERT_EQ(pl.size(), c.stages.size());
    EXPECT_EQ(pl.returncodes(), std::vector<int>(c.stages.size(), -1));
    pl.start();
    std::pair<Buffer, Buffer> res =
        c.feed ? pl.communicate(c.input.data(), c.input.size()) : pl.communicate();
    EXPECT_EQ(res.first.length, c.out.size());
    EXPECT_TRUE(res.first.str() == c.out) << res.first.str().substr(0, 200);
    EXPECT_EQ(res.second.str(), c.err);
    EXPECT_EQ(pl.returncodes(), c.codes);
    EXPECT_EQ(pl.wait(), c.codes); // collected already: the same codes again
    std::vector<std::string> files;
    for (size_t i = 0; i < c.stages.size(); ++i)
        if (c.stages[i].err == Err::file)
            files.push_back(read_file(dir / ("e" + std::to_string(i))));
    EXPECT_EQ(files, c.err_files);
}

const std::string big = pattern(size_t{4} << 20);

INSTANTIATE_TEST_SUITE_P(
    Table, Pipelines,
    ::testing::Values(
        PipeCase{"filter_and_count",
                 {{{"printf", "a\\nx\\nxx\\n"}, Err::devnull},
                  {{"grep", "x"}, Err::devnull},
                  {{"wc", "-l"}, Err::devnull}},
                 false,
                 "",
                 "2\n",
                 "",
                 {},
                 {0, 0, 0}},
        PipeCase{"input_fed_to_the_first_stage",
                 {{{P, "echo"}, Err::devnull},
                  {{"tr", "a-z", "A-Z"}, Err::devnull},
                  {{P, "echo"}, Err::devnull}},
                 true,
                 "hello, pipe",
                 "HELLO, PIPE",
                 "",
                 {},
                 {0, 0, 0}},
        PipeCase{
            "four_mebibytes_each_way",
            {{{P, "echo"}, Err::devnull}, {{P, "echo"}, Err::devnull}, {{P, "echo"}, Err::devnull}},
            true,
            big,
            big,
            "",
            {},
            {0, 0, 0}},
        PipeCase{"earlier_stage_gets_sigpipe",
                 {{{"yes"}, Err::devnull}, {{"head", "-n", "2"}, Err::devnull}},
                 false,
                 "",
                 "y\ny\n",
                 "",
                 {},
                 {SIGPIPE, 0}},
        // The first stage has written everything before the middle one ends: no SIGPIPE.
        PipeCase{"failing_middle_stage",
                 {{{P, "echo"}, Err::devnull},
                  {{P, "split", "3"}, Err::devnull},
                  {{P, "count"}, Err::devnull}},
                 true,
                 "abc",
                 "7\n",
                 "",
                 {},
                 {0, 3, 0}},
        PipeCase{"signalled_last_stage",
                 {{{P, "exit", "0"}, Err::devnull}, {{P, "kill", "15"}, Err::devnull}},
                 false,
                 "",
                 "",
                 "",
                 {},
                 {0, SIGTERM}},
        PipeCase{"each_stage_its_own_error",
                 {{{P, "split", "0"}, Err::file},
                  {{P, "split", "0"}, Err::devnull},
                  {{P, "split", "0"}, Err::pipe}},
                 true,
                 "x",
                 "out:out:out:x",
                 "err:out:out:x",
                 {"err:x"},
                 {0, 0, 0}},
        PipeCase{"last_stage_error_follows_its_output",
                 {{{P, "split", "0"}, Err::file}, {{P, "split", "4"}, Err::follow}},
                 true,
                 "y",
                 "out:out:yerr:out:y",
                 "",
                 {"err:y"},
                 {0, 4}},
        PipeCase{
            "one_stage", {{{P, "split", "5"}, Err::pipe}}, true, "z", "out:z", "err:z", {}, {5}}),
    case_name<PipeCase>);

// A command string is split as for a handle.
TEST_F(PipelineRun, TakesCommandStrings) {
    Pipeline pl;
    pl.add(P + " echo", corvane::input{corvane::PIPE})
        .add("tr a-z A-Z")
        .add(P + " count", corvane::output{corvane::PIPE});
    pl.start();
    EXPECT_EQ(pl.communicate("four", 4).first.str(), "4\n");
    EXPECT_EQ(pl.returncodes(), (std::vector<int>{0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Inner ends
// ---------------------------------------------------------------------------------------------

class InnerEnds : public ProcessTest, public ::testing::WithParamInterface<bool> {};

// While the stages wait for input, the inner pipes are shared by neighbouring stages only and the
// parent holds none of their ends; each stage records that it held 0, 1 and 2 and nothing else.
// A hook on the middle stage puts it on the fork path between two shared-memory launches.
TEST_P(InnerEnds, ReachOnlyTheirTwoStages) {
    const bool hook = GetParam();
    TempDir dir;
    const std::string report = clean_report();
    Pipeline pl;
    pl.add({P.c_str(), "streams", (dir / "r0").c_str()}, corvane::input{corvane::PIPE},
           corvane::error{corvane::DEVNULL});
    if (hook)
        pl.add({P.c_str(), "streams", (dir / "r1").c_str()}, corvane::error{corvane::DEVNULL},
               corvane::preexec_func{[] {}});
    else
        pl.add({P.c_str(), "streams", (dir / "r1").c_str()}, corvane::error{corvane::DEVNULL});
    pl.add({P.c_str(), "streams", (dir / "r2").c_str()}, corvane::output{corvane::PIPE},
           corvane::error{corvane::PIPE});
    pl.start();

    // Stage i reads what stage i-1 writes, through a pipe of their own.
    const std::vector<std::string> parent = own_links();
    for (size_t i = 0; i < 3; ++i) {
        const pid_t pid = pl[i].pid();
        for (int fd : {0, 1, 2})
            EXPECT_NE(link_of(pid, fd), "") << "stage " << i << " fd " << fd;
        if (i > 0) {
            const std::string inner = link_of(pl[i - 1].pid(), 1);
            EXPECT_EQ(link_of(pid, 0), inner) << "stage " << i;
            EXPECT_EQ(inner.rfind("pipe:", 0), 0u) << inner;
            EXPECT_EQ(std::count(parent.begin(), parent.end(), inner), 0)
                << "the parent holds an end of " << inner;
            for (size_t j = 0; j < 3; ++j) {
                if (j == i || j == i - 1)
                    continue;
                for (int fd : {0, 1, 2})
                    EXPECT_NE(link_of(pl[j].pid(), fd), inner)
                        << "stage " << j << " fd " << fd << " holds " << inner;
            }
        }
    }

    std::pair<Buffer, Buffer> res = pl.communicate("q", 1);
    EXPECT_EQ(res.first.str(), "out:out:out:q");
    EXPECT_EQ(res.second.str(), "err:out:out:q");
    EXPECT_EQ(pl.returncodes(), (std::vector<int>{0, 0, 0}));
    for (const char* r : {"r0", "r1", "r2"})
        EXPECT_EQ(read_file(dir / r), report) << r;
}

INSTANTIATE_TEST_SUITE_P(Paths, InnerEnds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "hook_in_the_middle" : "no_hook");
                         });

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
};

const std::vector<ClosedCase> closed_cases = {{"none", {}},           {"closed_0", {0}},
                                              {"closed_1", {1}},      {"closed_2", {2}},
                                              {"closed_0_1", {0, 1}}, {"closed_0_2", {0, 2}},
                                              {"closed_1_2", {1, 2}}, {"closed_0_1_2", {0, 1, 2}}};

class InnerEndsClosed : public ProcessTest, public ::testing::WithParamInterface<size_t> {};

// With some of the caller's 0, 1 and 2 closed the pipes between stages take those numbers; each
// stage still gets its neighbours' ends on 0 and 1 and nothing else, and an inherited standard
// error is the caller's (closed in the stage where the caller's is closed).
TEST_P(InnerEndsClosed, StagesGetOnlyTheirOwnEnds) {
    const ClosedCase& c = closed_cases[GetParam()];
    TempDir dir;
    write_file(dir / "caller-err", "");
    const std::string report = clean_report();
    const bool err_closed = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
    const std::string fault = support::with_closed(
        c.closed,
        [&](std::ostringstream& f) {
            if (!err_closed)
                (void)::ftruncate(2, 0);
            {
                Pipeline pl;
                pl.add({P.c_str(), "streams", (dir / "r0").c_str()}, corvane::input{corvane::PIPE},
                       corvane::error{corvane::DEVNULL});
                pl.add({P.c_str(), "streams", (dir / "r1").c_str()});
                pl.add({P.c_str(), "streams", (dir / "r2").c_str()}, corvane::output{corvane::PIPE},
                       corvane::error{corvane::PIPE});
                pl.start();
                std::pair<Buffer, Buffer> res = pl.communicate("q", 1);
                if (res.first.str() != "out:out:out:q" || res.second.str() != "err:out:out:q")
                    f << "got '" << res.first.str() << "' and '" << res.second.str() << "'; ";
                if (pl.returncodes() != std::vector<int>{0, 0, 0})
                    f << "codes " << join(pl.returncodes()) << "; ";
            }
            std::string middle = report;
            if (err_closed) {
                middle.replace(middle.find(" 2"), 2, "");
                middle.replace(middle.find("err: 0"), 6, "err: " + std::to_string(EBADF));
            }
            for (const char* r : {"r0", "r1", "r2"}) {
                const std::string want = std::string(r) == "r1" ? middle : report;
                if (read_file(dir / r) != want)
                    f << r << " reported '" << read_file(dir / r) << "', expected '" << want
                      << "'; ";
            }
            const std::string want_err = err_closed ? "" : "err:out:q";
            if (read_file(dir / "caller-err") != want_err)
                f << "the caller's standard error holds '" << read_file(dir / "caller-err")
                  << "'; ";
        },
        [&] {
            const int fd = ::open((dir / "caller-err").c_str(), O_WRONLY | O_APPEND);
            if (fd != -1 && fd != 2) {
                (void)::dup2(fd, 2);
                (void)::close(fd);
            }
        });
    EXPECT_EQ(fault, "");
}

INSTANTIATE_TEST_SUITE_P(Table, InnerEndsClosed, ::testing::Range(size_t{0}, closed_cases.size()),
                         [](const ::testing::TestParamInfo<size_t>& row) {
                             return std::string(closed_cases[row.param].name);
                         });

// With three stages the last one sees end of file only when every write end of every inner pipe
// is closed: one left in the parent would hang the test (and fail through its timeout).
TEST_F(PipelineRun, LastStageSeesTheEndOfItsInput) {
    Pipeline pl;
    pl.add({"printf", "abc"})
        .add({"cat"})
        .add({"cat"})
        .add({P.c_str(), "count"}, corvane::output{corvane::PIPE});
    pl.start();
    EXPECT_EQ(pl.communicate().first.str(), "3\n");
    EXPECT_EQ(pl.wait(), (std::vector<int>{0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Refused configurations
// ---------------------------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::function<void(Pipeline&, int caller_fd, const std::string& file)> build;
    std::string message;
    friend void PrintTo(const RefusedCase& row, std::ostream* os) { *os << row.name; }
};

class Refused : public ProcessTest, public ::testing::WithParamInterface<RefusedCase> {};

const std::string inner_input = "corvane: pipeline: only the first stage's input can be redirected";
const std::string inner_output =
    "corvane: pipeline: only the last stage's output can be redirected";

// Nothing starts: every stage stays unlaunched and nothing leaks.
TEST_P(Refused, StartThrowsBeforeAnythingRuns) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    write_file(dir / "f", "data");
    const int fd = ::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    {
        Pipeline pl;
        c.build(pl, fd, dir / "f");
        try {
            pl.start();
            ADD_FAILURE() << "start did not refuse";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        for (size_t i = 0; i < pl.size(); ++i)
            EXPECT_EQ(pl[i].pid(), -1) << "stage " << i << " was started";
        EXPECT_EQ(pl.returncodes(), std::vector<int>(pl.size(), -1));
    }
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    (void)::close(fd);
}

Pipeline& two(Pipeline& pl) {
    return pl.add({P.c_str(), "exit", "0"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"empty", [](Pipeline&, int, const std::string&) {},
                    "corvane: pipeline: no stage"},
        RefusedCase{"inner_input_pipe",
                    [](Pipeline& pl, int, const std::string&) {
                        two(pl).add({P.c_str(), "exit", "0"}, corvane::input{corvane::PIPE});
                    },
                    inner_input},
        RefusedCase{"inner_input_devnull",
                    [](Pipeline& pl, int, const std::string&) {
                        two(pl).add({P.c_str(), "exit", "0"}, corvane::input{corvane::DEVNULL});
                    },
                    inner_input},
        RefusedCase{"inner_input_file",
                    [](Pipeline& pl, int, const std::string& f) {
                        two(pl).add({P.c_str(), "exit", "0"}, corvane::input{f});
                    },
                    inner_input},
        RefusedCase{"inner_input_callers_fd",
                    [](Pipeline& pl, int fd, const std::string&) {
                        two(pl).add({P.c_str(), "exit", "0"}, corvane::input{fd});
                    },
                    inner_input},
        RefusedCase{"inner_input_text",
                    [](Pipeline& pl, int, const std::string&) {
                        two(pl).add({P.c_str(), "exit", "0"}, corvane::input_text{"t"});
                    },
                    inner_input},
        RefusedCase{"last_of_three_given_input",
                    [](Pipeline& pl, int, const std::string&) {
                        two(pl)
                            .add({P.c_str(), "exit", "0"})
                            .add({P.c_str(), "exit", "0"}, corvane::input{corvane::PIPE});
                    },
                    inner_input},
        RefusedCase{"inner_output_pipe",
                    [](Pipeline& pl, int, const std::string&) {
                        pl.add({P.c_str(), "exit", "0"}, corvane::output{corvane::PIPE});
                        two(pl);
                    },
                    inner_output},
        RefusedCase{"inner_output_devnull",
                    [](Pipeline& pl, int, const std::string&) {
                        pl.add({P.c_str(), "exit", "0"}, corvane::output{corvane::DEVNULL});
                        two(pl);
                    },
                    inner_output},
        RefusedCase{"inner_output_file",
                    [](Pipeline& pl, int, const std::string& f) {
                        pl.add({P.c_str(), "exit", "0"}, corvane::output{f});
                        two(pl);
                    },
                    inner_output},
        RefusedCase{"inner_output_callers_fd",
                    [](Pipeline& pl, int fd, const std::string&) {
                        pl.add({P.c_str(), "exit", "0"}, corvane::output{fd});
                        two(pl);
                    },
                    inner_output},
        RefusedCase{"middle_output_of_three",
                    [](Pipeline& pl, int, const std::string&) {
                        two(pl).add({P.c_str(), "exit", "0"}, corvane::output{corvane::PIPE});
                        two(pl);
                    },
                    inner_output}),
    case_name<RefusedCase>);

TEST_F(PipelineRun, RefusesASecondStartAndAnEarlyExchange) {
    Pipeline pl;
    pl.add({P.c_str(), "exit", "2"}).add({P.c_str(), "exit", "3"});
    try {
        (void)pl.communicate();
        ADD_FAILURE() << "communicate before start";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "corvane: pipeline: communicate before start");
    }
    pl.start();
    const int first = pl[0].pid();
    try {
        pl.start();
        ADD_FAILURE() << "second start";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "corvane: pipeline: already started");
    }
    EXPECT_EQ(pl[0].pid(), first);
    EXPECT_EQ(pl.wait(), (std::vector<int>{2, 3}));
}

// ---------------------------------------------------------------------------------------------
// A stage that cannot be launched
// ---------------------------------------------------------------------------------------------

struct BrokenCase {
    const char* name;
    size_t broken; // the stage that cannot start, of three
    bool hook;     // that stage goes through a hook (the fork path)
    std::string message;
    friend void PrintTo(const BrokenCase& row, std::ostream* os) { *os << row.name; }
};

class BrokenStage : public ProcessTest, public ::testing::WithParamInterface<BrokenCase> {};

// The stages already running are killed and collected, the launch's exception passes on with its
// accessors, and only the descriptors of the stages never started stay open (theirs until the
// pipeline goes).
TEST_P(BrokenStage, EarlierStagesAreKilledAndCollected) {
    const BrokenCase& c = GetParam();
    const std::vector<int> before = support::open_fds();
    Pipeline pl;
    for (size_t i = 0; i < 3; ++i) {
        const bool last = i == 2;
        if (i != c.broken) {
            // Runs until killed; it ignores its input, which may never end.
            if (last)
                pl.add({P.c_str(), "sleep", "600000"}, corvane::output{corvane::PIPE},
                       corvane::error{corvane::PIPE});
            else
                pl.add({P.c_str(), "sleep", "600000"});
        } else if (c.hook) {
            pl.add({P.c_str(), "exit", "0"},
                   corvane::preexec_func{[] { throw corvane::OSError("the hook fails", EPERM); }});
        } else if (last) {
            pl.add({"corvane-no-such-program"}, corvane::output{corvane::PIPE});
        } else {
            pl.add({"corvane-no-such-program"});
        }
    }
    const std::vector<int> with_stages = support::open_fds();
    try {
        pl.start();
        ADD_FAILURE() << "start succeeded";
    } catch (const corvane::CalledProcessError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
        if (c.hook) {
            EXPECT_EQ(e.step(), "preexec_func");
            EXPECT_EQ(e.errno_value(), 0);
        } else {
            EXPECT_EQ(e.step(), "execve");
            EXPECT_EQ(e.errno_value(), ENOENT);
            EXPECT_EQ(e.filename(), "corvane-no-such-program");
        }
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a stage was left uncollected";
    EXPECT_EQ(errno, ECHILD);
    for (size_t i = 0; i < c.broken; ++i) {
        EXPECT_EQ(pl[i].term_signal(), SIGKILL) << "stage " << i;
        EXPECT_EQ(pl[i].retcode(), SIGKILL) << "stage " << i;
    }
    for (size_t i = c.broken + 1; i < 3; ++i)
        EXPECT_EQ(pl[i].pid(), -1) << "stage " << i << " was started";
    // Open now: what the stages held before the start, less what the started ones released.
    std::vector<int> expected = before;
    if (c.broken < 2)
        for (int fd : with_stages)
            if (std::find(before.begin(), before.end(), fd) == before.end())
                expected.push_back(fd); // the last stage's pipes, never started
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(support::open_fds(), expected);
    EXPECT_THROW(pl.start(), std::logic_error);
}

const std::string missing = std::string("execve failed : ") + std::strerror(ENOENT);
const std::string hook_failed = std::string("the hook fails : ") + std::strerror(EPERM);

INSTANTIATE_TEST_SUITE_P(Table, BrokenStage,
                         ::testing::Values(BrokenCase{"first_missing", 0, false, missing},
                                           BrokenCase{"middle_missing", 1, false, missing},
                                           BrokenCase{"last_missing", 2, false, missing},
                                           BrokenCase{"middle_hook_throws", 1, true, hook_failed}),
                         case_name<BrokenCase>);

using Env = std::map<std::string, std::string>;

const std::string bad_name = std::string("setenv failed : ") + std::strerror(EINVAL);

class RefusedStage : public ProcessTest, public ::testing::WithParamInterface<size_t> {};

// A stage refused before its child exists (a bad environment name) keeps no end of the pipes the
// pipeline made for it: the stages before it are killed and collected, the later ones never
// start, and the parent holds what it held before the start.
TEST_P(RefusedStage, KeepsNoInnerPipeEnd) {
    const size_t refused = GetParam();
    const std::vector<int> before = support::open_fds();
    Pipeline pl;
    for (size_t i = 0; i < 3; ++i) {
        if (i == refused)
            pl.add({P.c_str(), "exit", "0"}, corvane::environment{Env{{"CORVANE=BAD", "v"}}});
        else
            pl.add({P.c_str(), "sleep", "600000"});
    }
    try {
        pl.start();
        ADD_FAILURE() << "start succeeded";
    } catch (const corvane::OSError& e) {
        EXPECT_EQ(std::string(e.what()), bad_name);
    }
    for (size_t i = 0; i < refused; ++i)
        EXPECT_EQ(pl[i].term_signal(), SIGKILL) << "stage " << i;
    for (size_t i = refused; i < 3; ++i)
        EXPECT_EQ(pl[i].pid(), -1) << "stage " << i << " was started";
    EXPECT_EQ(support::open_fds(), before) << "an inner pipe end is still open";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedStage, ::testing::Values(size_t{0}, size_t{1}, size_t{2}),
                         [](const ::testing::TestParamInfo<size_t>& row) {
                             return "stage_" + std::to_string(row.param);
                         });

// A caller's SIGCHLD handler slow enough that a stage can end on its own while it runs.
void slow_child_handler(int) {
    const int saved = errno;
    timespec rest{0, 300 * 1000 * 1000};
    while (::nanosleep(&rest, &rest) == -1 && errno == EINTR) {
    }
    errno = saved;
}

class SlowChildHandler : public ProcessTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        struct sigaction sa {};
        sa.sa_handler = slow_child_handler;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(::sigaction(SIGCHLD, &sa, &old_action), 0);
    }
    void TearDown() override {
        (void)::sigaction(SIGCHLD, &old_action, nullptr);
        ProcessTest::TearDown();
    }
    struct sigaction old_action {};
};

// When the last stage cannot be started (refused before its child exists, or its program
// missing), every stage already running dies by SIGKILL: also those that read to the end of
// their input and would end on their own once the stage before them is gone.
TEST_P(SlowChildHandler, EveryStartedStageDiesBySigkill) {
    const bool refused = GetParam();
    Pipeline pl;
    pl.add({P.c_str(), "sleep", "600000"}).add({P.c_str(), "echo"}).add({P.c_str(), "echo"});
    if (refused)
        pl.add({P.c_str(), "exit", "0"}, corvane::environment{Env{{"CORVANE=BAD", "v"}}});
    else
        pl.add({"corvane-no-such-program"});
    try {
        pl.start();
        ADD_FAILURE() << "start succeeded";
    } catch (const corvane::OSError& e) {
        EXPECT_TRUE(refused) << e.what();
        EXPECT_EQ(std::string(e.what()), bad_name);
    } catch (const corvane::CalledProcessError& e) {
        EXPECT_FALSE(refused) << e.what();
        EXPECT_EQ(std::string(e.what()), missing);
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pl[i].term_signal(), SIGKILL)
            << "stage " << i << " ended with return code " << pl[i].retcode();
    }
    if (refused) {
        EXPECT_EQ(pl[3].pid(), -1) << "the refused stage was started";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SlowChildHandler, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "refused_before_its_child"
                                                          : "program_missing");
                         });

} // namespace
