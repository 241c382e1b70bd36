// Shared by the two units of test_two_units after each has included the header under its own
// configuration. Everything here has internal linkage: each unit keeps its own copy, built under
// its own configuration.
#pragma once

#include <corvane.hpp>

#include <atomic>

// Forks seen by this program, counted by a pthread_atfork handler (test_two_units.cpp). The
// shared-memory launch (clone) runs no fork handlers; the fork path does.
extern std::atomic<int> corvane_forks_seen;

#if defined(__SANITIZE_THREAD__)
#define CORVANE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_TEST_TSAN 1
#endif
#endif

namespace {

// Whether this unit's configuration forks every launch: asked to, under ThreadSanitizer, or
// where the shared-memory launch does not exist.
#if defined(CORVANE_NO_VFORK) || defined(CORVANE_TEST_TSAN) || !defined(__linux__) ||              \
    !defined(__x86_64__) || defined(__ILP32__)
constexpr bool unit_forks = true;
#else
constexpr bool unit_forks = false;
#endif

// Launches the probe and tells whether the launch forked. The start goes through a pointer the
// compiler cannot see through, so that it is the copy of the library the program actually holds,
// not one the compiler inlined into this unit.
bool launch_forks(const char* probe) {
    corvane::Popen p({probe, "exit", "0"}, corvane::defer_spawn{true});
    void (corvane::Popen::*volatile start)() = &corvane::Popen::start_process;
    const int before = corvane_forks_seen.load();
    (p.*start)();
    const int after = corvane_forks_seen.load();
    (void)p.wait();
    return after != before;
}

} // namespace
