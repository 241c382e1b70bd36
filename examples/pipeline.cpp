// Connects three commands as a shell's `a | b | c` does, and prints each stage's return code
// (what a shell keeps in PIPESTATUS). The first stage's input and the last stage's output are the
// caller's pipes; the inner pipes belong to the stages alone, so a stage that stops reading
// early ends the one before it with SIGPIPE, as in a shell.
#include <corvane.hpp>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

void print_codes(const std::vector<int>& codes) {
    std::cout << "return codes:";
    for (int c : codes)
        std::cout << ' ' << c;
    std::cout << '\n';
}

} // namespace

int main() {
    using namespace corvane;
    try {
        // sort | uniq -c | sort -rn: the words counted, the most frequent first. LC_ALL=C makes
        // the order the same on every machine.
        Pipeline count;
        count.add({"sort"}, input{PIPE}, environment{{{"LC_ALL", "C"}}})
            .add({"uniq", "-c"})
            .add({"sort", "-rn"}, output{PIPE}, environment{{{"LC_ALL", "C"}}});
        count.start();
        const std::string words = "pear\nfig\npear\napple\npear\nfig\n";
        std::pair<Buffer, Buffer> res = count.communicate(words.data(), words.size());
        const std::string counted = res.first.str();
        std::cout << counted;
        const std::vector<int> count_codes = count.returncodes();
        print_codes(count_codes);

        // yes | head -n 3 | grep -c no: head leaves after three lines, and yes, writing on, is
        // ended by SIGPIPE (its return code is the signal's number); grep finds nothing and
        // returns 1 after printing its count.
        Pipeline cut;
        cut.add({"yes"}).add({"head", "-n", "3"}).add({"grep", "-c", "no"}, output{PIPE});
        cut.start();
        const std::string found = cut.communicate().first.str();
        std::cout << "grep counted " << found;
        const std::vector<int> cut_codes = cut.wait(); // already collected: the same codes
        print_codes(cut_codes);
        std::cout << "yes was ended by signal " << cut[0].term_signal() << '\n';

        const bool right = counted == "      3 pear\n      2 fig\n      1 apple\n" &&
                           count_codes == std::vector<int>{0, 0, 0} && found == "0\n" &&
                           cut_codes == std::vector<int>{SIGPIPE, 0, 1} &&
                           cut[0].term_signal() == SIGPIPE && cut.size() == 3;
        return right ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "pipeline: " << e.what() << '\n';
        return 1;
    }
}
