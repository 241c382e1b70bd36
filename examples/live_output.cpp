// Shows a long-running child's output line by line as it comes, and keeps it too. stream hands
// each chunk to a sink in this thread as soon as it is read; lines() turns chunks into whole
// lines, whatever the child's writes cut them into, and hands over a last line without a newline
// at the end. Standard output and standard error are read together, so neither can fill up and
// stall the child while the other is being waited for.
#include <corvane.hpp>

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

int main() {
    using namespace corvane;
    try {
        const auto start = std::chrono::steady_clock::now();
        auto elapsed_ms = [start] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                .count();
        };

        // A child that works for a while: progress on standard output, a warning on standard
        // error, and a last line that ends without a newline.
        Popen job({"sh", "-c",
                   "for i in 1 2 3 4 5; do echo \"step $i of 5\"; sleep 0.05; done; "
                   "echo 'disk almost full' >&2; printf 'done'"},
                  output{PIPE}, error{PIPE});

        std::vector<std::string> kept;
        std::vector<std::string> warnings;
        const int code = job.stream(lines([&](std::string_view line) {
                                        // Shown at once (std::endl flushes), while the child goes
                                        // on.
                                        std::cout << "[" << elapsed_ms() << " ms] " << line
                                                  << std::endl;
                                        kept.emplace_back(line);
                                    }),
                                    lines([&](std::string_view line) {
                                        std::cout << "[" << elapsed_ms() << " ms] warning: " << line
                                                  << std::endl;
                                        warnings.emplace_back(line);
                                    }));

        std::cout << "returned " << code << "; kept " << kept.size() << " lines and "
                  << warnings.size() << " warning\n";
        const std::vector<std::string> expected = {"step 1 of 5", "step 2 of 5", "step 3 of 5",
                                                   "step 4 of 5", "step 5 of 5", "done"};
        const bool right = code == 0 && kept == expected &&
                           warnings == std::vector<std::string>{"disk almost full"};
        return right ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "live_output: " << e.what() << '\n';
        return 1;
    }
}
