// Terminals and replies: streams on a pseudo-terminal (isatty, session, size, echo, raw mode, the
// end of input and of output, standard error apart), and read_until / read_some on a pipe and a
// terminal alike, with their kept bytes shared with a later communicate.
#include "support.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using support::probe;

// The spew pattern: byte i is base + i % 26.
std::string pattern(size_t n, char base) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(base + static_cast<char>(i % 26));
    return s;
}

// What a terminal in its default modes makes of a newline.
std::string crlf(const std::string& text) {
    // A newline gains a carriage return in front, so "one\n" becomes "one\r\n"; every other
    // character is copied as it is.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

class Terminal : public support::ProcessTest {};

// Which streams a handle puts on its terminal, and what the child then sees: isatty of 0, 1 and
// 2, a session of its own, and its group in the terminal's foreground.
struct TtyRow {
    const char* name;
    // A stream whose flag is false is still redirected: input and error go to DEVNULL, output to a
    // pipe, so the child's report can be read in every row.
    bool in, out, err;
    const char* seen;
};

// Named, so that GoogleTest prints no padding bytes (which valgrind would report).
void PrintTo(const TtyRow& row, std::ostream* os) {
    *os << row.name;
}

class TerminalStreams : public support::ProcessTest,
                        public ::testing::WithParamInterface<TtyRow> {};

TEST_P(TerminalStreams, AreTerminalsInTheChildsOwnSession) {
    const TtyRow& row = GetParam();
    Popen p({probe(), "tty"}, row.in ? input{PTY} : input{DEVNULL},
            row.out ? output{PTY} : output{PIPE}, row.err ? error{PTY} : error{DEVNULL});
    // An assertion rather than an expectation, because the checks that follow use this descriptor.
    ASSERT_NE(p.terminal_fd(), -1);
    EXPECT_EQ(isatty(p.terminal_fd()), 1);
    EXPECT_EQ(isatty(fileno(p.output())), row.out ? 1 : 0);
    if (row.in) {
        EXPECT_EQ(isatty(fileno(p.input())), 1);
        EXPECT_NE(fileno(p.input()), fileno(p.output())) << "each stream owns its descriptor";
    }
    // Only the row with error alone on the terminal reads it through error(). In the row "all",
    // output and error share the terminal and output() carries both.
    if (row.err && !row.out) {
        ASSERT_NE(p.error(), nullptr);
        EXPECT_EQ(isatty(fileno(p.error())), 1);
    } else {
        EXPECT_EQ(p.error(), nullptr) << "a terminal beside output is read through output()";
    }
    auto res = p.communicate();
    // The report gains a carriage return only when it passes through the terminal: "tty 0 1 0 1
    // 1\n" arrives ending in "\r\n", while the rows with a piped output keep the bare newline.
    EXPECT_EQ(res.first.str(), row.out ? crlf(row.seen) : std::string(row.seen));
    EXPECT_EQ(p.retcode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TerminalStreams,
                         ::testing::Values(TtyRow{"input", true, false, false, "tty 1 0 0 1 1\n"},
                                           TtyRow{"output", false, true, false, "tty 0 1 0 1 1\n"},
                                           TtyRow{"error", false, false, true, "tty 0 0 1 1 1\n"},
                                           TtyRow{"all", true, true, true, "tty 1 1 1 1 1\n"}),
                         [](const ::testing::TestParamInfo<TtyRow>& row) {
                             // The name becomes part of the test's name, so each row needs a
                             // different one made of letters, digits or underscores.
                             return std::string(row.param.name);
                         });

TEST_F(Terminal, SizeIsSetBeforeTheStartAndResizeSendsSigwinch) {
    // stty asks for the size of its standard input, so only that stream needs the terminal; the
    // answer comes back without a carriage return.
    EXPECT_EQ(check_output({"stty", "size"}, input{PTY}, terminal_size{33, 101}).str(), "33 101\n");
    Popen p({probe(), "winsize"}, output{PTY}, terminal_size{33, 101});
    // Waiting for this line fixes the order: the child has reported its first size before the
    // resize below, so 40 120 can only show up as the change.
    EXPECT_EQ(p.read_until("\n", 20s), "size 33 101\r\n");
    Popen moved(std::move(p)); // the terminal and the kept bytes go with the handle
    moved.resize_terminal(40, 120);
    EXPECT_EQ(moved.read_until("\n", 20s), "winch 40 120\r\n");
    EXPECT_EQ(moved.communicate().first.str(), "");
    EXPECT_EQ(moved.retcode(), 0);
}

TEST_F(Terminal, EchoOffKeepsSentInputOutOfTheOutput) {
    for (bool echo : {true, false}) {
        Popen p({probe(), "echo"}, input{PTY}, output{PTY}, terminal_echo{echo});
        auto res = p.communicate(std::string_view("secret\n"));
        // With echo on, the terminal returns the typed line and the child then writes it again,
        // hence two copies; with echo off only the child's copy is left. Both end in "\r\n"
        // because output processing stays on.
        EXPECT_EQ(res.first.str(), echo ? "secret\r\nsecret\r\n" : "secret\r\n") << echo;
        EXPECT_EQ(p.retcode(), 0);
    }
}

TEST_F(Terminal, RawModePassesBytesUnchanged) {
    Popen p({probe(), "echo"}, input{PTY}, output{PTY}, terminal_raw{});
    // Each byte is one that default modes would treat specially: the newline would gain a carriage
    // return on output, \x03 would interrupt the child and \x04 would end its input.
    p.send(std::string_view("a\nb\x03\x04"));
    EXPECT_EQ(p.read_until("\x04", 20s), "a\nb\x03\x04");
    p.kill(SIGKILL); // a raw terminal has no end-of-input character
    // read_until already took everything up to and including \x04, so nothing may be left, not
    // even an echoed copy.
    EXPECT_EQ(p.communicate().first.str(), "");
    EXPECT_EQ(p.term_signal(), SIGKILL);
}

// The end of input is the terminal's end-of-input character, twice after a partial line.
TEST_F(Terminal, ClosingTheInputEndsTheChildsInput) {
    struct Row {
        const char* sent;
        const char* given;
        const char* count;
    };
    // The counts cover the bytes sent and given, without the end-of-input characters: "ab\n" sent
    // and "cd" given make 3 + 2 = 5. "ab" sent with nothing given checks that a partial line left
    // by send() is remembered when communicate() ends the input.
    for (const Row& row : {Row{"", "", "0\n"}, Row{"", "abc", "3\n"}, Row{"", "abc\n", "4\n"},
                           Row{"ab", "", "2\n"}, Row{"ab\n", "cd", "5\n"}}) {
        Popen p({probe(), "count"}, input{PTY}, output{PIPE}, terminal_echo{false});
        // An empty first part skips send(), so those rows test communicate() alone.
        if (*row.sent != '\0') {
            EXPECT_GT(p.send(std::string_view(row.sent)), 0);
        }
        auto res = p.communicate(std::string_view(row.given));
        EXPECT_EQ(res.first.str(), row.count) << row.sent << "|" << row.given;
    }
}

TEST_F(Terminal, StandardErrorStaysApartByteExact) {
    // Far more than a pipe holds by default, so the child can finish only if both streams are
    // drained while it runs. The pattern has no newline, so the terminal leaves it unchanged.
    const size_t n = 300000;
    Popen p({probe(), "spew", std::to_string(n).c_str()}, output{PTY}, error{PIPE});
    auto res = p.communicate();
    // Comparing inside EXPECT_TRUE keeps 300000 bytes out of a failure message; the length is
    // printed instead.
    EXPECT_TRUE(res.first.str() == pattern(n, 'a')) << res.first.length;
    EXPECT_TRUE(res.second.str() == pattern(n, 'A')) << res.second.length;
    EXPECT_EQ(p.retcode(), 0);
}

// A child that has ended leaves an end of file, never an error, and every byte it wrote: through
// communicate, run, check_output, stream and lines.
TEST_F(Terminal, EveryWayOfReadingEndsInEndOfFile) {
    const size_t n = 200000;
    const std::string want = pattern(n, 'a');
    const std::string count = std::to_string(n);
    {
        Popen p({probe(), "burst", count.c_str()}, output{PTY});
        EXPECT_TRUE(p.communicate().first.str() == want);
    }
    EXPECT_TRUE(run({probe(), "burst", count.c_str()}, output{PTY}).output == want);
    EXPECT_TRUE(check_output({probe(), "burst", count.c_str()}, output{PTY}).str() == want);
    {
        Popen p({probe(), "burst", count.c_str()}, output{PTY}, error{PIPE});
        std::string got;
        int ends = 0;
        // An empty chunk marks the end of the stream, and the count checks that it comes exactly
        // once, after all the data.
        auto sink = [&](std::string_view c) {
            if (c.empty())
                ++ends;
            got += c;
        };
        EXPECT_EQ(p.stream(sink), 0);
        EXPECT_TRUE(got == want);
        EXPECT_EQ(ends, 1);
    }
    {
        // The second line is split between two writes, so it must be joined before it is handed
        // on.
        Popen p({probe(), "trickle", "0", "one\ntw", "o\n"}, output{PTY});
        std::vector<std::string> lines_seen;
        EXPECT_EQ(p.stream(lines([&](std::string_view l) { lines_seen.emplace_back(l); })), 0);
        // Only the newline is removed from a line; the carriage return added by the terminal
        // stays.
        EXPECT_EQ(lines_seen, (std::vector<std::string>{"one\r", "two\r"}));
    }
}

TEST_F(Terminal, CommunicateWithADeadlineGoesOn) {
    Popen p({probe(), "trickle", "400", "first", "second"}, output{PTY});
    EXPECT_EQ(p.read_until("fi", 20s), "fi");
    try {
        (void)p.communicate(nullptr, 0, 50ms);
        ADD_FAILURE() << "no timeout";
    } catch (const TimeoutExpired& e) {
        // "fi" was already taken, so the exception shows only the rest of "first". Showing it does
        // not consume it: the next call returns "rst" again, followed by "second".
        EXPECT_EQ(e.output(), "rst");
    }
    EXPECT_EQ(p.communicate(nullptr, 0, 20s).first.str(), "rstsecond");
}

TEST_F(Terminal, AChildKilledMidOutputEndsTheOutput) {
    Popen p({probe(), "flood"}, output{PTY}, error{DEVNULL});
    // Output must have arrived before the kill, or the child might die before writing anything.
    EXPECT_FALSE(p.read_some(20s).empty());
    p.kill(SIGKILL);
    auto res = p.communicate(); // reads what is left to the end, without an error
    (void)res;
    EXPECT_EQ(p.term_signal(), SIGKILL);
}

TEST_F(Terminal, DestroyingTheHandleHangsUpTheTerminal) {
    // Under valgrind the child has been seen to sleep on without the hang-up: what the kernel
    // does on the last close of the terminal's other side is the point here, not memory.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
        GTEST_SKIP() << "under valgrind";
    // Declared outside the block because the child is waited for after its handle is gone.
    pid_t pid;
    {
        Popen p({probe(), "sleep", "20000"}, input{PTY}, output{PTY});
        pid = p.pid();
    }
    int st = 0;
    // The test collects the child itself, which works only if destroying the handle leaves it
    // uncollected.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st;
}

TEST_F(Terminal, WorksForACallerWithoutStandardDescriptors) {
    // With 0, 1 and 2 closed, newly opened descriptors can take those very numbers, which the
    // child needs for its own streams. Faults are gathered as text and checked once the call has
    // returned.
    const std::string fault = support::with_closed({0, 1, 2}, [](std::ostringstream& f) {
        Popen p({probe(), "tty"}, input{PTY}, output{PTY}, error{PTY});
        const std::string got = p.communicate().first.str();
        if (got != "tty 1 1 1 1 1\r\n")
            f << "got '" << got << "'; ";
        Popen q({probe(), "tty"}, input{PTY}, output{PIPE}, error{DEVNULL});
        const std::string piped = q.communicate().first.str();
        if (piped != "tty 1 0 0 1 1\n")
            f << "piped '" << piped << "'; ";
    });
    EXPECT_EQ(fault, "");
}

TEST_F(Terminal, MisuseIsRefusedClearly) {
    EXPECT_THROW(Popen({probe(), "exit", "0"}, terminal_size{24, 80}), std::invalid_argument);
    EXPECT_THROW(Popen({probe(), "exit", "0"}, output{PTY}, terminal_size{-1, 80}),
                 std::invalid_argument);
    // The child leads a session of its own on the terminal, which cannot be combined with a choice
    // of process group.
    EXPECT_THROW(Popen({probe(), "exit", "0"}, output{PTY}, process_group{0}),
                 std::invalid_argument);
    {
        // A deferred handle that is never started must also be destroyed without trouble.
        Popen never({probe(), "exit", "0"}, input{PTY}, output{PTY}, defer_spawn{});
        (void)never;
    }
    // The child stays silent with its output open, so the reads below run into their limits; the
    // option ends it with the handle.
    Popen p({probe(), "sleep", "5000"}, output{PIPE}, kill_on_destroy{});
    EXPECT_THROW(p.resize_terminal(24, 80), std::logic_error);
    EXPECT_THROW(p.read_until("", 1s), std::invalid_argument);
    try {
        (void)p.read_some(20ms);
        ADD_FAILURE() << "no timeout";
    } catch (const TimeoutExpired& e) {
        EXPECT_EQ(e.output(), "");
    }
    // The timed-out exchange stays pending, and until it is finished the read below is refused
    // with logic_error.
    EXPECT_THROW(p.communicate(nullptr, 0, 20ms), TimeoutExpired);
    EXPECT_THROW(p.read_until("x", 1s), std::logic_error) << "an exchange waits to go on";
    Popen q({probe(), "exit", "0"}, output{DEVNULL});
    // Output went to DEVNULL, so this handle has no stream to read.
    EXPECT_THROW(q.read_some(1s), std::logic_error);
    EXPECT_EQ(q.wait(), 0);
}

// ---- reading replies, on a pipe and on a terminal ----

struct Kind {
    const char* name;
    bool terminal;
};

void PrintTo(const Kind& kind, std::ostream* os) {
    *os << kind.name;
}

// Each test runs once on a pipe and once on a terminal; these helpers hold the differences in
// redirection and line ending.
class Reading : public support::ProcessTest, public ::testing::WithParamInterface<Kind> {
protected:
    std::string nl() const { return GetParam().terminal ? "\r\n" : "\n"; }
    output out() const { return GetParam().terminal ? output{PTY} : output{PIPE}; }
    input in() const { return GetParam().terminal ? input{PTY} : input{PIPE}; }
};

TEST_P(Reading, FindsADelimiterSplitAcrossTwoWrites) {
    Popen p({probe(), "trickle", "50", "ab", "cd", "ef"}, out());
    // The delimiter is returned with the text before it. The "d" that arrived in the same write is
    // kept and opens the next result, "def".
    EXPECT_EQ(p.read_until("bc", 20s), "abc");
    EXPECT_EQ(p.read_until("ef", 20s), "def");
    EXPECT_EQ(p.read_until("x", 20s), "") << "the end of the output";
    EXPECT_EQ(p.communicate().first.str(), "") << "no byte repeated";
}

TEST_P(Reading, KeptBytesGoFirstToALaterStream) {
    Popen p({probe(), "trickle", "0", "abc", "def"}, out());
    // Whatever arrived after "a" is kept by the handle, and the stream must deliver it before
    // newly read bytes, without loss or repetition.
    EXPECT_EQ(p.read_until("a", 20s), "a");
    std::string rest;
    EXPECT_EQ(p.stream([&rest](std::string_view c) { rest += c; }), 0);
    EXPECT_EQ(rest, "bcdef");
}

TEST_P(Reading, TimesOutKeepingWhatCameThenSucceeds) {
    Popen p({probe(), "trickle", "1000", "one\n", "two\n"}, out());
    // Stopping before the line ending leaves it as the kept bytes, which the timeout reports and
    // read_some then returns.
    EXPECT_EQ(p.read_until("one", 20s), "one");
    try {
        (void)p.read_until("two", 100ms);
        ADD_FAILURE() << "no timeout";
    } catch (const TimeoutExpired& e) {
        EXPECT_EQ(e.output(), nl());
    }
    EXPECT_EQ(p.read_some(0s), nl()) << "the kept bytes come at once";
    EXPECT_EQ(p.read_until("\n", 20s), "two" + nl());
    // The end of the output is an empty string, whereas a passed limit throws TimeoutExpired.
    EXPECT_EQ(p.read_some(20s), "");
    EXPECT_EQ(p.communicate().first.str(), "");
    EXPECT_EQ(p.retcode(), 0);
}

TEST_P(Reading, HoldsAConversationThenCollectsTheRest) {
    // Echo off on the terminal; on a pipe the option keeps its default, which needs no terminal.
    Popen p({probe(), "repl"}, in(), out(), terminal_echo{!GetParam().terminal}, error{DEVNULL});
    EXPECT_EQ(p.read_until("> ", 20s), "> ");
    for (int i = 0; i < 50; ++i) {
        const std::string line = "line " + std::to_string(i);
        ASSERT_EQ(p.send(line + "\n"), static_cast<ssize_t>(line.size() + 1));
        // Reading up to the next prompt keeps both sides in step, so each reply is matched to its
        // own line. An echoed line would show up here as extra text.
        ASSERT_EQ(p.read_until("> ", 20s), "=" + line + nl() + "> ");
    }
    p.send(std::string_view("last\n"));
    // This stops inside the reply, so communicate() has to put kept bytes and new output together.
    // It also ends the input, upon which the child says "bye".
    EXPECT_EQ(p.read_until("=", 20s), "=");
    EXPECT_EQ(p.communicate().first.str(), "last" + nl() + "> bye" + nl());
    EXPECT_EQ(p.retcode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, Reading,
                         ::testing::Values(Kind{"pipe", false}, Kind{"terminal", true}),
                         [](const ::testing::TestParamInfo<Kind>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
