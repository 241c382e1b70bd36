// What the exceptions tell beyond their message. A command that runs and fails raises
// CalledProcessError carrying the command line, its return code, whether a signal ended it and
// what it wrote on the streams that were piped; describe() puts that in one line to log, and is
// the message of check_call and run (check_output keeps "Command failed"). A program that cannot
// be started raises CalledProcessError carrying the failed call, its errno and the program's
// name, enough for a message of the caller's own.
#include <corvane.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <string.h> // strsignal

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "error_details: unexpected: " << what << '\n';
        ++failures;
    }
}

} // namespace

int main() {
    using namespace corvane;

    // run with check raises for a non-zero return code; error{PIPE} keeps the complaint, whose
    // last line ends the description.
    try {
        (void)run({"sh", "-c", "echo 'disk full' >&2; exit 3"}, error{PIPE}, check{true});
        expect(false, "run with check returned for a failing command");
    } catch (const CalledProcessError& e) {
        std::cout << e.describe() << '\n';
        expect(e.describe() ==
                   "Command 'sh -c echo 'disk full' >&2; exit 3' returned non-zero exit status 3: "
                   "disk full",
               e.describe());
        expect(e.what() == e.describe(), e.what());
        expect(e.cmd() == "sh -c echo 'disk full' >&2; exit 3", e.cmd());
        expect(e.returncode() == 3 && !e.signaled(), "the return code");
        expect(e.error() == "disk full\n", e.error());
        expect(e.output().empty(), "output without a pipe");
    }

    // A command killed by a signal: check_output's message stays "Command failed", describe()
    // names the signal.
    try {
        (void)check_output({"sh", "-c", "kill -9 $$"});
        expect(false, "check_output returned for a killed command");
    } catch (const CalledProcessError& e) {
        std::cout << e.what() << " -- " << e.describe() << '\n';
        expect(e.what() == std::string("Command failed"), e.what());
        expect(e.describe() == "Command 'sh -c kill -9 $$' died with signal 9 (" +
                                   std::string(strsignal(SIGKILL)) + ")",
               e.describe());
        expect(e.signaled() && e.returncode() == SIGKILL, "the signal");
    }

    // A mistyped program: nothing ran, so there is no return code, only the failed call.
    try {
        (void)call({"gti", "status"});
        expect(false, "a missing program started");
    } catch (const CalledProcessError& e) {
        const std::string text =
            "cannot run '" + e.filename() + "': " + std::strerror(e.errno_value());
        std::cout << text << '\n' << e.describe() << '\n';
        expect(text == "cannot run 'gti': No such file or directory", text);
        expect(e.errno_value() == ENOENT && e.step() == "execve", e.step());
        expect(e.describe() == std::string(e.what()) + ": 'gti'", e.describe());
    }

    return failures == 0 ? 0 : 1;
}
