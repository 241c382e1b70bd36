// Where each of the three streams lands, for every combination of sources (inherited, a pipe, the
// null device, a file, a descriptor of the caller, and for standard error also standard output),
// with every subset of the caller's own 0, 1 and 2 closed: what the child reads and writes, the
// descriptors it holds, the caller's descriptors afterwards, and that nothing is left behind.
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using corvane::Buffer;
using corvane::Popen;
using support::ProcessTest;
using support::read_file;
using support::TempDir;
using support::with_closed;
using support::with_options;
using support::write_file;
using Args = std::vector<std::string>;

const std::string P = support::probe();

enum class Source { inherit, pipe, devnull, file, fd, output };

const char* source_name(Source s) {
    switch (s) {
    case Source::inherit:
        return "inherit";
    case Source::pipe:
        return "pipe";
    case Source::devnull:
        return "devnull";
    case Source::file:
        return "file";
    case Source::fd:
        return "fd";
    case Source::output:
        return "stdout";
    }
    return "?";
}

void PrintTo(Source s, std::ostream* os) {
    *os << source_name(s);
}

const std::vector<Source> input_sources = {Source::inherit, Source::pipe, Source::devnull,
                                           Source::file, Source::fd};
const std::vector<Source> output_sources = input_sources;
const std::vector<Source> error_sources = {Source::inherit, Source::pipe, Source::devnull,
                                           Source::file,    Source::fd,   Source::output};

struct Subset {
    const char* name;
    std::vector<int> closed;
};

const std::vector<Subset> subsets = {{"none", {}},           {"closed_0", {0}},
                                     {"closed_1", {1}},      {"closed_2", {2}},
                                     {"closed_0_1", {0, 1}}, {"closed_0_2", {0, 2}},
                                     {"closed_1_2", {1, 2}}, {"closed_0_1_2", {0, 1, 2}}};

bool contains(const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

std::string join(const std::vector<int>& fds) {
    std::string out;
    for (int fd : fds)
        out += (out.empty() ? "" : " ") + std::to_string(fd);
    return out;
}

// The descriptors above 2 that a child inherits from this process (open, not close-on-exec).
std::vector<int> inheritable_above_2() {
    std::vector<int> fds;
    for (int fd : support::open_fds()) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags != -1 && (flags & FD_CLOEXEC) == 0)
            fds.push_back(fd);
    }
    return fds;
}

// The files of one copy of the test process.
struct Files {
    explicit Files(const TempDir& d)
        : caller_in(d / "caller-in"), caller_out(d / "caller-out"), caller_err(d / "caller-err"),
          in_file(d / "in-file"), out_file(d / "out-file"), err_file(d / "err-file"),
          fd_in(d / "fd-in"), fd_out(d / "fd-out"), fd_err(d / "fd-err"), report(d / "report") {
        write_file(caller_in, "caller-in");
        write_file(caller_out, "");
        write_file(caller_err, "");
        write_file(in_file, "by-file");
    }
    std::string caller_in, caller_out, caller_err; // the caller's own 0, 1, 2
    std::string in_file, out_file, err_file;       // named by the options
    std::string fd_in, fd_out, fd_err;             // behind the caller's descriptors
    std::string report;                            // the probe's record
};

// Opens path on target exactly (in the copy, before some of 0, 1 and 2 are closed).
void place(const std::string& path, int flags, int target) {
    const int fd = ::open(path.c_str(), flags);
    if (fd != -1 && fd != target) {
        (void)::dup2(fd, target);
        (void)::close(fd);
    }
}

void place_standard(const Files& f) {
    place(f.caller_in, O_RDONLY, 0);
    place(f.caller_out, O_WRONLY | O_APPEND, 1);
    place(f.caller_err, O_WRONLY | O_APPEND, 2);
}

// A descriptor of the caller handed to an option, and what it was before the launch.
struct CallerFd {
    int fd = -1;
    int fd_flags = 0;
    int status_flags = 0;
    ino_t inode = 0;
};

