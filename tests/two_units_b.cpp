// The second unit of test_two_units, built with the other launch configuration than the first:
// both configurations of the header live in one program.
#ifdef CORVANE_NO_VFORK
#undef CORVANE_NO_VFORK
#else
#define CORVANE_NO_VFORK 1
#endif

#include <corvane.hpp>

#include "two_units.hpp"

int corvane_second_unit_launch() {
    return static_cast<int>(corvane::check_output("echo Hello").length);
}

bool corvane_second_unit_forks(const char* probe) {
    return launch_forks(probe);
}

bool corvane_second_unit_configured_to_fork() {
    return unit_forks;
}
