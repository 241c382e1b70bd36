// What a collected child used (CPU time, peak memory, faults), on every way of collecting it, and
// the peak-memory figure a child inherits from its caller.
#include "support.hpp"
#include "waiting.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using support::ProcessTest;

const std::string P = support::probe();

// Runs body in a forked copy of this process, so that what it changes (its memory, its ids, a
// system call filter) stays there; what went wrong, as body returns it or as the copy ended.
std::string in_subprocess(const std::function<std::string()>& body) {
    std::pair<int, int> link = util::pipe_cloexec();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == -1)
        return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        (void)::close(link.first);
        std::string wrong;
        try {
            wrong = body();
        } catch (const std::exception& e) {
            wrong = std::string("unexpected exception: ") + e.what() + "\n";
        } catch (...) {
            wrong = "unexpected exception\n";
        }
        (void)util::write_n(link.second, wrong.data(), wrong.size());
        ::_exit(0);
    }
    (void)::close(link.second);
    std::string wrong;
    char buf[4096];
    int n;
    while ((n = util::read_atmost_n(link.first, buf, sizeof buf)) > 0)
        wrong.append(buf, static_cast<size_t>(n));
    (void)::close(link.first);
    int st = 0;
    (void)::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        wrong += "the forked copy ended with status " + std::to_string(st) + "\n";
    return wrong;
}

