// Two children served by the program's own poll loop, on one thread and without blocking: sort
// gets its input and gives back its output through begin_communicate, and seq's lines arrive
// through begin_stream as they are written. Each operation says which descriptors to watch and
// for how long at most; step() does what they allow and says when the operation is finished.
#include <corvane.hpp>

#include <poll.h>

#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

int main() {
    using namespace corvane;
    try {
        Popen sort({"sort"}, input{PIPE}, output{PIPE}, environment{{{"LC_ALL", "C"}}});
        Popen seq({"seq", "1", "5"}, output{PIPE});

        std::vector<std::string> numbers;
        Operation sorting = begin_communicate(sort, "pear\nfig\napple\n");
        Operation counting =
            begin_stream(seq, lines([&](std::string_view line) { numbers.emplace_back(line); }));

        Operation* ops[] = {&sorting, &counting};
        bool busy = true;
        while (busy) {
            // The descriptors change as the exchanges go on: the poll set is rebuilt each round.
            std::vector<pollfd> fds;
            int timeout = -1;
            for (Operation* op : ops) {
                for (const Interest& i : op->interests())
                    fds.push_back({i.fd, i.events, 0});
                const int t = op->poll_timeout();
                if (t != -1 && (timeout == -1 || t < timeout))
                    timeout = t;
            }
            (void)poll(fds.data(), fds.size(), timeout);
            busy = false;
            for (Operation* op : ops)
                busy = !op->step() || busy; // never blocks, whatever is ready
        }

        std::pair<Buffer, Buffer> res = sorting.result();
        const std::string sorted(res.first.buf.data(), res.first.length);
        std::cout << sorted << "seq wrote " << numbers.size() << " lines and returned "
                  << counting.returncode() << '\n';
        return sorted == "apple\nfig\npear\n" && numbers.size() == 5 && numbers[4] == "5" &&
                       sorting.returncode() == 0 && counting.returncode() == 0
                   ? 0
                   : 1;
    } catch (const std::exception& e) {
        std::cerr << "poll_loop: " << e.what() << '\n';
        return 1;
    }
}