// Opens path close-on-exec at the lowest free number (0, 1 or 2 where closed) at offset `at`.
CallerFd open_caller_fd(const std::string& path, int flags, off_t at) {
    CallerFd c;
    c.fd = ::open(path.c_str(), flags | O_CLOEXEC);
    (void)::lseek(c.fd, at, SEEK_SET);
    c.fd_flags = ::fcntl(c.fd, F_GETFD);
    c.status_flags = ::fcntl(c.fd, F_GETFL);
    struct stat st {};
    (void)::fstat(c.fd, &st);
    c.inode = st.st_ino;
    return c;
}

// What changed about the caller's descriptor; empty when it is as before. The offset is shared
// with the child's copy, so it is where the child's own reads or writes left it: the launch
// itself neither reopens nor seeks.
std::string changes(const CallerFd& c, off_t offset) {
    std::ostringstream out;
    if (::fcntl(c.fd, F_GETFD) != c.fd_flags)
        out << "fd " << c.fd << " descriptor flags " << ::fcntl(c.fd, F_GETFD) << " (were "
            << c.fd_flags << ") ";
    if (::fcntl(c.fd, F_GETFL) != c.status_flags)
        out << "fd " << c.fd << " status flags " << ::fcntl(c.fd, F_GETFL) << " (were "
            << c.status_flags << ") ";
    struct stat st {};
    if (::fstat(c.fd, &st) != 0 || st.st_ino != c.inode)
        out << "fd " << c.fd << " names another file ";
    const off_t at = ::lseek(c.fd, 0, SEEK_CUR);
    if (at != offset)
        out << "fd " << c.fd << " offset " << at << " (expected " << offset << ") ";
    return out.str();
}

// Where a stream's bytes end up: a sink name, or null when they go nowhere.
const char* sink_of(Source s, int stream, bool caller_std_closed) {
    switch (s) {
    case Source::inherit:
        return caller_std_closed ? nullptr : (stream == 1 ? "caller_out" : "caller_err");
    case Source::pipe:
        return stream == 1 ? "pipe_out" : "pipe_err";
    case Source::file:
        return stream == 1 ? "out_file" : "err_file";
    case Source::fd:
        return stream == 1 ? "fd_out" : "fd_err";
    case Source::devnull:
    case Source::output:
        break;
    }
    return nullptr;
}