// What every collected child shows: it mapped and touched pages, and it ran.
void expect_filled(const ResourceUsage& u) {
    EXPECT_GT(u.max_rss, 100u * 1024) << "a program holds more than 100 KiB";
    EXPECT_EQ(u.max_rss % 1024, 0u) << "the kernel counts KiB";
    EXPECT_GT(u.minor_faults, 0u);
    EXPECT_GT((u.user_time + u.system_time).count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Resource usage
// ---------------------------------------------------------------------------------------------

using UsageTest = ProcessTest;

// The kernel splits CPU time between user and system mode by sampling; the total is exact.
TEST_F(UsageTest, BusyChildReportsItsUserTime) {
    Popen p({P.c_str(), "burn", "200"});
    ASSERT_EQ(p.wait(), 0);
    const ResourceUsage& u = p.usage();
    EXPECT_GE(u.user_time, 180ms);
    EXPECT_LE(u.user_time, 220ms);
    EXPECT_LE(u.user_time + u.system_time, 240ms);
}

// A row: one way of collecting a child, and the usage it leaves.
struct CollectCase {
    friend void PrintTo(const CollectCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    ResourceUsage (*collect)();
};

// The probe, ended (not yet collected) once this returns.
std::unique_ptr<Popen> ended_probe() {
    std::unique_ptr<Popen> p(new Popen({P.c_str(), "exit", "0"}));
    support::wait_ended(p->pid());
    return p;
}

const CollectCase collect_cases[] = {
    {"wait",
     [] {
         Popen p({P.c_str(), "exit", "0"});
         (void)p.wait();
         return p.usage();
     }},
    {"wait_with_limit",
     [] {
         Popen p({P.c_str(), "exit", "0"});
         (void)p.wait(30s);
         return p.usage();
     }},
    {"poll",
     [] {
         std::unique_ptr<Popen> p = ended_probe();
         (void)p->poll();
         return p->usage();
     }},
    {"try_wait",
     [] {
         std::unique_ptr<Popen> p = ended_probe();
         EXPECT_TRUE(p->try_wait().has_value());
         return p->usage();
     }},
    {"kill_then_wait",
     [] {
         Popen p({P.c_str(), "sleep", "30000"});
         p.kill(SIGKILL);
         EXPECT_EQ(p.wait(), SIGKILL);
         return p.usage();
     }},
    {"stop",
     [] {
         Popen p({P.c_str(), "sleep", "30000"});
         EXPECT_EQ(p.stop(10s), SIGTERM);
         return p.usage();
     }},
    {"communicate",
     [] {
         Popen p({P.c_str(), "echo"}, input{PIPE}, output{PIPE});
         EXPECT_EQ(support::text(p.communicate("abc").first), "abc");
         return p.usage();
     }},
    {"communicate_with_limit",
     [] {
         Popen p({P.c_str(), "echo"}, input{PIPE}, output{PIPE});
         (void)p.communicate("abc", 3, 30s);
         return p.usage();
     }},
    {"stream",
     [] {
         Popen p({P.c_str(), "spew", "10"}, output{PIPE}, error{PIPE});
         (void)p.stream([](std::string_view) {}, [](std::string_view) {});
         return p.usage();
     }},
    {"wait_any",
     [] {
         Popen slow({P.c_str(), "sleep", "30000"});
         Popen fast({P.c_str(), "exit", "0"});
         Popen* done = wait_any({&slow, &fast});
         EXPECT_EQ(done, &fast);
         slow.kill(SIGKILL);
         (void)slow.wait();
         expect_filled(slow.usage());
         return done->usage();
     }},
    {"run",
     [] {
         return run({P.c_str(), "exit", "3"}).usage;
     }},
    {"run_with_input",
     [] {
         return run({P.c_str(), "echo"}, input_text{"abc"}, output{PIPE}).usage;
     }},
    {"pipeline",
     [] {
         Pipeline pl;
         pl.add({P.c_str(), "spew", "10"}, error{DEVNULL}).add({P.c_str(), "count"}, output{PIPE});
         pl.start();
         EXPECT_EQ(support::text(pl.communicate().first), "10\n");
         expect_filled(pl[0].usage());
         return pl[1].usage();
     }},
};

class Collecting : public ProcessTest, public ::testing::WithParamInterface<CollectCase> {};

TEST_P(Collecting, RecordsTheUsage) {
    expect_filled(GetParam().collect());
}

INSTANTIATE_TEST_SUITE_P(Table, Collecting, ::testing::ValuesIn(collect_cases),
                         support::case_name<CollectCase>);

TEST_F(UsageTest, OnlyACollectedChildHasUsage) {
    const std::string want = "corvane: usage: the child has not been collected";
    auto message = [](const Popen& p) {
        try {
            (void)p.usage();
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    Popen deferred({P.c_str(), "exit", "0"}, defer_spawn{true});
    EXPECT_EQ(message(deferred), want);
    Popen running({P.c_str(), "sleep", "30000"});
    EXPECT_EQ(message(running), want);
    EXPECT_EQ(running.poll(), 0);
    EXPECT_EQ(message(running), want);
    running.kill(SIGKILL);
    (void)running.wait();
    EXPECT_EQ(message(running), "no exception");
    // A moved handle takes the figures with it.
    const ResourceUsage before = running.usage();
    Popen moved(std::move(running));
    EXPECT_EQ(moved.usage().max_rss, before.max_rss);
    EXPECT_EQ(moved.usage().minor_faults, before.minor_faults);
}

// Collected by someone else, the child left its figures there: every one reads zero.
TEST_F(UsageTest, LostStatusLeavesZeros) {
    Popen p({P.c_str(), "exit", "0"});
    support::wait_ended(p.pid());
    int st = 0;
    ASSERT_EQ(::waitpid(p.pid(), &st, 0), p.pid());
    EXPECT_EQ(p.wait(), 0);
    ASSERT_TRUE(p.status_lost());
    const ResourceUsage& u = p.usage();
    EXPECT_EQ(u.max_rss, 0u);
    EXPECT_EQ(u.minor_faults, 0u);
    EXPECT_EQ(u.user_time.count() + u.system_time.count(), 0);
}

// A line of /proc/self/status, in bytes ("VmHWM", "VmRSS").
std::uint64_t status_bytes(const std::string& key) {
    std::istringstream in(support::read_file("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    return 0;
}

// The peak-memory trap. A child started in the caller's memory (CLONE_VM|CLONE_VFORK, as
// posix_spawn does too) reports at least the caller's own peak: exec records the high-water mark
// of the address space it leaves, which is the caller's. A forked child's copy holds the caller's
// resident pages at the fork, not its past peak. Shown in a copy of this process that touched
// 128 MiB and gave them back.
TEST_F(UsageTest, PeakMemoryOfAChildIncludesWhatItInherits) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
        GTEST_SKIP() << "valgrind turns the shared-memory launch into a fork";
    const std::string wrong = in_subprocess([] {
        constexpr size_t touched = size_t{128} << 20;
        void* mem =
            ::mmap(nullptr, touched, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return std::string("mmap failed\n");
        std::memset(mem, 1, touched);
        (void)::munmap(mem, touched);
        const std::uint64_t peak = status_bytes("VmHWM");
        const std::uint64_t resident = status_bytes("VmRSS");
        std::ostringstream out;
        Popen direct({P.c_str(), "exit", "0"});
        (void)direct.wait();
        Popen forked({P.c_str(), "exit", "0"}, preexec_func{[] {}});
        (void)forked.wait();
        const std::uint64_t shared_rss = direct.usage().max_rss;
        const std::uint64_t forked_rss = forked.usage().max_rss;
        const std::string figures = " (peak " + std::to_string(peak >> 20) + " MiB, resident " +
                                    std::to_string(resident >> 20) + " MiB, shared-memory " +
                                    std::to_string(shared_rss >> 20) + " MiB, forked " +
                                    std::to_string(forked_rss >> 20) + " MiB)\n";
        if (peak < touched)
            out << "the copy's peak is below what it touched" << figures;
        if (forked_rss >= peak / 2 || forked_rss > resident + (size_t{32} << 20))
            out << "the forked child carries more than the copy's resident memory" << figures;
#ifdef CORVANE_HAVE_VFORK_LAUNCH
        if (shared_rss < peak)
            out << "the shared-memory child reports less than the caller's peak" << figures;
#else
        if (shared_rss >= peak / 2)
            out << "the forked child carries the caller's peak" << figures;
#endif
        return out.str();
    });
    EXPECT_EQ(wrong, "");
}

} // namespace
