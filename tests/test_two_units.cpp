// The header is included by two translation units of one program (see two_units_b.cpp):
// every namespace-scope definition must be inline or a template for this to link.
#include "support.hpp"

int corvane_second_unit_launch();

namespace {
using support::ProcessTest;
class TwoUnits : public ProcessTest {};

TEST_F(TwoUnits, BothUnitsLaunch) {
    corvane::Buffer b = corvane::check_output(std::string(support::probe()) + " exit 0");
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(corvane_second_unit_launch(), 6);
}
} // namespace
