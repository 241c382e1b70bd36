// Runs a CPU-bound job at a low priority and reports what it used. niceness, io_priority and
// no_new_privileges are set by the child before it executes the job; usage() gives the job's CPU
// time, peak memory, faults and context switches, taken by the same call that collected it, and
// run() gives the same figures in CompletedProcess::usage. The last part shows why a child's peak
// memory is not its own when its caller is large: a caller that touched 64 MiB, even after giving
// them back, hands a child started in its memory a peak of at least that much.
#include <corvane.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <sys/mman.h>
#include <sys/resource.h>

namespace {

long long ms(std::chrono::microseconds d) {
    return static_cast<long long>(d.count() / 1000);
}

void print(const char* who, const corvane::ResourceUsage& u) {
    std::cout << who << ": user " << ms(u.user_time) << " ms, system " << ms(u.system_time)
              << " ms, peak " << u.max_rss / 1024 << " KiB, faults " << u.minor_faults << " minor "
              << u.major_faults << " major, switches " << u.voluntary_switches << " voluntary "
              << u.involuntary_switches << " involuntary\n";
}

// The caller's own peak resident memory, in bytes.
std::uint64_t own_peak() {
    struct rusage ru {};
    (void)getrusage(RUSAGE_SELF, &ru);
    return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
}

} // namespace

int main() {
    using namespace corvane;
    int failures = 0;
    auto expect = [&failures](bool ok, const char* what) {
        if (!ok) {
            std::cerr << "usage: unexpected: " << what << '\n';
            ++failures;
        }
    };
    try {
        // A job that only computes, kept out of the way of interactive work.
        Popen job({"sh", "-c", "i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done"}, niceness{10},
                  io_priority{IoClass::idle}, no_new_privileges{});
        expect(job.wait() == 0, "the job's return code");
        const ResourceUsage& u = job.usage();
        print("job", u);
        expect(u.user_time + u.system_time > std::chrono::microseconds(0), "the job's CPU time");
        expect(u.max_rss > 0, "the job's peak memory");

        CompletedProcess sorted = run({"sort"}, input_text{"b\na\n"}, output{PIPE});
        print("sort", sorted.usage);
        expect(sorted.output == "a\nb\n", "sort's output");

        // The trap: touch 64 MiB, give them back, start a program that uses almost nothing.
        const size_t size = size_t{64} << 20;
        void* mem =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem != MAP_FAILED) {
            std::memset(mem, 1, size);
            (void)::munmap(mem, size);
        }
        CompletedProcess tiny = run({"true"});
        std::cout << "caller's own peak " << own_peak() / 1024 << " KiB; true reports a peak of "
                  << tiny.usage.max_rss / 1024 << " KiB: the larger of what it inherited and "
                  << "what it used\n";
        expect(tiny.usage.max_rss > 0, "true's peak memory");
    } catch (const std::exception& e) {
        std::cerr << "usage: " << e.what() << '\n';
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
