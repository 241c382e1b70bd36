// corvane/impl/attributes.ipp: the checks of the scheduling and privilege options, and the CPU
// set built from a list. Included by attributes.hpp in header-only mode, built once by
// src/corvane.cpp in compiled mode.
#ifndef CORVANE_IMPL_ATTRIBUTES_IPP
#define CORVANE_IMPL_ATTRIBUTES_IPP

#include <corvane/attributes.hpp>

#include <stdexcept> // std::invalid_argument
#include <string>    // std::to_string

CORVANE_NAMESPACE_BEGIN

CORVANE_INLINE niceness::niceness(int n) : value(n) {
    if (n < -20 || n > 19)
        throw std::invalid_argument("corvane: niceness: a niceness is between -20 and 19");
}

CORVANE_INLINE cpu_affinity::cpu_affinity(const std::vector<int>& cpus) {
    if (cpus.empty())
        throw std::invalid_argument("corvane: cpu_affinity: the set is empty");
    constexpr size_t word_bits = 8 * sizeof(unsigned long);
    for (int cpu : cpus) {
        if (cpu < 0)
            throw std::invalid_argument("corvane: cpu_affinity: a CPU number is not negative");
        if (cpu >= max_cpus)
            throw std::invalid_argument("corvane: cpu_affinity: CPU " + std::to_string(cpu) +
                                        " is beyond the " + std::to_string(max_cpus) +
                                        " a set can hold");
        const size_t n = static_cast<size_t>(cpu);
        // Only the words up to the highest CPU: the kernel clears the rest of its own set.
        if (mask.size() <= n / word_bits)
            mask.resize(n / word_bits + 1, 0UL);
        mask[n / word_bits] |= 1UL << (n % word_bits);
    }
}

CORVANE_INLINE io_priority::io_priority(IoClass io_class, int level) {
    const int cls = static_cast<int>(io_class);
    if (cls < static_cast<int>(IoClass::realtime) || cls > static_cast<int>(IoClass::idle))
        throw std::invalid_argument("corvane: io_priority: not an I/O scheduling class");
    if (level < 0 || level > 7)
        throw std::invalid_argument("corvane: io_priority: a level is between 0 and 7");
    // IOPRIO_PRIO_VALUE; the idle class has no levels, and the kernel ignores the one given.
    value = cls << 13 | (io_class == IoClass::idle ? 0 : level);
}

CORVANE_NAMESPACE_END

#endif // CORVANE_IMPL_ATTRIBUTES_IPP
