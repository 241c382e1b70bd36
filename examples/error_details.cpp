// What the exceptions tell beyond their message. A command that runs and fails raises
// CalledProcessError "Command failed" carrying the command line, its return code and what it
// wrote on the streams that were piped; a program that cannot be started raises
// CalledProcessError carrying the failed call, its errno and the program's name, enough for a
// message of the caller's own.
#include <corvane.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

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

    // run with check raises for a non-zero return code; error{PIPE} keeps the complaint.
    try {
        (void)run({"sh", "-c", "echo 'disk full' >&2; exit 3"}, error{PIPE}, check{true});
        expect(false, "run with check returned for a failing command");
    } catch (const CalledProcessError& e) {
        std::cout << e.what() << ": '" << e.cmd() << "' returned " << e.returncode()
                  << " and said: " << e.error();
        expect(e.cmd() == "sh -c echo 'disk full' >&2; exit 3", e.cmd());
        expect(e.returncode() == 3, "the return code");
        expect(e.error() == "disk full\n", e.error());
        expect(e.output().empty(), "output without a pipe");
    }

    // A mistyped program: nothing ran, so there is no return code, only the failed call.
    try {
        (void)call({"gti", "status"});
        expect(false, "a missing program started");
    } catch (const CalledProcessError& e) {
        const std::string text =
            "cannot run '" + e.filename() + "': " + std::strerror(e.errno_value());
        std::cout << text << '\n';
        expect(text == "cannot run 'gti': No such file or directory", text);
        expect(e.errno_value() == ENOENT && e.step() == "execve", e.step());
    }

    return failures == 0 ? 0 : 1;
}
