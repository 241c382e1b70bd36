// Feeds lines to sort and reads what it prints. communicate writes the input, closes it so that
// sort sees the end, reads standard output and standard error to their end while it writes (so a
// large exchange cannot block either side), and waits for the child.
#include <corvane.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <utility>

int main() {
    using namespace corvane;
    try {
        // LC_ALL=C makes the order the same on every machine.
        Popen sort({"sort"}, input{PIPE}, output{PIPE}, error{PIPE},
                   environment{{{"LC_ALL", "C"}}});

        // send writes without closing the input: the rest can follow later.
        const std::string first = "pear\nfig\n";
        if (sort.send(first.data(), first.size()) != static_cast<ssize_t>(first.size()))
            return 1;

        const std::string rest = "apple\nbanana\n";
        std::pair<Buffer, Buffer> res = sort.communicate(rest.data(), rest.size());
        const std::string sorted(res.first.buf.data(), res.first.length);
        std::cout << sorted;

        // communicate has waited: the return code is recorded, and sort said nothing on its
        // standard error.
        std::cout << "sort returned " << sort.retcode() << ", " << res.second.length
                  << " bytes on standard error\n";
        const bool right =
            sort.retcode() == 0 && res.second.length == 0 && sorted == "apple\nbanana\nfig\npear\n";
        return right ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "communicate: " << e.what() << '\n';
        return 1;
    }
}
