// A conversation with a program that answers each line, with a deadline for every reply: send a
// line, read_until the reply's end, repeat. The child here is the shell, evaluating arithmetic
// line by line, on a terminal with echo off (so that what is sent does not come back in the
// output). A reply that does not come in time raises TimeoutExpired, which carries what arrived
// so far; the handle keeps those bytes, so the next read starts with them. Closing the input
// sends the terminal's end-of-input character: the shell's read then fails and the loop ends.
#include <corvane.hpp>

#include <chrono>
#include <exception>
#include <iostream>
#include <string>

int main() {
    using namespace corvane;
    using namespace std::chrono_literals;
    try {
        Popen calc({"sh", "-c",
                    "while read -r line; do"
                    "  case $line in slow) sleep 1; echo late;; *) echo $(( $line ));; esac;"
                    " done; echo done"},
                   input{PTY}, output{PTY}, terminal_echo{false});
        bool right = true;
        for (const char* question : {"6 * 7", "2 + 2", "(1 << 10) - 1"}) {
            calc.send(std::string(question) + "\n");
            // The terminal ends each line with "\r\n".
            const std::string answer = calc.read_until("\r\n", 5s);
            std::cout << question << " = " << answer.substr(0, answer.size() - 2) << '\n';
            right = right && !answer.empty();
        }

        // A reply slower than its deadline: the wait gives up, the child goes on.
        calc.send("slow\n");
        try {
            (void)calc.read_until("\r\n", 100ms);
            right = false;
        } catch (const TimeoutExpired& e) {
            std::cout << "no reply within 100 ms (" << e.output().size() << " bytes so far)\n";
        }
        const std::string late = calc.read_until("\r\n", 5s);
        std::cout << "then: " << late.substr(0, late.size() - 2) << '\n';

        // End the input and collect the rest.
        auto rest = calc.communicate();
        std::cout << "at the end: " << rest.first.str().substr(0, 4) << '\n';
        right =
            right && late == "late\r\n" && rest.first.str() == "done\r\n" && calc.retcode() == 0;
        return right ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "conversation: " << e.what() << '\n';
        return 1;
    }
}
