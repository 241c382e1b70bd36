// The header is included by two translation units of one program (see two_units_b.cpp), built
// with opposite launch configurations: every namespace-scope definition must be inline or a
// template for this to link, and each unit must keep the launch path it was built for.
#include "support.hpp"
#include "two_units.hpp"

#include <pthread.h>

#include <atomic>

std::atomic<int> corvane_forks_seen{0};

int corvane_second_unit_launch();
bool corvane_second_unit_forks(const char* probe);
bool corvane_second_unit_configured_to_fork();

namespace {
using support::ProcessTest;
class TwoUnits : public ProcessTest {};

TEST_F(TwoUnits, BothUnitsLaunch) {
    corvane::Buffer b = corvane::check_output(std::string(support::probe()) + " exit 0");
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(corvane_second_unit_launch(), 6);
}

void count_fork() {
    corvane_forks_seen.fetch_add(1);
}

TEST_F(TwoUnits, EachUnitKeepsItsOwnLaunchPath) {
    static const int registered = ::pthread_atfork(count_fork, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    if (unit_forks == corvane_second_unit_configured_to_fork())
        GTEST_SKIP() << "both units fork here (ThreadSanitizer or the architecture decides)";
    EXPECT_EQ(launch_forks(support::probe()), unit_forks) << "first unit";
    EXPECT_EQ(corvane_second_unit_forks(support::probe()), !unit_forks) << "second unit";
}
} // namespace
