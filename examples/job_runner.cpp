// Runs a list of shell commands with at most N of them at a time, as make -j does: start jobs
// until N run, wait_any for the first to end, report it, start the next. wait_any blocks in the
// kernel on all the children at once and returns the handle whose child ended, already
// collected, so its return code is there to read.
#include <corvane.hpp>

#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Job {
    std::string command;
    int expected; // the return code it should give
};

} // namespace

int main() {
    using namespace corvane;
    const std::vector<Job> jobs = {
        {"sleep 0.3", 0},
        {"sleep 0.1; exit 1", 1},
        {"test -d /", 0},
        {"sleep 0.2; echo compiled > /dev/null", 0},
        {"exit 7", 7},
        {"sleep 0.1; kill -TERM $$", 15}, // ended by a signal: its number is the return code
        {"sleep 0.2", 0},
    };
    const size_t parallel = 3;
    try {
        // A Popen cannot be reassigned, so each job's handle lives in its own allocation.
        std::vector<std::unique_ptr<Popen>> handles(jobs.size());
        std::vector<Popen*> running;
        size_t next = 0;
        size_t done = 0;
        size_t failed = 0;
        int mismatches = 0;
        while (done < jobs.size()) {
            while (running.size() < parallel && next < jobs.size()) {
                handles[next] = std::make_unique<Popen>(jobs[next].command, shell{true});
                running.push_back(handles[next].get());
                std::cout << "start  job " << next << ": " << jobs[next].command << '\n';
                ++next;
            }
            Popen* ended = wait_any(running);
            size_t index = 0;
            while (handles[index].get() != ended)
                ++index;
            const int code = ended->retcode();
            std::cout << "finish job " << index << ": returned " << code
                      << (ended->term_signal() != 0 ? " (signal)" : "") << '\n';
            if (code != 0)
                ++failed;
            if (code != jobs[index].expected)
                ++mismatches;
            for (size_t i = 0; i < running.size(); ++i)
                if (running[i] == ended) {
                    running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            ++done;
        }
        std::cout << jobs.size() << " jobs, " << failed << " failed\n";
        return mismatches == 0 && failed == 3 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "job_runner: " << e.what() << '\n';
        return 1;
    }
}
