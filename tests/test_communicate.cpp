// The exchange with a running child: which path serves which streams, what is released, how the
// capture grows, large and interleaved data, children that stop reading or die mid-exchange.
#include "waiting.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::read_file;

using namespace corvane;
using namespace std::chrono_literals;

// The size the capture ends with: the first of 8192, 12288, 18432, ... above the data.
size_t expected_capacity(size_t length) {
    size_t size = 8192;
    while (size <= length)
        size = static_cast<size_t>(static_cast<double>(size) * 1.5);
    return size;
}

// What probe spew writes: 'a' + i % 26 on standard output, 'A' + i % 26 on standard error.
std::string pattern(size_t n, char base) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(base + static_cast<char>(i % 26));
    return s;
}

// The capture holds exactly `data`, and every byte after it up to the end of buf is zero.
void expect_capture(const Buffer& b, const std::string& data) {
    ASSERT_EQ(b.length, data.size());
    ASSERT_GT(b.buf.size(), b.length);
    EXPECT_EQ(b.buf.size(), expected_capacity(data.size()));
    EXPECT_TRUE(std::memcmp(b.buf.data(), data.data(), data.size()) == 0)
        << "captured bytes differ from what the child wrote";
    size_t nonzero = 0;
    for (size_t i = b.length; i < b.buf.size(); ++i)
        nonzero += b.buf[i] != '\0';
    EXPECT_EQ(nonzero, 0u) << "bytes after the data are not zero";
}

void expect_empty(const Buffer& b) {
    EXPECT_EQ(b.length, 0u);
    EXPECT_TRUE(b.buf.empty());
}

// Blocks until fd has data to read; a child that never writes fails through the test timeout.
void wait_readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, -1) == -1 && errno == EINTR) {
    }
}