// Starts the probe with one combination, runs it to its end and notes in `fault` whatever is not
// as it should be.
void run_row(const Files& f, const std::vector<int>& closed, Source in, Source out, Source err,
             std::ostringstream& fault) {
    const std::string row =
        std::string("[") + source_name(in) + " " + source_name(out) + " " + source_name(err) + "] ";
    // The caller's standard files start each row afresh.
    if (!contains(closed, 0))
        (void)::lseek(0, 0, SEEK_SET);
    if (!contains(closed, 1))
        (void)::ftruncate(1, 0);
    if (!contains(closed, 2))
        (void)::ftruncate(2, 0);
    for (const std::string* path : {&f.out_file, &f.err_file, &f.fd_out, &f.fd_err, &f.report})
        (void)::unlink(path->c_str());
    const std::vector<int> fds_before = support::open_fds();

    CallerFd fd_in;
    CallerFd fd_out;
    CallerFd fd_err;
    if (in == Source::fd) {
        write_file(f.fd_in, "skip:by-fd");
        fd_in = open_caller_fd(f.fd_in, O_RDONLY, 5);
    }
    if (out == Source::fd) {
        write_file(f.fd_out, "keep:");
        fd_out = open_caller_fd(f.fd_out, O_WRONLY, 5);
    }
    if (err == Source::fd) {
        write_file(f.fd_err, "keep:");
        fd_err = open_caller_fd(f.fd_err, O_WRONLY, 5);
    }
    const std::vector<int> inherited = inheritable_above_2();

    std::optional<corvane::input> in_opt;
    std::optional<corvane::output> out_opt;
    std::optional<corvane::error> err_opt;
    switch (in) {
    case Source::pipe:
        in_opt.emplace(corvane::PIPE);
        break;
    case Source::devnull:
        in_opt.emplace(corvane::DEVNULL);
        break;
    case Source::file:
        in_opt.emplace(f.in_file);
        break;
    case Source::fd:
        in_opt.emplace(fd_in.fd);
        break;
    default:
        break;
    }
    switch (out) {
    case Source::pipe:
        out_opt.emplace(corvane::PIPE);
        break;
    case Source::devnull:
        out_opt.emplace(corvane::DEVNULL);
        break;
    case Source::file:
        out_opt.emplace(f.out_file);
        break;
    case Source::fd:
        out_opt.emplace(fd_out.fd);
        break;
    default:
        break;
    }
    switch (err) {
    case Source::pipe:
        err_opt.emplace(corvane::PIPE);
        break;
    case Source::devnull:
        err_opt.emplace(corvane::DEVNULL);
        break;
    case Source::file:
        err_opt.emplace(f.err_file);
        break;
    case Source::fd:
        err_opt.emplace(fd_err.fd);
        break;
    case Source::output:
        err_opt.emplace(corvane::STDOUT);
        break;
    default:
        break;
    }

    std::pair<Buffer, Buffer> captured;
    int code = -1;
    std::string refused;
    try {
        Popen p = with_options(
            [&](auto&&... opts) {
                return Popen(Args{P, "streams", f.report}, std::forward<decltype(opts)>(opts)...);
            },
            in_opt, out_opt, err_opt);
        if (in == Source::pipe)
            captured = p.communicate(std::string_view("by-pipe"));
        else if (out == Source::pipe || err == Source::pipe)
            captured = p.communicate();
        else
            (void)p.wait();
        code = p.retcode();
    } catch (const char* s) {
        refused = s;
    } catch (const std::exception& e) {
        fault << row << "threw: " << e.what() << "; ";
    }

    // Standard error cannot follow a standard output that was not redirected.
    const bool must_refuse = out == Source::inherit && err == Source::output;
    if (must_refuse != !refused.empty())
        fault << row << "refusal '" << refused << "'; ";
    const bool ran = !must_refuse;

    std::string data;
    switch (in) {
    case Source::inherit:
        data = contains(closed, 0) ? "#" + std::to_string(EBADF) : "caller-in";
        break;
    case Source::pipe:
        data = "by-pipe";
        break;
    case Source::file:
        data = "by-file";
        break;
    case Source::fd:
        data = "by-fd";
        break;
    default:
        break;
    }
    std::map<std::string, std::string> want = {{"caller_out", ""},
                                               {"caller_err", ""},
                                               {"out_file", ""},
                                               {"err_file", ""},
                                               {"fd_out", out == Source::fd ? "keep:" : ""},
                                               {"fd_err", err == Source::fd ? "keep:" : ""},
                                               {"pipe_out", ""},
                                               {"pipe_err", ""}};
    const char* out_sink = sink_of(out, 1, contains(closed, 1));
    const char* err_sink = err == Source::output ? out_sink : sink_of(err, 2, contains(closed, 2));
    if (ran && out_sink != nullptr)
        want[out_sink] += "out:" + data;
    if (ran && err_sink != nullptr)
        want[err_sink] += "err:" + data;
    const std::map<std::string, std::string> got = {
        {"caller_out", read_file(f.caller_out)}, {"caller_err", read_file(f.caller_err)},
        {"out_file", read_file(f.out_file)},     {"err_file", read_file(f.err_file)},
        {"fd_out", read_file(f.fd_out)},         {"fd_err", read_file(f.fd_err)},
        {"pipe_out", captured.first.str()},      {"pipe_err", captured.second.str()}};
    for (const auto& kv : want)
        if (got.at(kv.first) != kv.second)
            fault << row << kv.first << " holds '" << got.at(kv.first) << "', expected '"
                  << kv.second << "'; ";

    // The child holds 0, 1 and 2 but for an inherited one the caller had closed, and nothing of
    // the launch's own.
    if (ran) {
        std::vector<int> child_fds;
        const Source sources[3] = {in, out, err};
        for (int k = 0; k < 3; ++k)
            if (!(sources[k] == Source::inherit && contains(closed, k)))
                child_fds.push_back(k);
        child_fds.insert(child_fds.end(), inherited.begin(), inherited.end());
        const bool out_lost = out == Source::inherit && contains(closed, 1);
        const bool err_lost = err == Source::inherit && contains(closed, 2);
        const std::string report = "fds: " + join(child_fds) +
                                   "\nout: " + std::to_string(out_lost ? EBADF : 0) +
                                   "\nerr: " + std::to_string(err_lost ? EBADF : 0) + "\n";
        if (read_file(f.report) != report)
            fault << row << "child reported '" << read_file(f.report) << "', expected '" << report
                  << "'; ";
        if (code != 0)
            fault << row << "return code " << code << "; ";
    } else if (!read_file(f.report).empty()) {
        fault << row << "a refused launch ran the child; ";
    }

    // The caller's descriptors are where they were, as they were.
    if (in == Source::fd)
        fault << changes(fd_in, ran ? 10 : 5);
    if (out == Source::fd)
        fault << changes(fd_out, static_cast<off_t>(want["fd_out"].size()));
    if (err == Source::fd)
        fault << changes(fd_err, static_cast<off_t>(want["fd_err"].size()));
    for (int fd : {fd_in.fd, fd_out.fd, fd_err.fd})
        if (fd != -1)
            (void)::close(fd);
    const std::vector<int> fds_after = support::open_fds();
    if (fds_after != fds_before)
        fault << row << "descriptors " << join(fds_after) << " (were " << join(fds_before) << "); ";
    errno = 0;
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
        fault << row << "a child left uncollected; ";
}

