// The launch-throughput rows of corvane's fork path: this unit is built with CORVANE_NO_VFORK.
#include <corvane.hpp>

#include "bench_spawn.hpp"

namespace bench_spawn {

double corvane_fork(int n, int k) {
    return handle_loop<corvane::Popen>(n, k, [] { return corvane::Popen({"/bin/true"}); });
}

double corvane_fork_overlap(int n, int k) {
    return handle_loop<corvane::Popen>(
        n, k, [] { return corvane::Popen({"/bin/true"}, corvane::overlap_exec{}); });
}

} // namespace bench_spawn