// Blocks until the child has ended, without collecting it.
void wait_ended(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    (void)sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
    sigset_t mask;
    sigemptyset(&mask);
    (void)pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipe_default() {
    struct sigaction sa {};
    (void)sigaction(SIGPIPE, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

// A fixture with a scratch directory for the streams that go to files.
class Communicate : public support::ProcessTest {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-comm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        support::ProcessTest::SetUp();
    }
    void TearDown() override {
        support::ProcessTest::TearDown();
        for (const char* name : {"/out", "/err"})
            (void)::unlink((dir + name).c_str());
        (void)::rmdir(dir.c_str());
    }
    std::string dir;
};

// ---- which streams are connected ----

struct StreamCase {
    const char* name;
    bool in, out, err;
    const char* msg; // given to communicate; may be null
    size_t msg_len;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

const StreamCase stream_cases[] = {
    {"None", false, false, false, nullptr, 0},
    {"InNullMessage", true, false, false, nullptr, 0},
    {"InMessage", true, false, false, "ab\0cd\n", 6},
    {"Out", false, true, false, nullptr, 0},
    {"Err", false, false, true, nullptr, 0},
    {"InOut", true, true, false, "ab\0cd\n", 6},
    {"OutErr", false, true, true, nullptr, 0},
    {"InOutErr", true, true, true, "ab\0cd\n", 6},
};

class StreamCombination : public Communicate, public ::testing::WithParamInterface<StreamCase> {};

// The child (probe split 7) reads its input to the end and writes "out:"+input and "err:"+input;
// streams that are not connected go to /dev/null (input) or to files, which show what the child
// received when the parent does not capture it.
TEST_P(StreamCombination, DeliversCapturesAndReleases) {
    const StreamCase& c = GetParam();
    const std::string out_path = dir + "/out";
    const std::string err_path = dir + "/err";
    Popen p({support::probe(), "split", "7"}, c.in ? input{PIPE} : input{"/dev/null"},
            c.out ? output{PIPE} : output{out_path}, c.err ? error{PIPE} : error{err_path});
    EXPECT_EQ(p.input() != nullptr, c.in);
    EXPECT_EQ(p.output() != nullptr, c.out);
    EXPECT_EQ(p.error() != nullptr, c.err);

    std::pair<Buffer, Buffer> res = p.communicate(c.msg, c.msg_len);

    const std::string received = c.msg ? std::string(c.msg, c.msg_len) : std::string();
    if (c.out)
        expect_capture(res.first, "out:" + received);
    else {
        expect_empty(res.first);
        EXPECT_EQ(read_file(out_path), "out:" + received);
    }
    if (c.err)
        expect_capture(res.second, "err:" + received);
    else {
        expect_empty(res.second);
        EXPECT_EQ(read_file(err_path), "err:" + received);
    }

    // The single-stream path releases the one handle it served; the threaded path only the input.
    const bool threaded = c.in + c.out + c.err >= 2;
    EXPECT_EQ(p.input(), nullptr);
    EXPECT_EQ(p.output() != nullptr, c.out && threaded);
    EXPECT_EQ(p.error() != nullptr, c.err && threaded);

    // The child was collected by communicate: its code is recorded, and nothing is left to wait.
    EXPECT_EQ(p.retcode(), 7);
    EXPECT_EQ(p.poll(), 7);
    EXPECT_EQ(p.wait(), 0);

    // A second exchange finds only what is left, at end of file, and returns at once.
    std::pair<Buffer, Buffer> again = p.communicate();
    EXPECT_EQ(again.first.length, 0u);
    EXPECT_EQ(again.second.length, 0u);
}

INSTANTIATE_TEST_SUITE_P(Communicate, StreamCombination, ::testing::ValuesIn(stream_cases),
                         [](const ::testing::TestParamInfo<StreamCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- growth of the capture ----

enum class Route { OutOnly, ErrOnly, Both };

struct GrowthCase {
    size_t length; // written by the child to each captured stream
    size_t size;   // buf.size() afterwards
    Route route;
};

void PrintTo(const GrowthCase& c, std::ostream* os) {
    *os << c.length << " bytes";
}

class CaptureGrowth : public Communicate, public ::testing::WithParamInterface<GrowthCase> {};

// probe spew N writes N bytes to each stream; the one not captured goes to /dev/null.
TEST_P(CaptureGrowth, FollowsTheGrowthSequence) {
    const GrowthCase& c = GetParam();
    const std::string n = std::to_string(c.length);
    std::pair<Buffer, Buffer> res;
    if (c.route == Route::OutOnly) {
        Popen p({support::probe(), "spew", n.c_str()}, output{PIPE}, error{"/dev/null"});
        res = p.communicate();
        EXPECT_EQ(p.retcode(), 0);
    } else if (c.route == Route::ErrOnly) {
        Popen p({support::probe(), "spew", n.c_str()}, output{"/dev/null"}, error{PIPE});
        res = p.communicate();
        EXPECT_EQ(p.retcode(), 0);
    } else {
        Popen p({support::probe(), "spew", n.c_str()}, output{PIPE}, error{PIPE});
        res = p.communicate();
        EXPECT_EQ(p.retcode(), 0);
    }
    if (c.route != Route::ErrOnly) {
        EXPECT_EQ(res.first.buf.size(), c.size);
        expect_capture(res.first, pattern(c.length, 'a'));
    } else {
        expect_empty(res.first);
    }
    if (c.route != Route::OutOnly) {
        EXPECT_EQ(res.second.buf.size(), c.size);
        expect_capture(res.second, pattern(c.length, 'A'));
    } else {
        expect_empty(res.second);
    }
}

std::vector<GrowthCase> growth_cases() {
    const std::pair<size_t, size_t> sizes[] = {
        {0, 8192},
        {6, 8192},
        {8191, 8192},
        {8192, 12288},
        {8193, 12288},
        {20000, 27648},
        {size_t{1} << 20, 1062882},
    };
    std::vector<GrowthCase> cases;
    for (const auto& s : sizes)
        for (Route r : {Route::OutOnly, Route::ErrOnly, Route::Both})
            cases.push_back({s.first, s.second, r});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Communicate, CaptureGrowth, ::testing::ValuesIn(growth_cases()),
                         [](const ::testing::TestParamInfo<GrowthCase>& param_info) {
                             const char* r = param_info.param.route == Route::OutOnly   ? "Out"
                                             : param_info.param.route == Route::ErrOnly ? "Err"
                                                                                        : "OutErr";
                             return r + std::to_string(param_info.param.length);
                         });

// ---- util::read_all on a pipe filled here ----

// The size buf ends with for `length` bytes: 8192 grown by half until it passes the data.
size_t grown_size(size_t length) {
    size_t size = 8192;
    while (size <= length)
        size = static_cast<size_t>(static_cast<double>(size) * 1.5);
    return size;
}

// A large input makes the exchange read the output straight into a result sized from the input;
// the result is the same whether the output is shorter, as long, just below or at that size, or
// far longer.
struct SizedCase {
    const char* name;
    size_t output; // bytes the child writes: a prefix of the input, then zeros
};

class OutputAgainstInput : public Communicate, public ::testing::WithParamInterface<SizedCase> {};

TEST_P(OutputAgainstInput, SameBytesAndSizeAsAnyCapture) {
    const size_t in_len = size_t{1} << 20;
    const size_t out_len = GetParam().output;
    const std::string data = pattern(in_len, 'a');
    std::string cmd;
    if (out_len <= in_len)
        cmd = "head -c " + std::to_string(out_len);
    else
        cmd = "cat; head -c " + std::to_string(out_len - in_len) + " /dev/zero";
    Popen p({"/bin/sh", "-c", cmd.c_str()}, input{PIPE}, output{PIPE});
    std::pair<Buffer, Buffer> res = p.communicate(data.data(), data.size());
    EXPECT_EQ(p.retcode(), 0);
    std::string want = data.substr(0, std::min(in_len, out_len));
    want.resize(out_len, '\0');
    ASSERT_EQ(res.first.length, out_len);
    EXPECT_TRUE(res.first.view() == want) << "the bytes differ";
    EXPECT_EQ(res.first.buf.size(), grown_size(out_len));
    EXPECT_TRUE(std::all_of(res.first.buf.begin() + static_cast<std::ptrdiff_t>(out_len),
                            res.first.buf.end(), [](char ch) { return ch == '\0'; }))
        << "bytes after the data are not zero";
}

const SizedCase sized_cases[] = {
    {"shorter", 100000},
    {"as_long", size_t{1} << 20},
    {"just_below_the_sized_result", 1062881},
    {"at_the_sized_result", 1062882},
    {"three_times_longer", size_t{3} << 20},
};

INSTANTIATE_TEST_SUITE_P(Communicate, OutputAgainstInput, ::testing::ValuesIn(sized_cases),
                         [](const ::testing::TestParamInfo<SizedCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

class ReadAll : public support::ProcessTest {};

TEST_F(ReadAll, GrowsByHalfUntilEndOfFile) {
    const std::pair<size_t, size_t> cases[] = {{0, 8192},     {100, 8192},    {8191, 8192},
                                               {8192, 12288}, {12288, 18432}, {20000, 27648},
                                               {60000, 62208}};
    for (const auto& c : cases) {
        const size_t len = c.first;
        SCOPED_TRACE(len);
        std::pair<int, int> fds = util::pipe_cloexec();
        const std::string data = pattern(len, 'a');
        ASSERT_EQ(util::write_n(fds.second, data.data(), data.size()), static_cast<int>(len));
        (void)::close(fds.second);
        std::vector<char> buf(8192);
        int n = util::read_all(fds.first, buf);
        (void)::close(fds.first);
        ASSERT_EQ(n, static_cast<int>(len));
        EXPECT_EQ(buf.size(), c.second);
        EXPECT_EQ(std::string(buf.data(), len), data);
        EXPECT_EQ(std::count(buf.begin() + static_cast<long>(len), buf.end(), '\0'),
                  static_cast<long>(buf.size() - len));
    }
}

// A filled first read followed by a failing one (an empty non-blocking pipe whose writer is
// still open) keeps what was read; a failing first read is -1.
TEST_F(ReadAll, FailureAfterDataKeepsTheData) {
    std::pair<int, int> fds = util::pipe_cloexec();
    ASSERT_EQ(fcntl(fds.first, F_SETFL, O_NONBLOCK), 0);
    std::vector<char> buf(8192);
    EXPECT_EQ(util::read_all(fds.first, buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    const std::string data = pattern(8192, 'a');
    ASSERT_EQ(util::write_n(fds.second, data.data(), data.size()), 8192);
    EXPECT_EQ(util::read_all(fds.first, buf), 8192);
    EXPECT_EQ(buf.size(), 12288u);
    EXPECT_EQ(std::string(buf.data(), 8192), data);
    (void)::close(fds.first);
    (void)::close(fds.second);
}

// ---- large data ----

TEST_F(Communicate, SixteenMebibytesThroughEcho) {
    const std::string data = pattern(size_t{16} << 20, 'a');
    Popen p({support::probe(), "echo"}, input{PIPE}, output{PIPE});
    std::pair<Buffer, Buffer> res = p.communicate(data.data(), data.size());
    expect_capture(res.first, data);
    expect_empty(res.second);
    EXPECT_EQ(p.retcode(), 0);
}

class LargeBoth : public Communicate, public ::testing::WithParamInterface<bool> {};

// Several MiB on both streams come back whole and in order, with or without an input pipe.
TEST_P(LargeBoth, BothStreamsWhole) {
    const size_t n = (size_t{5} << 20) + 12345;
    const std::string count = std::to_string(n);
    std::pair<Buffer, Buffer> res;
    if (GetParam()) {
        Popen p({support::probe(), "spew", count.c_str()}, input{PIPE}, output{PIPE}, error{PIPE});
        res = p.communicate("ignored", 7);
        EXPECT_EQ(p.retcode(), 0);
    } else {
        Popen p({support::probe(), "spew", count.c_str()}, output{PIPE}, error{PIPE});
        res = p.communicate();
        EXPECT_EQ(p.retcode(), 0);
    }
    expect_capture(res.first, pattern(n, 'a'));
    expect_capture(res.second, pattern(n, 'A'));
}

INSTANTIATE_TEST_SUITE_P(Communicate, LargeBoth, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return std::string(param_info.param ? "WithInput" : "WithoutInput");
                         });

// error{STDOUT} after an output pipe: both streams land in the output capture, in the order the
// child wrote them (64 KiB blocks, standard output first).
TEST_F(Communicate, ErrorFollowingOutputLandsInOutputCapture) {
    const size_t n = 200000;
    std::string expected;
    for (size_t done = 0; done < n; done += 65536) {
        size_t len = std::min<size_t>(65536, n - done);
        expected += pattern(done + len, 'a').substr(done);
        expected += pattern(done + len, 'A').substr(done);
    }
    for (bool with_input : {false, true}) {
        SCOPED_TRACE(with_input ? "with input" : "without input");
        std::pair<Buffer, Buffer> res;
        if (with_input) {
            Popen p({support::probe(), "spew", "200000"}, input{PIPE}, output{PIPE}, error{STDOUT});
            EXPECT_EQ(p.error(), nullptr);
            res = p.communicate();
        } else {
            Popen p({support::probe(), "spew", "200000"}, output{PIPE}, error{STDOUT});
            EXPECT_EQ(p.error(), nullptr);
            res = p.communicate();
        }
        expect_capture(res.first, expected);
        expect_empty(res.second);
    }
}

// ---- a child that stops reading its input ----

struct EarlyStopCase {
    const char* name;
    std::vector<std::string> argv; // "PROBE" stands for the probe
    size_t msg_len;
    bool out, err;
    bool ended_first; // the child has ended before anything is written
    int buffer;       // bufsize option
    bool use_send;    // the bytes go through send, then communicate with nothing more
    const char* expected_out;
};

void PrintTo(const EarlyStopCase& c, std::ostream* os) {
    *os << c.name;
}

const EarlyStopCase early_stop_cases[] = {
    {"HeadOfTenMiB", {"head", "-c", "1"}, size_t{10} << 20, true, false, false, 0, false, "a"},
    {"ExitFedTenMiB", {"PROBE", "exit", "0"}, size_t{10} << 20, false, false, false, 0, false, ""},
    {"ExitFedThreaded", {"PROBE", "exit", "0"}, size_t{10} << 20, true, true, false, 0, false, ""},
    {"EndedBeforeWrite", {"PROBE", "exit", "0"}, 1, false, false, true, 0, false, ""},
    {"EndedBeforeBufferedWrite", {"PROBE", "exit", "0"}, 100, false, false, true, 4096, false, ""},
    {"EndedBeforeThreadedWrite", {"PROBE", "exit", "0"}, 1, true, true, true, 0, false, ""},
    {"EndedBeforeSend", {"PROBE", "exit", "0"}, 1000, false, false, true, 0, true, ""},
    {"EndedBeforeBufferedSend", {"PROBE", "exit", "0"}, 100, true, false, true, 4096, true, ""},
};

class EarlyStop : public Communicate, public ::testing::WithParamInterface<EarlyStopCase> {};

// No death, no exception, and the caller's signal state is as it was: default disposition,
// SIGPIPE not blocked, none pending.
TEST_P(EarlyStop, NoBrokenPipeReachesTheCaller) {
    const EarlyStopCase& c = GetParam();
    ASSERT_TRUE(sigpipe_default());
    ASSERT_FALSE(sigpipe_blocked());
    ASSERT_FALSE(sigpipe_pending());

    std::vector<std::string> argv = c.argv;
    for (std::string& a : argv)
        if (a == "PROBE")
            a = support::probe();
    const std::string data = pattern(c.msg_len, 'a');
    Popen p(argv, input{PIPE}, c.out ? output{PIPE} : output{"/dev/null"},
            c.err ? error{PIPE} : error{"/dev/null"}, bufsize{c.buffer});
    if (c.ended_first)
        wait_ended(p.pid());
    std::pair<Buffer, Buffer> res;
    EXPECT_NO_THROW({
        if (c.use_send) {
            (void)p.send(data.data(), data.size());
            res = p.communicate();
        } else {
            res = p.communicate(data.data(), data.size());
        }
    });
    EXPECT_EQ(p.retcode(), 0);
    EXPECT_EQ(p.input(), nullptr);
    if (c.out) {
        EXPECT_EQ(support::text(res.first), c.expected_out);
    }

    EXPECT_TRUE(sigpipe_default());
    EXPECT_FALSE(sigpipe_blocked());
    EXPECT_FALSE(sigpipe_pending());
}

INSTANTIATE_TEST_SUITE_P(Communicate, EarlyStop, ::testing::ValuesIn(early_stop_cases),
                         [](const ::testing::TestParamInfo<EarlyStopCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A broken-pipe signal that was already pending before the exchange is the caller's: it stays.
TEST_F(Communicate, ForeignPendingSigpipeStays) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &old), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    {
        Popen p({support::probe(), "exit", "0"}, input{PIPE});
        wait_ended(p.pid());
        EXPECT_NO_THROW(p.communicate("x", 1));
    }
    EXPECT_TRUE(sigpipe_pending());
    EXPECT_TRUE(sigpipe_blocked());
    const timespec zero = {0, 0};
    EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &zero), SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

// ---- a write interrupted by signals ----

void on_usr1(int) {}

struct InterruptCase {
    const char* name;
    bool threaded; // the count comes back through an output pipe, else through a file
    int buffer;    // bufsize option
    bool by_send;  // the big write goes through send, then communicate with nothing more
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedWrite : public Communicate, public ::testing::WithParamInterface<InterruptCase> {};

// The child starts reading only after a pause, so the write blocks on a full pipe while a
// handler without SA_RESTART keeps interrupting it; the exchange goes on with the rest.
TEST_P(InterruptedWrite, Continues) {
    const InterruptCase& c = GetParam();
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    const std::string data = pattern(size_t{4} << 20, 'a');
    const std::string script = std::string("sleep 0.2; exec ") + support::probe() + " count";
    const std::string out_path = dir + "/out";
    Popen p({"/bin/sh", "-c", script.c_str()}, input{PIPE},
            c.threaded ? output{PIPE} : output{out_path}, bufsize{c.buffer});
    std::atomic<bool> done{false};
    const pthread_t writer = pthread_self();
    std::thread interrupter([&done, writer] {
        while (!done.load()) {
            (void)pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::pair<Buffer, Buffer> res;
    // A few bytes first, so that a buffered handle holds some when the big write starts.
    EXPECT_EQ(p.send("abc", 3), 3);
    if (c.by_send) {
        EXPECT_EQ(p.send(data.data(), data.size()), static_cast<int>(data.size()));
        EXPECT_NO_THROW(res = p.communicate());
    } else {
        EXPECT_NO_THROW(res = p.communicate(data.data(), data.size()));
    }
    done = true;
    interrupter.join();
    ASSERT_EQ(sigaction(SIGUSR1, &old, nullptr), 0);
    const std::string expected = std::to_string(data.size() + 3) + "\n";
    EXPECT_EQ(c.threaded ? support::text(res.first) : read_file(out_path), expected);
    EXPECT_EQ(p.retcode(), 0);
}

const InterruptCase interrupt_cases[] = {
    {"Unbuffered", false, 0, false},        {"Buffered", false, 4096, false},
    {"UnbufferedThreaded", true, 0, false}, {"BufferedThreaded", true, 4096, false},
    {"UnbufferedSend", false, 0, true},     {"BufferedSend", false, 4096, true},
};

INSTANTIATE_TEST_SUITE_P(Communicate, InterruptedWrite, ::testing::ValuesIn(interrupt_cases),
                         [](const ::testing::TestParamInfo<InterruptCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- a child that dies during the exchange ----

struct KilledCase {
    const char* name;
    bool in, err;
};

void PrintTo(const KilledCase& c, std::ostream* os) {
    *os << c.name;
}

const KilledCase killed_cases[] = {
    {"Out", false, false},
    {"OutErr", false, true},
    {"InOutErr", true, true},
};

class KilledMidExchange : public Communicate, public ::testing::WithParamInterface<KilledCase> {};

// The child writes "partial" (and "E"), then sleeps; it is killed while the exchange waits for
// more. What was written comes back, and the signal is the return code.
TEST_P(KilledMidExchange, ReturnsWhatWasThereAndTheSignal) {
    const KilledCase& c = GetParam();
    Popen p({support::probe(), "stall"}, c.in ? input{PIPE} : input{"/dev/null"}, output{PIPE},
            c.err ? error{PIPE} : error{"/dev/null"});
    wait_readable(fileno(p.output()));
    const pid_t pid = p.pid();
    // The child cannot be collected before it dies, so its pid is still its own here.
    std::thread killer([pid] { (void)::kill(pid, SIGKILL); });
    std::pair<Buffer, Buffer> res = p.communicate("in", 2);
    killer.join();
    EXPECT_EQ(support::text(res.first), "partial");
    if (c.err) {
        EXPECT_EQ(support::text(res.second), "E");
    }
    EXPECT_EQ(p.retcode(), SIGKILL);
    EXPECT_EQ(p.poll(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Communicate, KilledMidExchange, ::testing::ValuesIn(killed_cases),
                         [](const ::testing::TestParamInfo<KilledCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(Communicate, KilledBeforeExchange) {
    Popen p({support::probe(), "sleep", "60000"}, output{PIPE}, error{PIPE});
    p.kill(SIGTERM);
    std::pair<Buffer, Buffer> res = p.communicate();
    EXPECT_EQ(res.first.length, 0u);
    EXPECT_EQ(res.second.length, 0u);
    EXPECT_EQ(p.retcode(), SIGTERM);
}

// ---- deferred handles, send, buffering ----

TEST_F(Communicate, NeverStartedDeferredHandleRefuses) {
    Popen p({support::probe(), "echo"}, input{PIPE}, output{PIPE}, defer_spawn{true});
    EXPECT_THROW(p.communicate("x", 1), std::logic_error);
    EXPECT_THROW(p.communicate(), std::logic_error);
    p.start_process();
    std::pair<Buffer, Buffer> res = p.communicate("x", 1);
    EXPECT_EQ(support::text(res.first), "x");
}

class SendThenCommunicate : public Communicate, public ::testing::WithParamInterface<int> {};

TEST_P(SendThenCommunicate, EverythingArrivesInOrder) {
    Popen p({support::probe(), "echo"}, input{PIPE}, output{PIPE}, bufsize{GetParam()});
    EXPECT_EQ(p.send("abc", 3), 3);
    EXPECT_EQ(p.send(std::vector<char>{'d', 'e'}), 2);
    std::pair<Buffer, Buffer> res = p.communicate("fgh", 3);
    EXPECT_EQ(support::text(res.first), "abcdefgh");
    EXPECT_EQ(p.send("x", 1), -1) << "the input is closed after communicate";
}

INSTANTIATE_TEST_SUITE_P(Communicate, SendThenCommunicate, ::testing::Values(0, 4096));

// A count above INT_MAX comes back whole. The message is a mapping of zero pages that is never
// written, so it takes no memory; the child counts what arrives.
TEST_F(Communicate, SendOverTwoGibibytesReturnsTheWholeCount) {
    const size_t length = (size_t{2} << 30) + 7;
    void* region =
        ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED) << std::strerror(errno);
    Popen p({support::probe(), "count"}, input{PIPE}, output{PIPE});
    auto sent = p.send(static_cast<const char*>(region), length);
    std::pair<Buffer, Buffer> res = p.communicate();
    (void)::munmap(region, length);
    EXPECT_EQ(static_cast<long long>(sent), static_cast<long long>(length));
    EXPECT_EQ(support::text(res.first), std::to_string(length) + "\n");
    EXPECT_EQ(p.retcode(), 0);
}

TEST_F(Communicate, SendWithoutInputIsRefused) {
    Popen p({support::probe(), "exit", "0"});
    EXPECT_EQ(p.send("x", 1), -1);
    p.wait();
}

// A fully buffered input delivers everything, also a message smaller than the buffer that is
// still in stdio when the input is closed, on both paths.
TEST_F(Communicate, BufferedInputDeliversEverything) {
    for (size_t len : {size_t{100}, (size_t{1} << 20) + 1}) {
        SCOPED_TRACE(len);
        const std::string data = pattern(len, 'a');
        {
            Popen p({support::probe(), "count"}, input{PIPE}, output{PIPE}, bufsize{4096});
            std::pair<Buffer, Buffer> res = p.communicate(data.data(), data.size());
            EXPECT_EQ(support::text(res.first), std::to_string(len) + "\n");
        }
        {
            const std::string out_path = dir + "/out";
            (void)::unlink(out_path.c_str());
            Popen p({support::probe(), "count"}, input{PIPE}, output{out_path}, bufsize{4096});
            std::pair<Buffer, Buffer> res = p.communicate(data.data(), data.size());
            EXPECT_EQ(read_file(out_path), std::to_string(len) + "\n");
        }
    }
}

// ---- the input that stdio holds, an interrupted exchange, destruction ----

// Stops the child and waits until it is stopped: it reads nothing more until SIGCONT.
void stop_child(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
}

// Where two byte strings first differ, for the failure message.
std::string first_difference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    char text[96];
    (void)std::snprintf(text, sizeof text, "at byte %zu of %zu (got %zu): %02x for %02x", i,
                        want.size(), got.size(),
                        i < got.size() ? static_cast<unsigned char>(got[i]) : 0u,
                        i < want.size() ? static_cast<unsigned char>(want[i]) : 0u);
    return text;
}

struct MoveCase {
    const char* name;
    bool vector; // the handle moves as a vector reallocates; otherwise it is moved from the heap
};

void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.name;
}

class MovedExchange : public Communicate, public ::testing::WithParamInterface<MoveCase> {};

// A deadline interrupts the exchange with fewer input bytes unwritten than a short string keeps
// inside itself; the handle then moves and its old memory goes. The rest of the input is still
// written byte-exact.
TEST_P(MovedExchange, WritesTheRestOfTheInputByteExact) {
    std::vector<Popen> handles;
    handles.reserve(1);
    handles.push_back(Popen({support::probe(), "echo"}, input{PIPE}, output{PIPE}));
    const pid_t pid = handles[0].pid();
    stop_child(pid);
    const int in_fd = fileno(handles[0].input());
    (void)::fcntl(in_fd, F_SETPIPE_SZ, 4096);
    const int room = ::fcntl(in_fd, F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    const std::string data = pattern(static_cast<size_t>(room) + 10, '0');
    std::optional<TimeoutExpired> e =
        support::timeout_of([&] { (void)handles[0].communicate(data.data(), data.size(), 100ms); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->output(), "");

    std::unique_ptr<Popen> moved;
    Popen* p;
    if (GetParam().vector) {
        handles.push_back(Popen({support::probe(), "exit", "0"})); // moves handles[0]
        p = &handles[0];
    } else {
        moved = std::make_unique<Popen>(std::move(handles[0]));
        std::vector<Popen>().swap(handles);
        p = moved.get();
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    std::pair<Buffer, Buffer> res = p->communicate();
    const std::string got = res.first.str();
    EXPECT_TRUE(got == data) << "the input arrived changed " << first_difference(got, data);
    EXPECT_EQ(p->retcode(), 0);
    if (GetParam().vector) {
        EXPECT_EQ(handles[1].wait(), 0);
    }
}

const MoveCase move_cases[] = {{"MovedHandle", false}, {"VectorReallocation", true}};

INSTANTIATE_TEST_SUITE_P(Communicate, MovedExchange, ::testing::ValuesIn(move_cases),
                         support::case_name<MoveCase>);

// Shrinks the pipe behind an input handle to one page and fills it through the descriptor, so
// that the next write blocks (or fails with EAGAIN); returns the bytes written, pattern from
// `base`. The descriptor's flags are left as they were.
std::string fill_input_pipe(FILE* in, char base) {
    const int fd = fileno(in);
    (void)::fcntl(fd, F_SETPIPE_SZ, 4096);
    const int room = ::fcntl(fd, F_GETPIPE_SZ);
    const std::string data = pattern(room > 0 ? static_cast<size_t>(room) : 65536, base);
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t done = 0;
    for (;;) {
        ssize_t n = ::write(fd, data.data() + done % data.size(), data.size() - done % data.size());
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    (void)::fcntl(fd, F_SETFL, flags);
    std::string written;
    while (written.size() < done)
        written += data.substr(0, std::min(data.size(), done - written.size()));
    return written;
}

// Set before the timer starts: the stopped child that the tenth tick lets go on.
volatile sig_atomic_t alarm_ticks = 0;
volatile sig_atomic_t child_to_continue = 0;

void on_alarm(int) {
    alarm_ticks = alarm_ticks + 1;
    if (alarm_ticks == 10)
        (void)::kill(static_cast<pid_t>(child_to_continue), SIGCONT);
}

// While it lives, SIGALRM has a handler without SA_RESTART and arrives every 20 ms, so that a
// write blocked on a full pipe fails with EINTR; the tenth lets the stopped child go on. The
// caller's handler and timer come back at the end, no tick left pending.
class AlarmTicks {
public:
    explicit AlarmTicks(pid_t child) {
        alarm_ticks = 0;
        child_to_continue = child;
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        (void)sigaction(SIGALRM, &sa, &old_action);
        itimerval every{{0, 20000}, {0, 20000}};
        (void)setitimer(ITIMER_REAL, &every, &old_timer);
    }
    AlarmTicks(const AlarmTicks&) = delete;
    AlarmTicks& operator=(const AlarmTicks&) = delete;
    ~AlarmTicks() {
        itimerval off{};
        (void)setitimer(ITIMER_REAL, &off, nullptr);
        sigset_t alarm_set, old_mask;
        sigemptyset(&alarm_set);
        sigaddset(&alarm_set, SIGALRM);
        (void)pthread_sigmask(SIG_BLOCK, &alarm_set, &old_mask);
        const timespec zero = {0, 0};
        while (sigtimedwait(&alarm_set, nullptr, &zero) == SIGALRM) {
        }
        (void)sigaction(SIGALRM, &old_action, nullptr);
        (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        (void)setitimer(ITIMER_REAL, &old_timer, nullptr);
    }
    int ticks() const { return alarm_ticks; }

private:
    struct sigaction old_action {};
    itimerval old_timer{};
};

enum class Flush { Exchange, Send, Close };

struct FlushCase {
    const char* name;
    Flush by;
};

void PrintTo(const FlushCase& c, std::ostream* os) {
    *os << c.name;
}

class BufferedUnderSignals : public Communicate, public ::testing::WithParamInterface<FlushCase> {};

// The bytes stdio holds for the input meet a full pipe while a signal without SA_RESTART keeps
// interrupting the write: they still arrive, in order, whether the exchange, send or the closing
// of the input is what sends them.
TEST_P(BufferedUnderSignals, KeepsTheBytesStdioHeld) {
    const FlushCase& c = GetParam();
    const std::string out_path = dir + "/out";
    const bool to_file = c.by == Flush::Close; // one stream: the input is closed, not exchanged
    Popen p({support::probe(), "echo"}, input{PIPE}, to_file ? output{out_path} : output{PIPE},
            bufsize{4096});
    stop_child(p.pid());
    std::string expected = fill_input_pipe(p.input(), 'a');
    ASSERT_EQ(std::fputs("tail", p.input()), 1);
    expected += "tail";
    ASSERT_EQ(__fpending(p.input()), 4u);
    std::pair<Buffer, Buffer> res;
    {
        AlarmTicks ticks(p.pid());
        if (c.by == Flush::Send) {
            EXPECT_EQ(p.send("more", 4), 4);
            expected += "more";
        }
        res = p.communicate();
        EXPECT_GE(ticks.ticks(), 10);
    }
    const std::string got = to_file ? read_file(out_path) : res.first.str();
    EXPECT_TRUE(got == expected) << "the input arrived changed " << first_difference(got, expected);
    EXPECT_EQ(p.retcode(), 0);
}

const FlushCase flush_cases[] = {
    {"ByTheExchange", Flush::Exchange},
    {"BySend", Flush::Send},
    {"ByClosingTheInput", Flush::Close},
};

INSTANTIATE_TEST_SUITE_P(Communicate, BufferedUnderSignals, ::testing::ValuesIn(flush_cases),
                         support::case_name<FlushCase>);

class BufferSize : public Communicate, public ::testing::WithParamInterface<int> {};

// bufsize{n} gives each handle n bytes: the input holds n - 1 bytes without writing any, and one
// byte read from the output reads n bytes ahead.
TEST_P(BufferSize, IsTheGivenSize) {
    const int n = GetParam();
    const size_t size = static_cast<size_t>(n);
    {
        Popen p({support::probe(), "count"}, input{PIPE}, output{PIPE}, bufsize{n});
        const std::string data = pattern(size - 1, 'a');
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), p.input()), data.size());
        EXPECT_EQ(__fpending(p.input()), size - 1) << "the input's buffer is not " << n << " bytes";
        std::pair<Buffer, Buffer> res = p.communicate();
        EXPECT_EQ(res.first.str(), std::to_string(size - 1) + "\n");
    }
    {
        const size_t total = 40000; // the child writes it all to the pipe and ends
        Popen p({support::probe(), "spew", std::to_string(total).c_str()}, output{PIPE},
                error{"/dev/null"}, bufsize{n});
        wait_ended(p.pid());
        EXPECT_EQ(std::fgetc(p.output()), 'a');
        std::pair<Buffer, Buffer> res = p.communicate();
        EXPECT_EQ(res.first.length, total - size) << "the output's buffer is not " << n << " bytes";
        EXPECT_TRUE(res.first.view() == pattern(total, 'a').substr(size));
    }
}

INSTANTIATE_TEST_SUITE_P(Communicate, BufferSize, ::testing::Values(2, 12345, 32768));

// A negative size is refused before anything is started.
TEST_F(Communicate, NegativeBufferSizeIsRefused) {
    try {
        Popen p({support::probe(), "exit", "0"}, input{PIPE}, output{PIPE}, bufsize{-1});
        ADD_FAILURE() << "bufsize{-1} was taken";
        (void)p.wait();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "corvane: bufsize: a size is not negative");
    }
}

// The size of this process's address space.
size_t address_space() {
    const std::string statm = read_file("/proc/self/statm");
    return static_cast<size_t>(std::strtoull(statm.c_str(), nullptr, 10)) *
           static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A communicate that fails as it starts (no memory for a copy of what stdio holds) leaves no
// exchange behind: the next one starts afresh, without the failed call's input. Run in a copy
// of the test process, whose address space is limited.
TEST_F(Communicate, FailedStartLeavesNoExchange) {
#if defined(CORVANE_ASAN) || defined(CORVANE_TSAN)
    GTEST_SKIP() << "the sanitizer's own mappings defeat a limit on the address space";
#endif
    const std::string fault = support::with_closed({}, [](std::ostringstream& note) {
        const size_t held = size_t{32} << 20;
        Popen p({support::probe(), "count"}, input{PIPE}, output{PIPE},
                bufsize{static_cast<int>(held) + 1});
        {
            const std::string data(held, 'a');
            if (std::fwrite(data.data(), 1, data.size(), p.input()) != data.size())
                note << "fwrite failed; ";
        }
        rlimit old{};
        (void)::getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        tight.rlim_cur = address_space() + (size_t{8} << 20); // less than a copy of held
        std::string first = "first";
        bool refused = false;
        (void)::setrlimit(RLIMIT_AS, &tight);
        try {
            (void)p.communicate(first.data(), first.size());
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        (void)::setrlimit(RLIMIT_AS, &old);
        if (!refused)
            note << "the exchange started without memory; ";
        first.assign(5, 'X'); // the failed call's bytes are the caller's again
        std::pair<Buffer, Buffer> res = p.communicate();
        if (support::text(res.first) != std::to_string(held) + "\n")
            note << "the child read " << support::text(res.first);
    });
    EXPECT_EQ(fault, "");
}

class LargeBufferedInput : public Communicate, public ::testing::WithParamInterface<bool> {};

// Half a mebibyte held by stdio goes through the exchange as the child echoes it: writing it
// before the output is read would block both sides for good.
TEST_P(LargeBufferedInput, GoesThroughTheExchange) {
    const bool limited = GetParam();
    const std::string data = pattern(size_t{512} << 10, 'a');
    Popen p({support::probe(), "echo"}, input{PIPE}, output{PIPE}, bufsize{1 << 20});
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), p.input()), data.size());
    ASSERT_EQ(__fpending(p.input()), data.size());
    std::pair<Buffer, Buffer> res = limited ? p.communicate(nullptr, 0, 10min) : p.communicate();
    const std::string got = res.first.str();
    EXPECT_TRUE(got == data) << "the input arrived changed " << first_difference(got, data);
    EXPECT_EQ(p.retcode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Communicate, LargeBufferedInput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return std::string(param_info.param ? "WithLimit" : "WithoutLimit");
                         });

class Destruction : public Communicate {};

// A byte left in the input's buffer, a full pipe and a child that never reads: the destructor
// returns at once, leaving the child running.
TEST_F(Destruction, NeverWaitsForAChildThatDoesNotRead) {
    pid_t pid;
    {
        Popen p({support::probe(), "sleep", "600000"}, input{PIPE}, bufsize{4096});
        pid = p.pid();
        (void)fill_input_pipe(p.input(), 'a');
        ASSERT_EQ(std::fputc('x', p.input()), 'x');
        ASSERT_EQ(__fpending(p.input()), 1u);
    }
    EXPECT_TRUE(support::still_running(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(support::reap(pid), "signal 9");
}

// Where the pipe has room, what stdio held still reaches the child when the handle goes.
TEST_F(Destruction, SendsWhatThePipeTakes) {
    const std::string out_path = dir + "/out";
    pid_t pid;
    {
        Popen p({support::probe(), "count"}, input{PIPE}, output{out_path}, bufsize{4096});
        pid = p.pid();
        ASSERT_EQ(std::fputs("abc", p.input()), 1);
    }
    EXPECT_EQ(support::reap(pid), "exit 0");
    EXPECT_EQ(read_file(out_path), "3\n");
}

} // namespace
