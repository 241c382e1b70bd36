// corvane/attributes.hpp: the launch options that set how the child is scheduled and what it may
// gain: its niceness, its CPU affinity, its I/O priority, and no_new_privileges. Beside the other
// launch options: it includes only the configuration; the settings record reads them.
#ifndef CORVANE_ATTRIBUTES_HPP
#define CORVANE_ATTRIBUTES_HPP

#include <corvane/config.hpp>

#include <cstddef>          // size_t
#include <initializer_list> // std::initializer_list
#include <vector>           // std::vector

CORVANE_NAMESPACE_BEGIN

/// The child's niceness, from -20 (first served) to 19 (last), set as an absolute value with
/// setpriority(PRIO_PROCESS): not an increment over the caller's, as nice(2) would add.
/// A value outside -20 to 19 throws std::invalid_argument `corvane: niceness: a niceness is
/// between -20 and 19`. Failure: CalledProcessError `setpriority failed : <strerror>`
/// (`Permission denied` for a value below the caller's without the privilege to lower it).
/// Applied before the ids change, so that a privileged caller may lower it for a child that drops
/// its privileges. Not named nice, which is the C library's function.
struct niceness {
    /// The niceness, -20 to 19.
    niceness(int n); // NOLINT
    /// The niceness.
    int value;
};

/// The CPUs the child may run on (sched_setaffinity), by number from 0.
/// The set is built when the option is made. An empty set, a negative number or one from 1024
/// (glibc's CPU_SETSIZE) on throws std::invalid_argument (`corvane: cpu_affinity: the set is
/// empty`, `corvane: cpu_affinity: a CPU number is not negative`, `corvane: cpu_affinity: CPU N is
/// beyond the 1024 a set can hold`). Failure: CalledProcessError `sched_setaffinity failed :
/// <strerror>` (`Invalid argument` when none of the CPUs exists or may be used by the caller).
/// Outside Linux: `Function not implemented`.
struct cpu_affinity {
    /// The CPU numbers: `cpu_affinity{0, 2}`, or a vector of them; repeats count once.
    ///@{
    cpu_affinity(const std::vector<int>& cpus); // NOLINT
    cpu_affinity(std::initializer_list<int> cpus) : cpu_affinity(std::vector<int>(cpus)) {}
    ///@}
    /// The largest set: CPU numbers 0 to 1023, as glibc's cpu_set_t holds.
    static constexpr int max_cpus = 1024;
    /// The set as the kernel reads it: with W the bits of an unsigned long, bit n % W of word
    /// n / W stands for CPU n.
    std::vector<unsigned long> mask;
};

/// The I/O scheduling classes of io_priority, as the kernel numbers them.
enum class IoClass : int {
    /// Served first, at one of 8 levels (0 the highest); needs CAP_SYS_NICE or CAP_SYS_ADMIN.
    realtime = 1,
    /// The default class, at one of 8 levels (0 the highest, 4 the usual).
    best_effort = 2,
    /// Served only when no other class asks for the disk; it has no levels (the one given is
    /// dropped).
    idle = 3,
};

/// The child's I/O priority (ioprio_set, Linux): a class and a level from 0 (highest) to 7.
/// A class outside IoClass or a level outside 0 to 7 throws std::invalid_argument (`corvane:
/// io_priority: not an I/O scheduling class`, `corvane: io_priority: a level is between 0 and
/// 7`). Failure: CalledProcessError `ioprio_set failed : <strerror>` (`Operation not permitted`
/// for realtime without the privilege). Applied before the ids change, like niceness. Outside
/// Linux: `Function not implemented`.
struct io_priority {
    /// The class and its level: `io_priority{IoClass::best_effort, 7}`,
    /// `io_priority{IoClass::idle}`.
    io_priority(IoClass io_class, int level = 4); // NOLINT
    /// The priority as the kernel takes it: the class shifted by 13, or'd with the level.
    int value = 0;
};

/// The child and everything it executes can never gain privileges: set-user-id and set-group-id
/// bits and file capabilities give nothing (prctl PR_SET_NO_NEW_PRIVS, Linux). Kept across fork
/// and exec, and cannot be undone.
/// Failure: CalledProcessError `prctl failed : <strerror>`; outside Linux `Function not
/// implemented`.
struct no_new_privileges {
    /// Sets it unless v is false.
    no_new_privileges(bool v = true) : value(v) {} // NOLINT
    /// Whether it is set.
    bool value;
};

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/attributes.ipp>
#endif

#endif // CORVANE_ATTRIBUTES_HPP
