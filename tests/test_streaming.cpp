// Live output: stream() hands each chunk to a sink as it arrives and writes the input meanwhile;
// lines() turns chunks into lines; a sink that throws, a deadline, a sink slower than its child.
#include "waiting.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using support::probe;
using support::timeout_of;

// Everything one stream handed to its sink: the bytes, the chunk count, and how it ended.
struct Received {
    std::string data;
    size_t chunks = 0;
    size_t ends = 0;           // empty views
    bool after_end = false;    // a chunk came after an empty view
    bool other_thread = false; // a call came from a thread other than the caller's
    // Taken when the object is built, so a Received must be built on the thread that will call
    // stream().
    std::thread::id caller = std::this_thread::get_id();

    // The returned sink holds a pointer to this object, so the Received must outlive the sink and
    // stay where it is while the sink is in use.
    Sink sink() {
        return [this](std::string_view chunk) {
            if (std::this_thread::get_id() != caller)
                other_thread = true;
            // The end mark returns before the counters below, so chunks counts data only. A second
            // empty view shows up as ends == 2, not as after_end.
            if (chunk.empty()) {
                ++ends;
                return;
            }
            if (ends != 0)
                after_end = true;
            ++chunks;
            data.append(chunk.data(), chunk.size());
        };
    }
};

// A count of 0 means the end was never reported, 2 that it was reported twice. Both are failures.
void expect_ended_once(const Received& r, const char* stream) {
    EXPECT_EQ(r.ends, 1u) << stream << ": one empty view marks the end";
    EXPECT_FALSE(r.after_end) << stream << ": a chunk after the end";
    EXPECT_FALSE(r.other_thread) << stream << ": the sink ran on another thread";
}

class Stream : public support::ProcessTest {};

TEST_F(Stream, DeliversEveryChunkInOrderOnBothStreams) {
    // 4 MiB, or 4194304 bytes, on each stream: too much to sit in a pipe, so the child can finish
    // only if both are drained while it runs.
    const size_t n = size_t{4} << 20;
    Popen p({probe(), "spew", std::to_string(n).c_str()}, output{PIPE}, error{PIPE});
    Received out;
    Received err;
    EXPECT_EQ(p.stream(out.sink(), err.sink()), 0);
    EXPECT_EQ(out.data.size(), n);
    EXPECT_EQ(err.data.size(), n);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the strings themselves on a
    // failure.
    EXPECT_TRUE(out.data == support::spew_pattern(n, 'a')) << "output lost or reordered";
    EXPECT_TRUE(err.data == support::spew_pattern(n, 'A')) << "error lost or reordered";
    EXPECT_GT(out.chunks, 1u) << "handed over at the end instead of as it arrived";
    EXPECT_GT(err.chunks, 1u) << "handed over at the end instead of as it arrived";
    expect_ended_once(out, "output");
    expect_ended_once(err, "error");
    EXPECT_EQ(p.pidfd(), -1); // collected
}

struct InputCase {
    const char* name;
    std::vector<std::string> args; // after the probe's path
    // What the child puts before its copy of the input on standard output; empty when the copy is
    // exact. err_prefix does the same for standard error.
    const char* out_prefix;
    const char* err_prefix;
    int code;
};

// GoogleTest finds this overload through the argument's namespace and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

const InputCase input_cases[] = {
    {"ReadWholeThenAnswered", {"split", "7"}, "out:", "err:", 7},
    {"EchoedWhileWritten", {"relay", "0"}, "", "", 0},
};

class StreamInput : public support::ProcessTest, public ::testing::WithParamInterface<InputCase> {};

