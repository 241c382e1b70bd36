// A unit as a user writes it: capture a command's output.
#include <corvane.hpp>

#include <cstdio>

int main() {
    const corvane::Buffer out = corvane::check_output("echo hello");
    (void)std::fwrite(out.buf.data(), 1, out.length, stdout);
    return 0;
}
