// Runs commands in a cleared environment that holds only the variables given, and with a lower
// limit on open files, then shows that the child sees exactly that. The caller's own environment
// and limits stay as they are.
#include <corvane.hpp>

#include <sys/resource.h> // getrlimit, RLIMIT_NOFILE

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The same restrictions for every command: nothing inherited but what is listed, at most 64 open
// files (a hard limit of 128 that the child cannot raise again).
corvane::CompletedProcess run_restricted(std::vector<std::string> command) {
    using namespace corvane;
    return run(std::move(command), output{PIPE}, check{true}, env_clear{true},
               environment{{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"GREETING", "hello"}}},
               resource_limit{RLIMIT_NOFILE, 64, 128});
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

int main() {
    using namespace corvane;
    try {
        struct rlimit before {};
        (void)getrlimit(RLIMIT_NOFILE, &before);

        // env prints its whole environment: the three variables, nothing else (a shell would add
        // PWD of its own).
        const CompletedProcess env = run_restricted({"env"});
        std::cout << "env in the child:\n" << env.output;

        const CompletedProcess limits = run_restricted({"sh", "-c", "ulimit -Sn; ulimit -Hn"});
        std::cout << "open files in the child (soft, hard):\n" << limits.output;

        struct rlimit after {};
        (void)getrlimit(RLIMIT_NOFILE, &after);
        std::cout << "open files here (soft, hard): " << after.rlim_cur << ", " << after.rlim_max
                  << '\n';

        const std::vector<std::string> expected = {"GREETING=hello", "LC_ALL=C",
                                                   "PATH=/usr/bin:/bin"};
        const bool right = sorted_lines(env.output) == expected && limits.output == "64\n128\n" &&
                           after.rlim_cur == before.rlim_cur && after.rlim_max == before.rlim_max &&
                           std::getenv("GREETING") == nullptr;
        return right ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "restricted: " << e.what() << '\n';
        return 1;
    }
}