class StreamTable : public ProcessTest,
                    public ::testing::WithParamInterface<std::tuple<size_t, Source>> {};

// One copy of the test process per subset of closed descriptors and input source; each runs the
// thirty combinations of output and error.
TEST_P(StreamTable, EachStreamLandsWhereItShould) {
    const Subset& subset = subsets[std::get<0>(GetParam())];
    const Source in = std::get<1>(GetParam());
    TempDir dir;
    const Files f(dir);
    const std::string fault = with_closed(
        subset.closed,
        [&](std::ostringstream& out) {
            for (Source o : output_sources)
                for (Source e : error_sources)
                    run_row(f, subset.closed, in, o, e, out);
        },
        [&] { place_standard(f); });
    EXPECT_EQ(fault, "");
}

INSTANTIATE_TEST_SUITE_P(Table, StreamTable,
                         ::testing::Combine(::testing::Range(size_t{0}, subsets.size()),
                                            ::testing::ValuesIn(input_sources)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Source>>& row) {
                             return std::string(subsets[std::get<0>(row.param)].name) + "_input_" +
                                    source_name(std::get<1>(row.param));
                         });

// ---------------------------------------------------------------------------------------------
// The caller's own 0, 1 and 2 named as descriptors
// ---------------------------------------------------------------------------------------------

// An int always names a descriptor: output{2} sends standard output to the caller's standard
// error. -1 stands for the null device (input) or a pipe (output, error).
struct NumberCase {
    const char* name;
    int in;
    int out;
    int err;
};

const std::vector<NumberCase> number_cases = {{"output_on_callers_2", -1, 2, -1},
                                              {"error_on_callers_1", -1, -1, 1},
                                              {"input_from_callers_0", 0, -1, -1},
                                              {"each_on_its_own_number", 0, 1, 2},
                                              {"output_and_error_swapped", -1, 2, 1}};

