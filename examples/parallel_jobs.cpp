// Runs a list of shell commands four at a time with run_all, which returns one result per
// command in the order given, whatever order they end in. A second run stops at the first
// failure, as GNU parallel's --halt now,fail=1 does: the jobs never started report -1.
#include <corvane.hpp>

#include <cstddef>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main() {
    using namespace corvane;
    const std::vector<std::string> jobs = {
        "sleep 0.2; echo first",  "echo second",        "printf 'third\\n'",
        "sleep 0.1; echo fourth", "echo fifth; exit 3", "sleep 0.3; echo sixth",
        "echo seventh",
    };
    try {
        const std::vector<CompletedProcess> all =
            run_all(jobs, max_parallel{4}, shell{true}, output{PIPE});
        int wrong = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            std::cout << "job " << i << " returned " << all[i].returncode << ": " << all[i].output;
            if (all[i].returncode != (i == 4 ? 3 : 0))
                ++wrong;
        }
        if (all[0].output != "first\n" || all[6].output != "seventh\n")
            ++wrong; // results follow the commands' order, not the order of their ends

        // One at a time, stopping at the first failure: the fifth fails, the last two never run.
        const std::vector<CompletedProcess> halted =
            run_all(jobs, max_parallel{1}, shell{true}, output{DEVNULL}, fail_fast{true});
        for (size_t i = 0; i < halted.size(); ++i)
            if (halted[i].returncode != (i < 4 ? 0 : i == 4 ? 3 : -1))
                ++wrong;
        std::cout << "with fail_fast: " << halted[5].returncode << " and " << halted[6].returncode
                  << " for the jobs never started\n";

        // check{true} turns the first failure, in command order, into the exception.
        try {
            (void)run_all(jobs, max_parallel{4}, shell{true}, output{DEVNULL}, check{true});
            ++wrong;
        } catch (const CalledProcessError& e) {
            std::cout << "check: " << e.what() << '\n';
            if (e.returncode() != 3)
                ++wrong;
        }
        return wrong == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "parallel_jobs: " << e.what() << '\n';
        return 1;
    }
}
