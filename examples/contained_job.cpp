// Runs a job in a cgroup of its own, so that everything it starts stays with it: here a shell
// that does some work, leaves a daemon behind (setsid: no process group reaches it) and then
// hangs. The job gets a deadline; when it runs over, stop ends the whole tree, not only the
// shell, and the cgroup goes with it. tree_usage then tells what the whole tree used. Where no
// cgroup v2 hierarchy can be used (none mounted, or no right to make a cgroup) it says so and
// ends with success.
#include <corvane.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

int main() {
    using namespace corvane;
    using namespace std::chrono_literals;
    int failures = 0;
    auto expect = [&failures](bool ok, const char* what) {
        if (!ok) {
            std::cerr << "contained_job: unexpected: " << what << '\n';
            ++failures;
        }
    };
    try {
        Popen job({"sh", "-c",
                   "setsid sleep 60 & i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; "
                   "echo worked; exec sleep 60"},
                  output{PIPE}, own_cgroup{});
        const std::string where = job.cgroup_path();
        std::cout << "job: started in " << where << '\n';
        char line[64] = {};
        expect(std::fgets(line, sizeof line, job.output()) != nullptr &&
                   std::string(line) == "worked\n",
               "the job's output");
        try {
            (void)job.wait_tree(300ms);
            expect(false, "the job ended by itself");
        } catch (const TimeoutExpired& e) {
            std::cout << "job: " << e.what() << '\n';
        }
        const int code = job.stop(1s); // SIGTERM to every process in the cgroup, then SIGKILL
        struct stat st;
        const bool gone = ::stat(where.c_str(), &st) != 0;
        std::cout << "job: stopped, returned " << code
                  << "; cgroup removed: " << (gone ? "yes" : "no") << '\n';
        expect(code == 15 && gone, "the stopped tree");
        const ResourceUsage used = job.tree_usage();
        std::cout << "job: the whole tree used " << used.user_time.count() << " us user and "
                  << used.system_time.count() << " us system CPU time\n";
        expect(used.user_time + used.system_time > 0us, "the tree's CPU time");

        // The same through run: the timeout ends the tree, and the output so far is kept.
        try {
            (void)run({"sh", "-c", "sleep 60 & echo hi"}, output{PIPE}, own_cgroup{},
                      timeout{500ms});
            expect(false, "run returned");
        } catch (const TimeoutExpired& e) {
            std::cout << "run: " << e.what() << ", output so far: " << e.output();
            expect(e.output() == "hi\n", "run's output so far");
        }
    } catch (const CalledProcessError& e) {
        if (e.step() != "own_cgroup")
            throw;
        std::cout << "contained_job: skipped, no cgroup of its own can be made here: "
                  << e.describe() << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "contained_job: " << e.what() << '\n';
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