void run_number_row(const Files& f, const std::vector<int>& closed, const NumberCase& c,
                    std::ostringstream& fault) {
    const std::string row = std::string("[") + c.name + "] ";
    if (!contains(closed, 0))
        (void)::lseek(0, 0, SEEK_SET);
    for (int k : {1, 2})
        if (!contains(closed, k))
            (void)::ftruncate(k, 0);
    (void)::unlink(f.report.c_str());
    const bool names_closed = (c.in != -1 && contains(closed, c.in)) ||
                              (c.out != -1 && contains(closed, c.out)) ||
                              (c.err != -1 && contains(closed, c.err));
    std::pair<Buffer, Buffer> captured;
    std::string raised;
    int raised_errno = 0;
    try {
        // The options naming numbers come first: a pipe or the null device opened before them
        // would take a closed number, and the option would name that instead.
        std::optional<corvane::input> in;
        std::optional<corvane::output> out;
        std::optional<corvane::error> err;
        if (c.in != -1)
            in.emplace(c.in);
        if (c.out != -1)
            out.emplace(c.out);
        if (c.err != -1)
            err.emplace(c.err);
        if (c.in == -1)
            in.emplace(corvane::DEVNULL);
        if (c.out == -1)
            out.emplace(corvane::PIPE);
        if (c.err == -1)
            err.emplace(corvane::PIPE);
        Popen p = with_options(
            [&](auto&&... opts) {
                return Popen(Args{P, "streams", f.report}, std::forward<decltype(opts)>(opts)...);
            },
            in, out, err);
        captured = p.communicate();
        if (p.retcode() != 0)
            fault << row << "return code " << p.retcode() << "; ";
    } catch (const corvane::OSError& e) {
        raised = e.what();
        raised_errno = e.errno_value();
    } catch (const std::exception& e) {
        raised = std::string("unexpected: ") + e.what();
    }
    const std::string bad = std::string("dup failed : ") + std::strerror(EBADF);
    if (names_closed) {
        if (raised != bad || raised_errno != EBADF)
            fault << row << "raised '" << raised << "' errno " << raised_errno << ", expected '"
                  << bad << "'; ";
        if (!read_file(f.report).empty())
            fault << row << "the child ran; ";
        return;
    }
    if (!raised.empty())
        fault << row << "raised '" << raised << "'; ";
    const std::string data = c.in == -1 ? "" : "caller-in";
    std::map<std::string, std::string> want = {
        {"caller_out", ""}, {"caller_err", ""}, {"pipe_out", ""}, {"pipe_err", ""}};
    auto sink = [](int fd, const char* pipe) {
        return fd == -1 ? pipe : fd == 1 ? "caller_out" : "caller_err";
    };
    want[sink(c.out, "pipe_out")] += "out:" + data;
    want[sink(c.err, "pipe_err")] += "err:" + data;
    const std::map<std::string, std::string> got = {{"caller_out", read_file(f.caller_out)},
                                                    {"caller_err", read_file(f.caller_err)},
                                                    {"pipe_out", captured.first.str()},
                                                    {"pipe_err", captured.second.str()}};
    for (const auto& kv : want)
        if (got.at(kv.first) != kv.second)
            fault << row << kv.first << " holds '" << got.at(kv.first) << "', expected '"
                  << kv.second << "'; ";
    std::vector<int> child_fds = {0, 1, 2};
    const std::vector<int> inherited = inheritable_above_2();
    child_fds.insert(child_fds.end(), inherited.begin(), inherited.end());
    const std::string report = "fds: " + join(child_fds) + "\nout: 0\nerr: 0\n";
    if (read_file(f.report) != report)
        fault << row << "child reported '" << read_file(f.report) << "'; ";
    // The caller's standard descriptors keep their flags: the child got copies.
    for (int k : {0, 1, 2})
        if (!contains(closed, k) && (::fcntl(k, F_GETFD) & FD_CLOEXEC) != 0)
            fault << row << "fd " << k << " became close-on-exec; ";
}

class StandardNumbers : public ProcessTest, public ::testing::WithParamInterface<size_t> {};

// Where the number is open, the child's stream is a copy of the caller's descriptor; where it is
// closed, the option refuses with "dup failed : Bad file descriptor" and nothing is started.
TEST_P(StandardNumbers, NameTheCallersDescriptors) {
    const Subset& subset = subsets[GetParam()];
    TempDir dir;
    const Files f(dir);
    const std::string fault = with_closed(
        subset.closed,
        [&](std::ostringstream& out) {
            for (const NumberCase& c : number_cases)
                run_number_row(f, subset.closed, c, out);
        },
        [&] { place_standard(f); });
    EXPECT_EQ(fault, "");
}

INSTANTIATE_TEST_SUITE_P(Table, StandardNumbers, ::testing::Range(size_t{0}, subsets.size()),
                         [](const ::testing::TestParamInfo<size_t>& row) {
                             return std::string(subsets[row.param].name);
                         });

class ErrorOption : public ProcessTest {};

