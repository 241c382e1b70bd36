// A program that depends on corvane the way an outside project does: it captures a child's
// output, and checks that the header it compiled against has the version its build system found.
#include <corvane.hpp>

#include <cstdio>
#include <exception>
#include <string>

#define CONSUMER_STR2(x) #x
#define CONSUMER_STR(x) CONSUMER_STR2(x)

int main() {
    const std::string header_version = CONSUMER_STR(CORVANE_VERSION_MAJOR) "." CONSUMER_STR(
        CORVANE_VERSION_MINOR) "." CONSUMER_STR(CORVANE_VERSION_PATCH);
#ifdef CONSUMER_EXPECT_VERSION
    if (header_version != CONSUMER_EXPECT_VERSION) {
        (void)std::fprintf(stderr, "consumer: the header says %s, the build system found %s\n",
                           header_version.c_str(), CONSUMER_EXPECT_VERSION);
        return 1;
    }
#endif
#if defined(CONSUMER_EXPECT_COMPILED) != defined(CORVANE_COMPILED_LIB)
#error "the build system chose the other mode than the one this consumer asked for"
#endif
    try {
        const corvane::Buffer out = corvane::check_output({"echo", "from", "a", "child"});
        const std::string text(out.buf.data(), out.length);
        if (text != "from a child\n") {
            (void)std::fprintf(stderr, "consumer: captured '%s'\n", text.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
#ifdef CORVANE_COMPILED_LIB
    const char* mode = "compiled";
#else
    const char* mode = "header-only";
#endif
    (void)std::printf("consumer: corvane %s (%s) captured a child's output\n",
                      header_version.c_str(), mode);
    return 0;
}
