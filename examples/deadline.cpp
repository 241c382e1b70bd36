// Gives a command a deadline and stops it cleanly when it runs over. wait(limit) returns the
// return code, or throws TimeoutExpired and leaves the child running; stop(grace) then sends
// SIGTERM, gives the child `grace` to finish, sends SIGKILL if it has not, and collects it.
// With session_leader the child leads a process group of its own and both signals go to the
// whole group, so the shell's own children (here sleep) end with it instead of lingering.
#include <corvane.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

// The first line the child prints: it says so once its trap is in place, so that the stop
// below never arrives before the child is ready for it.
std::string first_line(corvane::Popen& p) {
    char line[128];
    if (std::fgets(line, sizeof line, p.output()) == nullptr)
        return std::string();
    return line;
}

} // namespace

int main() {
    using namespace corvane;
    using namespace std::chrono_literals;
    int failures = 0;
    auto expect = [&failures](bool ok, const char* what) {
        if (!ok) {
            std::cerr << "deadline: unexpected: " << what << '\n';
            ++failures;
        }
    };
    try {
        // Done in time: wait(limit) is just a wait.
        Popen quick({"sh", "-c", "sleep 0.1; exit 4"});
        const int quick_code = quick.wait(2s);
        std::cout << "quick: returned " << quick_code << '\n';
        expect(quick_code == 4, "quick command's return code");

        // Runs over, then finishes its work when asked: the trap runs and the shell exits 3.
        Popen polite({"sh", "-c",
                      "trap 'echo cleaning up; exit 3' TERM; echo ready; "
                      "while :; do sleep 0.1; done"},
                     output{PIPE}, session_leader{true});
        expect(first_line(polite) == "ready\n", "polite child's first line");
        try {
            (void)polite.wait(200ms);
            expect(false, "the endless loop ended");
        } catch (const TimeoutExpired& e) {
            std::cout << "polite: " << e.what() << '\n'; // the child still runs
        }
        const int polite_code = polite.stop(2s);
        std::cout << "polite: stopped, returned " << polite_code << ", said " << first_line(polite);
        expect(polite_code == 3 && polite.term_signal() == 0, "polite child's exit");

        // Ignores SIGTERM (its sleep inherits that): the grace runs out and SIGKILL ends the
        // group. The return code is the signal's number; term_signal tells it from an exit 9.
        Popen stubborn({"sh", "-c", "trap '' TERM; echo ready; sleep 30"}, output{PIPE},
                       session_leader{true});
        expect(first_line(stubborn) == "ready\n", "stubborn child's first line");
        try {
            (void)stubborn.wait(200ms);
            expect(false, "sleep 30 ended early");
        } catch (const TimeoutExpired&) {
            const int code = stubborn.stop(300ms);
            std::cout << "stubborn: killed after the grace, returned " << code << ", signal "
                      << stubborn.term_signal() << '\n';
            expect(code == 9 && stubborn.term_signal() == 9, "stubborn child's end");
        }
    } catch (const std::exception& e) {
        std::cerr << "deadline: " << e.what() << '\n';
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