// A bool still means "follow standard output" (an int would name a descriptor).
TEST_F(ErrorOption, TrueFollowsStandardOutput) {
    Popen p({P.c_str(), "spew", "3"}, corvane::output{corvane::PIPE}, corvane::error{true});
    std::pair<Buffer, Buffer> r = p.communicate();
    EXPECT_EQ(r.first.str(), "abcABC");
    EXPECT_EQ(r.second.str(), "");
    EXPECT_EQ(p.error(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// What a handle holds before its launch
// ---------------------------------------------------------------------------------------------

// What the options open for a handle that has not started yet (the null device, a copy of the
// caller's descriptor, a pipe, a file) is close-on-exec and above 2 where it copies: another
// child started meanwhile (by this thread or another) must not hold it open.
struct HeldCase {
    const char* name;
    std::function<Popen(int caller_fd, const std::string& file)> make;
    friend void PrintTo(const HeldCase& row, std::ostream* os) { *os << row.name; }
};

class HeldOptions : public ProcessTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldOptions, AreInvisibleToAnotherChild) {
    TempDir dir;
    write_file(dir / "f", "held");
    const int caller_fd = ::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(caller_fd, -1);
    const int caller_flags = ::fcntl(caller_fd, F_GETFD);
    std::vector<int> expected = {0, 1, 2};
    const std::vector<int> inherited = inheritable_above_2();
    expected.insert(expected.end(), inherited.begin(), inherited.end());
    const std::vector<int> before = support::open_fds();
    {
        Popen held = GetParam().make(caller_fd, dir / "o");
        for (int fd : support::open_fds()) {
            if (!contains(before, fd)) {
                EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0)
                    << "fd " << fd << " is inherited by every child";
            }
        }
        Popen other({P.c_str(), "fds"}, corvane::output{corvane::PIPE});
        EXPECT_EQ(other.communicate().first.str(), join(expected) + "\n");
        held.start_process();
        held.communicate();
        EXPECT_EQ(held.retcode(), 0);
    }
    EXPECT_EQ(::fcntl(caller_fd, F_GETFD), caller_flags);
    (void)::close(caller_fd);
}

const std::vector<HeldCase> held_cases = {
    {"input_devnull",
     [](int, const std::string&) {
         return Popen({P.c_str(), "exit", "0"}, corvane::input{corvane::DEVNULL},
                      corvane::defer_spawn{true});
     }},
    {"output_and_error_devnull",
     [](int, const std::string&) {
         return Popen({P.c_str(), "exit", "0"}, corvane::output{corvane::DEVNULL},
                      corvane::error{corvane::DEVNULL}, corvane::defer_spawn{true});
     }},
    {"error_follows_devnull_output",
     [](int, const std::string&) {
         return Popen({P.c_str(), "exit", "0"}, corvane::output{corvane::DEVNULL},
                      corvane::error{corvane::STDOUT}, corvane::defer_spawn{true});
     }},
    {"input_callers_fd",
     [](int fd, const std::string&) {
         return Popen({P.c_str(), "exit", "0"}, corvane::input{fd}, corvane::defer_spawn{true});
     }},
    {"output_and_error_callers_fd",
     [](int fd, const std::string&) {
         return Popen({P.c_str(), "exit", "0"}, corvane::output{fd}, corvane::error{fd},
                      corvane::defer_spawn{true});
     }},
    {"callers_standard_numbers",
     [](int, const std::string&) {
         return Popen({P.c_str(), "exit", "0"}, corvane::input{0}, corvane::output{1},
                      corvane::error{2}, corvane::defer_spawn{true});
     }},
    {"all_pipes",
     [](int, const std::string&) {
         return Popen({P.c_str(), "exit", "0"}, corvane::input{corvane::PIPE},
                      corvane::output{corvane::PIPE}, corvane::error{corvane::PIPE},
                      corvane::defer_spawn{true});
     }},
    {"files", [](int, const std::string& file) {
         return Popen({P.c_str(), "exit", "0"}, corvane::output{file}, corvane::error{file},
                      corvane::defer_spawn{true});
     }}};

INSTANTIATE_TEST_SUITE_P(Table, HeldOptions, ::testing::ValuesIn(held_cases),
                         support::case_name<HeldCase>);

} // namespace
