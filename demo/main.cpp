// Starts ./script.sh with its output appended to out.txt, then captures "echo Hello" and prints
// the captured text, " :: " and the number of captured bytes.
#include <corvane.hpp>

#include <exception>
#include <iostream>

int main() {
    using namespace corvane;
    try {
        Popen script({"./script.sh"}, output{"out.txt"});
        Buffer captured = check_output("echo Hello");
        std::cout << captured.buf.data() << " :: " << captured.length << std::endl;
        return 0; // the script's child is neither waited for nor signalled
    } catch (const std::exception& e) {
        std::cerr << "demo: " << e.what() << '\n';
    } catch (const char* message) {
        std::cerr << "demo: " << message << '\n';
    }
    return 1;
}
