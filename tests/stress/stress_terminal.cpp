// Terminals under load: a child that writes 1 MiB to its terminal and exits at once, many times
// over (every byte arrives and every run ends in an end of file), and a long conversation of
// send and read_until with a child that answers lines.
#include "stress.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

class TerminalStress : public stress::StressTest {};

TEST_F(TerminalStress, AMebibyteWrittenThenExitLosesNothing) {
    const size_t n = size_t{1} << 20;
    const std::string want = stress::spew_bytes(n, 'a');
    const std::string count = std::to_string(n);
    // A mebibyte through a terminal costs about 20 ms of CPU time, nearly all of it the kernel's
    // (the terminal moves 4 KiB per wake-up of each side). The shared-memory launch path runs the
    // whole thousand; the fork path, whose part is only how the child is started, and sanitized
    // builds (stress::scaled) run a quarter, so that the file stays within its share of CI.
#ifdef CORVANE_NO_VFORK
    const int runs = stress::scaled(250);
#else
    const int runs = stress::scaled(1000);
#endif
    stress::Failures fail;
    long lost = 0;
    for (int i = 0; i < runs; ++i) {
        try {
            // Odd runs read through the poll loop of a two-stream exchange, even ones with the
            // single stream's plain reads.
            Popen p({support::probe(), "burst", count.c_str()}, output{PTY},
                    i % 2 == 1 ? error{PIPE} : error{DEVNULL});
            Buffer out = p.communicate().first;
            if (out.length != n || out.view() != want) {
                lost += static_cast<long>(n) - static_cast<long>(out.length);
                fail.add("run " + std::to_string(i) + ": " + std::to_string(out.length) +
                         " bytes, " + stress::first_difference(out.str(), want));
            }
            if (p.retcode() != 0)
                fail.add("run " + std::to_string(i) + ": return code " +
                         std::to_string(p.retcode()));
        } catch (const std::exception& e) {
            fail.add("run " + std::to_string(i) + ": no end of file: " + e.what());
        }
    }
    stress::total("terminal runs", runs);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
}

TEST_F(TerminalStress, AThousandRepliesInOneConversation) {
    const int rounds = 1000;
    Popen p({support::probe(), "repl"}, input{PTY}, output{PTY}, terminal_echo{false});
    ASSERT_EQ(p.read_until("> ", 20s), "> ");
    stress::Failures fail;
    for (int i = 0; i < rounds; ++i) {
        const std::string line =
            std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x');
        p.send(line + "\n");
        const std::string reply = p.read_until("> ", 20s);
        if (reply != "=" + line + "\r\n> ")
            fail.add("round " + std::to_string(i) + ": '" + reply + "'");
    }
    EXPECT_EQ(p.communicate().first.str(), "bye\r\n");
    EXPECT_EQ(p.retcode(), 0);
    stress::total("terminal replies", rounds);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
}

} // namespace
