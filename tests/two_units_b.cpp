#include <corvane.hpp>

int corvane_second_unit_launch() {
    return static_cast<int>(corvane::check_output("echo Hello").length);
}