// Input of several pipes' worth, while both streams are read.
TEST_P(StreamInput, IsWrittenWhileOutputIsRead) {
    const InputCase& c = GetParam();
    std::vector<std::string> args{probe()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Popen p(args, input{PIPE}, output{PIPE}, error{PIPE});
    // 1 MiB. If all input were written before any output was read, a child that echoes as it reads
    // would block on its full output pipe, stop reading, and both sides would wait for ever.
    const std::string data = support::numbered_bytes(size_t{1} << 20);
    Received out;
    Received err;
    EXPECT_EQ(p.stream(out.sink(), err.sink(), data), c.code);
    // With the "out:" prefix, the first case expects 4 + 1048576 = 1048580 bytes here.
    EXPECT_TRUE(out.data == c.out_prefix + data) << "output of " << out.data.size() << " bytes";
    EXPECT_TRUE(err.data == c.err_prefix + data) << "error of " << err.data.size() << " bytes";
    expect_ended_once(out, "output");
    expect_ended_once(err, "error");
}

INSTANTIATE_TEST_SUITE_P(Streaming, StreamInput, ::testing::ValuesIn(input_cases),
                         support::case_name<InputCase>);

// A null sink drops its stream; the default error sink is one.
TEST_F(Stream, NullSinkDropsItsStream) {
    for (bool keep_output : {true, false}) {
        SCOPED_TRACE(keep_output ? "output kept" : "error kept");
        Popen p({probe(), "spew", "100000"}, output{PIPE}, error{PIPE});
        Received kept;
        // Starts at a value that the check for 0 below rejects.
        int code = -1;
        try {
            code = keep_output ? p.stream(kept.sink()) : p.stream(Sink(), kept.sink());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "stream threw: " << e.what();
            // The child may still be running after a throw. Killing and then collecting it lets
            // the second pass start with no child left over.
            p.kill(SIGKILL);
            (void)p.wait();
            continue;
        }
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(kept.data == support::spew_pattern(100000, keep_output ? 'a' : 'A'));
        expect_ended_once(kept, "the kept stream");
    }
}

struct ThrowCase {
    const char* name;
    bool from_output; // otherwise the error sink throws
};

void PrintTo(const ThrowCase& c, std::ostream* os) {
    *os << c.name;
}

class ThrowingSink : public support::ProcessTest,
                     public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingSink, PassesOnAndLeavesChildRunning) {
    const ThrowCase& c = GetParam();
    Popen p({probe(), "stall"}, input{PIPE}, output{PIPE}, error{PIPE});
    // Throws at the first real data and lets the end mark through. The message carries the chunk,
    // so the test can tell which stream's bytes reached the sink.
    Sink thrower = [](std::string_view chunk) {
        if (!chunk.empty())
            throw std::runtime_error("sink refused " + std::string(chunk));
    };
    Received other;
    try {
        (void)(c.from_output ? p.stream(thrower, other.sink(), "some input")
                             : p.stream(other.sink(), thrower, "some input"));
        // Reached only when stream() returns normally; without it, a swallowed exception would go
        // unnoticed here.
        ADD_FAILURE() << "the sink's exception did not pass";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.from_output ? "sink refused partial" : "sink refused E");
    }
    EXPECT_TRUE(support::still_running(p.pid()));
    // An empty result means the child has not ended, so the handle still works after the exception
    // and the child is still the caller's to end and collect.
    EXPECT_FALSE(p.try_wait().has_value());
    p.kill(SIGKILL);
    // Death by a signal is returned as the plain signal number, 9 for SIGKILL.
    EXPECT_EQ(p.wait(), SIGKILL);
} // the fixture checks that no descriptor was left open

INSTANTIATE_TEST_SUITE_P(Streaming, ThrowingSink,
                         ::testing::Values(ThrowCase{"OutputSink", true},
                                           ThrowCase{"ErrorSink", false}),
                         support::case_name<ThrowCase>);

TEST_F(Stream, ThrowsTimeoutExpiredAndLeavesChildRunning) {
    Popen p({probe(), "stall"}, output{PIPE}, error{PIPE});
    // Since "E" is written first, readable output means that both pieces are in their pipes. The
    // 200 ms below then cannot run out merely because the child was slow to start.
    support::wait_readable(fileno(p.output())); // "E", then "partial", are written
    Received out;
    Received err;
    std::optional<TimeoutExpired> e =
        timeout_of([&] { (void)p.stream(out.sink(), err.sink(), {}, 200ms); });
    // Must stop the test here, because the lines below dereference the optional.
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()),
              "Command '" + std::string(probe()) + " stall' timed out after 0.2 seconds");
    EXPECT_EQ(e->timeout(), 200ms);
    // Data that came before the deadline has already reached the sinks and is not lost with the
    // exception.
    EXPECT_EQ(out.data, "partial");
    EXPECT_EQ(err.data, "E");
    EXPECT_EQ(out.ends + err.ends, 0u) << "an end was reported for a stream still open";
    EXPECT_TRUE(support::still_running(p.pid()));
    p.kill(SIGKILL);
    EXPECT_EQ(p.wait(), SIGKILL);
}

TEST_F(Stream, DeadlineEndsInputTheChildNeverReads) {
    // The child neither reads its input nor closes its output, so only the deadline can end the
    // call.
    Popen p({probe(), "sleep", "600000"}, input{PIPE}, output{PIPE});
    const std::string data = support::numbered_bytes(size_t{1} << 20);
    std::optional<TimeoutExpired> e =
        timeout_of([&] { (void)p.stream([](std::string_view) {}, {}, data, 200ms); });
    ASSERT_TRUE(e);
    EXPECT_TRUE(support::still_running(p.pid()));
    p.kill(SIGKILL);
    EXPECT_EQ(p.wait(), SIGKILL);
}

