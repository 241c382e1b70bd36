// Reads a child's output line by line while it runs. The parent's handles are unbuffered unless
// bufsize says otherwise, and an unbuffered fgets makes one read system call per byte; with
// bufsize{8192} it reads in blocks of 8 KiB, which for lines is many times faster.
#include <corvane.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

int main() {
    using namespace corvane;
    try {
        Popen seq({"seq", "1", "100000"}, output{PIPE}, bufsize{8192});
        long long count = 0;
        long long sum = 0;
        char line[64];
        while (std::fgets(line, sizeof line, seq.output()) != nullptr) {
            ++count;
            sum += std::strtoll(line, nullptr, 10);
        }
        // End of file on the pipe: the child has closed its output. Collect it.
        const int code = seq.wait();
        std::cout << count << " lines, sum " << sum << ", seq returned " << code << '\n';
        return code == 0 && count == 100000 && sum == 5000050000LL ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "read_lines: " << e.what() << '\n';
        return 1;
    }
}
