// What the benchmark programs share: the clocks, the median and percentiles of a set of samples,
// the order in which methods take their turns, and the row of a table. Header-only, with
// inline functions, so that each program includes it without a library of its own.
#ifndef CORVANE_BENCH_HARNESS_HPP
#define CORVANE_BENCH_HARNESS_HPP

#include <time.h> // clock_gettime, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace harness {

inline double clock_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Wall time, in microseconds and in seconds, from an arbitrary origin.
inline double now_us() {
    return clock_us(CLOCK_MONOTONIC);
}
inline double now_s() {
    return now_us() / 1e6;
}

// The CPU time of every thread of this process.
inline double cpu_us() {
    return clock_us(CLOCK_PROCESS_CPUTIME_ID);
}

// The middle sample (the mean of the two middle ones for an even count); 0 without samples.
inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The sample nearest the fraction p (0 to 1) of the sorted samples; 0 without samples.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// The turns of n methods in an order that changes each round and is the same in every run, so
// that the drift of the machine spreads evenly over the methods.
class Turns {
public:
    explicit Turns(size_t n) : order_(n) {
        for (size_t i = 0; i < n; ++i)
            order_[i] = i;
    }
    // The next round's order.
    const std::vector<size_t>& next() {
        for (size_t i = order_.size(); i > 1; --i) {
            seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
            std::swap(order_[i - 1], order_[static_cast<size_t>(seed_ >> 33) % i]);
        }
        return order_;
    }

private:
    std::vector<size_t> order_;
    unsigned long long seed_ = 0x9e3779b97f4a7c15ULL;
};

// One row of a table: the name, the figure, its ratio and a note, each already text.
inline void print_row(const std::string& name, const std::string& value, const std::string& ratio,
                      const std::string& note = "") {
    std::printf("  %-62s %16s %9s  %s\n", name.c_str(), value.c_str(), ratio.c_str(), note.c_str());
}

// A figure as text: "%.0f /s", "%.1f us", "%.3fx", "%.2f" or "%.0f B".
enum class Unit { rate, us, ratio, plain, bytes };
inline std::string fmt(Unit unit, double v) {
    char buf[64];
    switch (unit) {
    case Unit::rate:
        std::snprintf(buf, sizeof buf, "%.0f /s", v);
        break;
    case Unit::us:
        std::snprintf(buf, sizeof buf, "%.1f us", v);
        break;
    case Unit::ratio:
        std::snprintf(buf, sizeof buf, "%.3fx", v);
        break;
    case Unit::plain:
        std::snprintf(buf, sizeof buf, "%.2f", v);
        break;
    case Unit::bytes:
        std::snprintf(buf, sizeof buf, "%.0f B", v);
        break;
    }
    return buf;
}

} // namespace harness

#endif // CORVANE_BENCH_HARNESS_HPP
