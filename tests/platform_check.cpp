// Built for other x86 ABIs than the one under test (x32, i386): the header must build there
// without the shared-memory launch, and where the machine can run the result, launches work.
#include <corvane.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#ifdef CORVANE_HAVE_VFORK_LAUNCH
#error "the shared-memory launch is built for Linux on x86-64 only"
#endif

int main() {
    corvane::Buffer out = corvane::check_output("echo hello");
    if (std::string(out.buf.data(), out.length) != "hello\n") {
        std::fprintf(stderr, "check_output gave the wrong text\n");
        return 1;
    }
    try {
        corvane::Popen p({"/nonexistent/corvane-platform-check"});
        std::fprintf(stderr, "a missing program was launched\n");
        return 1;
    } catch (const corvane::CalledProcessError& e) {
        const std::string want = std::string("execve failed : ") + std::strerror(ENOENT);
        if (e.what() != want) {
            std::fprintf(stderr, "wrong report: %s\n", e.what());
            return 1;
        }
    }
    std::puts("fork path works");
    return 0;
}
