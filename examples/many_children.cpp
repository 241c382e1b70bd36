// Starts many short children from one thread without waiting for each one's exec
// (overlap_exec), keeping up to 32 in flight, and collects them as they end. A child that cannot
// start is reported by the first call that needs it, here wait, with the same exception the
// constructor would otherwise have thrown.
#include <corvane.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <iostream>
#include <string>

int main() {
    using namespace corvane;
    const int total = 200;
    const size_t in_flight = 32;
    int ok = 0;
    int refused = 0;
    try {
        std::deque<Popen> running; // handles may move while their children still start
        auto collect = [&] {
            try {
                if (running.front().wait() == 0)
                    ++ok;
            } catch (const CalledProcessError& e) {
                ++refused; // the child could not become the program
                if (refused == 1)
                    std::cout << "refused: " << e.what() << '\n';
            }
            running.pop_front();
        };
        for (int i = 0; i < total; ++i) {
            if (running.size() == in_flight)
                collect();
            if (i == total / 2)
                running.push_back(Popen({"corvane-example-no-such-program"}, overlap_exec{}));
            else
                running.push_back(Popen({"true"}, overlap_exec{}));
        }
        while (!running.empty())
            collect();
    } catch (const std::exception& e) {
        std::cerr << "many_children: " << e.what() << '\n';
        return 1;
    }
    std::cout << ok << " children ran, " << refused << " could not start\n";
    return ok == total - 1 && refused == 1 ? 0 : 1;
}
