// corvane/usage.hpp: what a finished child used (ResourceUsage): CPU time, peak memory, page
// faults and context switches. Beside the errors at the bottom of the tree: it includes only the
// configuration, so that the handle and the run-to-end results can both carry it.
#ifndef CORVANE_USAGE_HPP
#define CORVANE_USAGE_HPP

#include <corvane/config.hpp>

#include <chrono>  // std::chrono::microseconds
#include <cstdint> // std::uint64_t

CORVANE_NAMESPACE_BEGIN

/// The resources a child used, taken when it was collected (the kernel's figures for the child
/// and those of its descendants it waited for), or, for a child in a cgroup of its own, the
/// cgroup's figures for the whole tree. A figure the source does not give stays zero.
struct ResourceUsage {
    /// CPU time spent in user mode.
    std::chrono::microseconds user_time{};
    /// CPU time spent in the kernel on the child's behalf.
    std::chrono::microseconds system_time{};
    /// Peak resident memory, in bytes. From wait4 on Linux it includes what the child held as
    /// it executed the program: at least the caller's own peak for a child started in the
    /// caller's memory, the caller's resident size for a forked one.
    std::uint64_t max_rss = 0;
    /// Page faults served without reading from disk.
    std::uint64_t minor_faults = 0;
    /// Page faults that needed a read.
    std::uint64_t major_faults = 0;
    /// Times the child gave up the CPU by itself (waiting for something).
    std::uint64_t voluntary_switches = 0;
    /// Times the scheduler took the CPU away.
    std::uint64_t involuntary_switches = 0;
};

CORVANE_NAMESPACE_END

#endif // CORVANE_USAGE_HPP
