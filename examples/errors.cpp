// How failures reach the caller. A child that cannot become the program raises
// CalledProcessError with the child's own report; a program that runs and fails only has a
// return code, which check_output turns into CalledProcessError "Command failed"; a failure in
// the caller (a file that cannot be opened) raises OSError.
#include <corvane.hpp>

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "errors: unexpected: " << what << '\n';
        ++failures;
    }
}

} // namespace

int main() {
    using namespace corvane;

    // A missing program. The failed child has been collected when the exception arrives.
    try {
        Popen p({"corvane-example-no-such-program", "--help"});
        (void)p.wait();
        expect(false, "a missing program started");
    } catch (const CalledProcessError& e) {
        std::cout << "missing program: " << e.what() << '\n';
        expect(e.what() == std::string("execve failed : ") + std::strerror(ENOENT), e.what());
    }

    // A command that runs and fails: check_output raises; Popen gives the code and the message.
    try {
        (void)check_output({"sh", "-c", "exit 3"});
        expect(false, "check_output returned for a failing command");
    } catch (const CalledProcessError& e) {
        std::cout << "failing command: " << e.what() << '\n';
        expect(e.what() == std::string("Command failed"), e.what());
    }
    Popen failing({"sh", "-c", "echo 'no such thing' >&2; exit 3"}, output{PIPE}, error{PIPE});
    std::pair<Buffer, Buffer> res = failing.communicate();
    std::cout << "failing command returned " << failing.retcode()
              << " and said: " << std::string(res.second.buf.data(), res.second.length);
    expect(failing.retcode() == 3, "the return code");

    // A working directory that does not exist: the child's report names the step.
    try {
        Popen p({"true"}, cwd{"/nonexistent/corvane-example"});
        (void)p.wait();
        expect(false, "a missing directory was entered");
    } catch (const CalledProcessError& e) {
        std::cout << "missing directory: " << e.what() << '\n';
        expect(e.what() == std::string("chdir failed : ") + std::strerror(ENOENT), e.what());
    }

    // A redirection file that cannot be opened: raised in the caller, before anything starts.
    try {
        Popen p({"true"}, output{"/nonexistent/corvane-example/out.txt"});
        (void)p.wait();
        expect(false, "a file in a missing directory was opened");
    } catch (const OSError& e) {
        std::cout << "unopenable file: " << e.what() << '\n';
    }

    // error{STDOUT} without an earlier output option throws a C string, not an exception class.
    try {
        Popen p({"true"}, error{STDOUT});
        (void)p.wait();
        expect(false, "error{STDOUT} was accepted without output");
    } catch (const char* message) {
        std::cout << "misplaced option: " << message << '\n';
    }

    // A child ended by a signal: the return code is the signal's number.
    Popen sleeper({"sleep", "60"});
    sleeper.kill(SIGTERM);
    const int code = sleeper.wait();
    std::cout << "killed child returned " << code << '\n';
    expect(code == SIGTERM, "the signal as return code");

    return failures == 0 ? 0 : 1;
}
