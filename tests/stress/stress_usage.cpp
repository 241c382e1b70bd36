// Resource usage and the scheduling attributes under load: threads launching at once, each child
// with its own niceness, CPU and I/O priority, read back by the child itself; and usage() asked
// from a second thread while the first waits, many times over. Descriptors and children are
// checked after each case by the fixture.
#include "stress.hpp"

#include <sched.h>

#include <map>
#include <sstream>
#include <stdexcept>

using namespace corvane;

namespace {

constexpr unsigned seed_base = 20261226;

// The CPUs this process may use, ascending.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(static_cast<int>(cpu));
    return cpus;
}

// What `probe sched` prints: its "key value" lines by key.
std::map<std::string, std::string> sched_lines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t cut = line.find(' ');
        out[line.substr(0, cut)] = cut == std::string::npos ? "" : line.substr(cut + 1);
    }
    return out;
}

class Usage : public stress::StressTest {};

// Each launch picks its own attributes; the child must see exactly those, and its usage must
// be filled, however the launches of the other threads interleave.
TEST_F(Usage, ThreadsLaunchingWithTheirOwnAttributes) {
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const int threads = 4;
    const int per_thread = stress::scaled(100);
    stress::Failures fail;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(seed_base + static_cast<unsigned>(t));
            std::uniform_int_distribution<int> nice_value(0, 19);
            std::uniform_int_distribution<size_t> cpu_index(0, cpus.size() - 1);
            std::uniform_int_distribution<int> level(0, 7);
            for (int i = 0; i < per_thread; ++i) {
                const int n = nice_value(rng);
                const int cpu = cpus[cpu_index(rng)];
                const int lv = level(rng);
                const std::string tag =
                    "thread " + std::to_string(t) + " #" + std::to_string(i) + ": ";
                try {
                    Popen p({support::probe(), "sched"}, output{PIPE}, niceness{n},
                            cpu_affinity{cpu}, io_priority{IoClass::best_effort, lv},
                            no_new_privileges{});
                    std::pair<Buffer, Buffer> res = p.communicate();
                    std::map<std::string, std::string> seen = sched_lines(res.first.str());
                    const std::string want_io = std::to_string(2 << 13 | lv);
                    if (p.retcode() != 0 || seen["nice"] != std::to_string(n) ||
                        seen["cpus"] != std::to_string(cpu) || seen["ioprio"] != want_io ||
                        seen["nnp"] != "1")
                        fail.add(tag + "the child saw " + res.first.str());
                    const ResourceUsage& u = p.usage();
                    if (u.max_rss == 0 || u.minor_faults == 0)
                        fail.add(tag + "no usage recorded");
                } catch (const std::exception& e) {
                    fail.add(tag + e.what());
                }
            }
        });
    }
    for (std::thread& th : pool)
        th.join();
    stress::total("launches", static_cast<long>(threads) * per_thread);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
}

// A second thread spins on usage() while the first waits: it never sees a half-written record,
// and what it finally reads is what the waiter reads.
TEST_F(Usage, AskedWhileAnotherThreadWaits) {
    const int rounds = stress::scaled(200);
    stress::Failures fail;
    for (int i = 0; i < rounds; ++i) {
        Popen p({support::probe(), "exit", "0"});
        ResourceUsage seen;
        std::thread asker([&] {
            for (;;) {
                try {
                    seen = p.usage();
                    return;
                } catch (const std::logic_error&) {
                    std::this_thread::yield();
                }
            }
        });
        const int rc = p.wait();
        asker.join();
        const ResourceUsage& u = p.usage();
        if (rc != 0 || seen.max_rss != u.max_rss || seen.minor_faults != u.minor_faults ||
            seen.user_time != u.user_time || u.max_rss == 0)
            fail.add("round " + std::to_string(i) + ": the asker read another record");
    }
    stress::total("launches", rounds);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
}

} // namespace