// The child keeps a 1 MiB pipe full while the sink takes 2 ms a chunk: there is always output
// ready, and still the deadline ends the call.
TEST_F(Stream, DeadlineEndsOutputThatNeverPauses) {
    Popen p({probe(), "flood"}, output{PIPE});
    size_t chunks = 0;
    // At 2 ms a chunk, about 100 calls use up the 200 ms. A deadline looked at only when no output
    // is ready would never be noticed.
    Sink slow = [&chunks](std::string_view) {
        ++chunks;
        std::this_thread::sleep_for(2ms);
    };
    std::optional<TimeoutExpired> e = timeout_of([&] { (void)p.stream(slow, {}, {}, 200ms); });
    ASSERT_TRUE(e);
    EXPECT_GT(chunks, 0u);
    p.kill(SIGKILL);
    EXPECT_EQ(p.wait(), SIGKILL);
}

// ---- lines ----

struct LinesCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.name;
}

// One string for each byte, newlines included: "a\nb" gives "a", "\n", "b".
std::vector<std::string> bytes_of(const std::string& s) {
    std::vector<std::string> out;
    for (char ch : s)
        out.emplace_back(1, ch);
    return out;
}

// A newline ends a line and is not part of it, so "a\nb\n" gives two lines with no empty third.
// The NUL case passes explicit lengths because a plain literal would be cut at the NUL.
const LinesCase lines_cases[] = {
    {"WholeLines", {"a\nb\n"}, {"a", "b"}},
    {"LastLineWithoutNewline", {"a\nb"}, {"a", "b"}},
    {"LineAcrossChunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
    {"LineAcrossThreeChunks", {"x", "y", "z\n"}, {"xyz"}},
    {"NewlineInItsOwnChunk", {"a", "\n", "\n", "b"}, {"a", "", "b"}},
    {"EmptyLines", {"\n\n"}, {"", ""}},
    {"Nothing", {}, {}},
    {"ByteByByte", bytes_of("one\ntwo\n\nthree"), {"one", "two", "", "three"}},
    {"NulInsideLine", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}},
};

class Lines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(Lines, SplitsWhateverTheChunks) {
    const LinesCase& c = GetParam();
    std::vector<std::string> got;
    Sink sink = lines([&got](std::string_view line) { got.emplace_back(line); });
    for (const std::string& chunk : c.chunks)
        sink(chunk);
    // Only this call can release an unfinished last line: after "a\nb", nothing else says that "b"
    // is complete.
    sink(std::string_view()); // the end of the stream
    EXPECT_EQ(got, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Streaming, Lines, ::testing::ValuesIn(lines_cases),
                         support::case_name<LinesCase>);

class StreamLines : public support::ProcessTest {};

// The child writes pieces 30 ms apart, so that lines reach the sink split across chunks.
TEST_F(StreamLines, JoinsLinesSplitAcrossChunks) {
    // The pieces join to "abc\ndef\n\ng\nh\ni". The expected lines are the same if some pieces
    // arrive merged, so the result does not hang on the timing.
    Popen p(
        std::vector<std::string>{probe(), "trickle", "30", "ab", "c\nde", "f\n", "\n", "g\nh\ni"},
        output{PIPE});
    std::vector<std::string> got;
    // The final "i" has no newline and comes out only because stream() passes the end mark on to
    // lines().
    EXPECT_EQ(p.stream(lines([&got](std::string_view line) { got.emplace_back(line); })), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "def", "", "g", "h", "i"}));
}

TEST_F(StreamLines, KeepsEachStreamsLinesApart) {
    Popen p({probe(), "split", "0"}, input{PIPE}, output{PIPE}, error{PIPE});
    std::vector<std::string> out;
    std::vector<std::string> err;
    // Each lines() call needs its own store for an unfinished line; with a shared one, pieces of
    // the two streams could run together.
    EXPECT_EQ(p.stream(lines([&out](std::string_view l) { out.emplace_back(l); }),
                       lines([&err](std::string_view l) { err.emplace_back(l); }), "x\ny\nz"),
              0);
    // The child's prefix has no newline, so it joins the first line only. The unfinished "z" must
    // come out once on each stream.
    EXPECT_EQ(out, (std::vector<std::string>{"out:x", "y", "z"}));
    EXPECT_EQ(err, (std::vector<std::string>{"err:x", "y", "z"}));
}

} // namespace
