// Several commands at once on one thread: a ProcessSet shows each one's output line by line, as
// it comes, prefixed with the command's name, and reports each command as it ends. One command
// gets its input from the set; one outlives its deadline and is stopped.
#include <corvane.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

int main() {
    using namespace corvane;
    using namespace std::chrono_literals;
    try {
        ProcessSet set;
        std::map<const Popen*, std::string> names;
        size_t lines_seen = 0;
        auto show = [&lines_seen](const std::string& name) {
            return lines([&lines_seen, name](std::string_view line) {
                std::cout << '[' << name << "] " << line << '\n';
                ++lines_seen;
            });
        };
        const std::vector<std::string> commands = {
            "for i in 1 2 3; do echo tick $i; sleep 0.1; done",
            "sleep 0.05; echo warning >&2; echo done",
            "seq 1 4",
        };
        for (size_t i = 0; i < commands.size(); ++i) {
            const std::string name = "job" + std::to_string(i);
            Popen& p = set.add(commands[i], shell{true}, on_output(show(name)),
                               on_error(show(name + " err")));
            names[&p] = name;
        }
        Popen& sorter =
            set.add({"sort"}, input_text("pear\napple\nfig\n"), on_output(show("sort")));
        names[&sorter] = "sort";
        Popen& slow = set.add({"sleep", "10"}, timeout{200ms});
        names[&slow] = "slow";

        size_t ended = 0;
        while (Popen* p = set.wait_next()) {
            std::cout << names[p] << " ended with " << p->retcode()
                      << (set.timed_out(*p) ? " (stopped at its deadline)" : "") << '\n';
            set.erase(*p);
            ++ended;
        }
        // 3 ticks, warning and done, 4 numbers, 3 sorted lines.
        return ended == 5 && lines_seen == 12 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "live_set: " << e.what() << '\n';
        return 1;
    }
}
