// Captures the standard output of commands with check_output, naming each command in one of the
// three ways Popen accepts.
#include <corvane.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main() {
    using namespace corvane;
    try {
        // A string is split at blanks and tabs and run without a shell: echo gets "Hello," and
        // "world". A capture ends with at least one zero byte, so buf.data() is a C string.
        Buffer hello = check_output("echo Hello, world");
        std::cout << "echo: " << hello.buf.data();

        // A list passes each argument whole, blanks included; length counts the child's bytes.
        Buffer quoted = check_output({"printf", "[%s]\\n", "one argument, with blanks"});
        const std::string brackets(quoted.buf.data(), quoted.length);
        std::cout << "printf: " << brackets;

        // The shell is asked for only where its syntax is wanted.
        Buffer sum = check_output("echo $((6 * 7))", shell{true});
        const std::string answer(sum.buf.data(), sum.length);
        std::cout << "sh: " << answer;

        // A vector of strings, for commands built at run time.
        std::vector<std::string> words = {"printf", "%s-", "a", "b", "c"};
        Buffer joined = check_output(words);
        const std::string dashes(joined.buf.data(), joined.length);
        std::cout << "printf: " << dashes << '\n';

        const bool right = std::string(hello.buf.data()) == "Hello, world\n" &&
                           brackets == "[one argument, with blanks]\n" && answer == "42\n" &&
                           dashes == "a-b-c-";
        return right ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "capture: " << e.what() << '\n';
        return 1;
    }
}
