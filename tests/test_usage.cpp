// What a collected child used (CPU time, peak memory, faults), on every way of collecting it, and
// the peak-memory figure a child inherits from its caller; then the scheduling and privilege
// attributes (niceness, CPU affinity, I/O priority, no_new_privileges) as the program sees them,
// the checks of their arguments, and each one's failure as the launch reports it.
#include "support.hpp"
#include "waiting.hpp"

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using support::ProcessTest;

const std::string P = support::probe();

bool is_root() {
    return ::geteuid() == 0;
}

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

// Another thread may ask while one waits: it sees the refusal until the figures are complete.
TEST_F(UsageTest, AskedWhileAnotherThreadWaits) {
    Popen p({P.c_str(), "sleep", "50"});
    std::uint64_t seen = 0;
    std::thread asker([&] {
        for (;;) {
            try {
                seen = p.usage().max_rss;
                return;
            } catch (const std::logic_error&) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    EXPECT_EQ(p.wait(), 0);
    asker.join();
    EXPECT_EQ(seen, p.usage().max_rss);
    EXPECT_GT(seen, 0u);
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

// ---------------------------------------------------------------------------------------------
// Scheduling and privilege attributes
// ---------------------------------------------------------------------------------------------

using Sched = std::map<std::string, std::string>;

// Whether every directory on the way to `path`, and the file itself, lets anyone search or
// execute it.
bool anyone_can_run(const std::filesystem::path& path) {
    for (std::filesystem::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
    }
    return true;
}

// The probe, where an unprivileged id can execute it: the built one when anyone may, else a copy
// in a directory that anyone may enter (made once per process, removed at its end).
const std::string& public_probe() {
    static const std::string path = [] {
        if (anyone_can_run(P))
            return P;
        static support::TempDir dir;
        (void)::chmod(dir.path.c_str(), 0755);
        const std::string copy = dir / "probe";
        std::filesystem::copy_file(P, copy, std::filesystem::copy_options::overwrite_existing);
        (void)::chmod(copy.c_str(), 0755);
        return copy;
    }();
    return path;
}

// Runs `probe sched` with the options: its "key value" lines by key.
template <typename... Opts>
Sched sched(Opts&&... opts) {
    Popen p({public_probe().c_str(), "sched"}, output{PIPE}, std::forward<Opts>(opts)...);
    const std::string text = support::text(p.communicate().first);
    EXPECT_EQ(p.retcode(), 0) << "probe sched failed";
    Sched out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t cut = line.find(' ');
        out[line.substr(0, cut)] = cut == std::string::npos ? "" : line.substr(cut + 1);
    }
    return out;
}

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

std::string cpu_list(const std::vector<int>& cpus) {
    std::string out;
    for (int cpu : cpus)
        out += (out.empty() ? "" : " ") + std::to_string(cpu);
    return out;
}

// The first and the last CPU this process may use (one, on a machine with one).
std::vector<int> two_cpus() {
    const std::vector<int> all = allowed_cpus();
    std::vector<int> two = {all.front()};
    if (all.size() > 1)
        two.push_back(all.back());
    return two;
}

constexpr uid_t unprivileged = 65534;

// A row: the options under test, and the lines of `probe sched` they change; every other line
// reads as it does for a child launched without them.
struct SchedCase {
    friend void PrintTo(const SchedCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    bool needs_root;
    Sched (*launch)();
    Sched (*changed)();
};

const SchedCase sched_cases[] = {
    {"niceness", false, [] { return sched(niceness{7}); },
     [] {
         return Sched{{"nice", "7"}};
     }},
    {"niceness_is_absolute", false,
     [] {
         // A second option replaces the first; neither adds to the caller's.
         return sched(niceness{3}, niceness{5});
     },
     [] {
         return Sched{{"nice", "5"}};
     }},
    {"lower_niceness", true, [] { return sched(niceness{-4}); },
     [] {
         return Sched{{"nice", "-4"}};
     }},
    // Set before the ids change: the child keeps a priority it could not have set itself.
    {"lower_niceness_then_unprivileged", true,
     [] { return sched(niceness{-4}, user_id{unprivileged}); },
     [] {
         return Sched{{"nice", "-4"}};
     }},
    {"one_cpu", false, [] { return sched(cpu_affinity{allowed_cpus().front()}); },
     [] {
         return Sched{{"cpus", std::to_string(allowed_cpus().front())}};
     }},
    {"two_cpus_repeated", false,
     [] {
         std::vector<int> cpus = two_cpus();
         cpus.push_back(cpus.front());
         return sched(cpu_affinity{cpus});
     },
     [] {
         return Sched{{"cpus", cpu_list(two_cpus())}};
     }},
    // A CPU that is not there is left out, as long as one of the set is.
    {"cpus_with_a_missing_one", false,
     [] {
         return sched(cpu_affinity{allowed_cpus().front(), cpu_affinity::max_cpus - 1});
     },
     [] {
         return Sched{{"cpus", std::to_string(allowed_cpus().front())}};
     }},
    {"idle_io", false, [] { return sched(io_priority{IoClass::idle}); },
     [] {
         return Sched{{"ioprio", std::to_string(3 << 13)}};
     }},
    {"best_effort_io", false,
     [] {
         return sched(io_priority{IoClass::best_effort, 7});
     },
     [] {
         return Sched{{"ioprio", std::to_string((2 << 13) | 7)}};
     }},
    {"realtime_io", true,
     [] {
         return sched(io_priority{IoClass::realtime, 0});
     },
     [] {
         return Sched{{"ioprio", std::to_string(1 << 13)}};
     }},
    {"no_new_privileges", false, [] { return sched(no_new_privileges{}); },
     [] {
         return Sched{{"nnp", "1"}};
     }},
    {"no_new_privileges_false", false, [] { return sched(no_new_privileges{false}); },
     [] { return Sched{}; }},
    {"all_at_once", false,
     [] {
         return sched(niceness{9}, cpu_affinity{allowed_cpus().front()},
                      io_priority{IoClass::best_effort, 6}, no_new_privileges{});
     },
     [] {
         return Sched{{"nice", "9"},
                      {"cpus", std::to_string(allowed_cpus().front())},
                      {"ioprio", std::to_string((2 << 13) | 6)},
                      {"nnp", "1"}};
     }},
};

class ProgramSees : public ProcessTest, public ::testing::WithParamInterface<SchedCase> {};

TEST_P(ProgramSees, OnlyWhatTheAttributeChanges) {
    const SchedCase& c = GetParam();
    if (c.needs_root && !is_root())
        GTEST_SKIP() << "the case needs root";
    Sched want = sched();
    ASSERT_EQ(want.size(), 4u) << "probe sched gives four lines";
    EXPECT_EQ(want["cpus"], cpu_list(allowed_cpus())) << "a child inherits the caller's CPUs";
    for (const auto& kv : c.changed())
        want[kv.first] = kv.second;
    EXPECT_EQ(c.launch(), want);
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramSees, ::testing::ValuesIn(sched_cases),
                         support::case_name<SchedCase>);

// A row: an option made with arguments it refuses, and the message.
struct BadArgumentCase {
    friend void PrintTo(const BadArgumentCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    void (*make)();
    const char* message;
};

const BadArgumentCase bad_argument_cases[] = {
    {"niceness_above_19", [] { (void)niceness{20}; },
     "corvane: niceness: a niceness is between -20 and 19"},
    {"niceness_below_minus_20", [] { (void)niceness{-21}; },
     "corvane: niceness: a niceness is between -20 and 19"},
    {"affinity_empty", [] { (void)cpu_affinity{std::vector<int>{}}; },
     "corvane: cpu_affinity: the set is empty"},
    {"affinity_negative",
     [] {
         (void)cpu_affinity{0, -1};
     },
     "corvane: cpu_affinity: a CPU number is not negative"},
    {"affinity_beyond_the_set", [] { (void)cpu_affinity{cpu_affinity::max_cpus}; },
     "corvane: cpu_affinity: CPU 1024 is beyond the 1024 a set can hold"},
    {"io_class_none", [] { (void)io_priority{static_cast<IoClass>(0)}; },
     "corvane: io_priority: not an I/O scheduling class"},
    {"io_class_unknown",
     [] {
         (void)io_priority{static_cast<IoClass>(4), 0};
     },
     "corvane: io_priority: not an I/O scheduling class"},
    {"io_level_8",
     [] {
         (void)io_priority{IoClass::best_effort, 8};
     },
     "corvane: io_priority: a level is between 0 and 7"},
    {"io_level_negative",
     [] {
         (void)io_priority{IoClass::realtime, -1};
     },
     "corvane: io_priority: a level is between 0 and 7"},
};

class BadArgument : public ::testing::TestWithParam<BadArgumentCase> {};

TEST_P(BadArgument, ThrowsInvalidArgument) {
    try {
        GetParam().make();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadArgument, ::testing::ValuesIn(bad_argument_cases),
                         support::case_name<BadArgumentCase>);

// ---------------------------------------------------------------------------------------------
// Failures in the child
// ---------------------------------------------------------------------------------------------

#if defined(__x86_64__)
constexpr unsigned audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned audit_arch = 0;
#endif

// Makes prctl(PR_SET_NO_NEW_PRIVS) fail with EPERM in this process and every child it starts,
// raw system call or not; everything else passes. Installed without no_new_privs itself, which
// takes CAP_SYS_ADMIN.
std::string refuse_no_new_privs() {
    auto stmt = [](unsigned code, unsigned k) {
        return sock_filter{static_cast<__u16>(code), 0, 0, k};
    };
    auto jump = [](unsigned code, unsigned k, unsigned char jt, unsigned char jf) {
        return sock_filter{static_cast<__u16>(code), jt, jf, k};
    };
    const unsigned arg0 = offsetof(seccomp_data, args); // the low half on a little-endian machine
    sock_filter code[] = {
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
        stmt(BPF_LD | BPF_W | BPF_ABS, arg0),
        jump(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_NO_NEW_PRIVS, 0, 1),
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
        return std::string("cannot install the filter: ") + std::strerror(errno) + "\n";
    return "";
}

std::string drop_to_unprivileged() {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(unprivileged, unprivileged, unprivileged) != 0 ||
        ::setresuid(unprivileged, unprivileged, unprivileged) != 0)
        return std::string("cannot drop privileges: ") + std::strerror(errno) + "\n";
    return "";
}

// Where a case runs: here, in a forked copy of this process that first drops to an unprivileged
// user, or in one that refuses no_new_privs.
enum class Where { here, dropped, refusing_no_new_privs };

struct FailureCase {
    friend void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    Where where;
    const char* step;
    int err;
    void (*launch)();
};

// Launches the probe with the options, expecting the launch to throw.
template <typename... Opts>
void launch_expecting_failure(Opts&&... opts) {
    Popen p({P.c_str(), "exit", "0"}, std::forward<Opts>(opts)...);
    (void)p.wait();
}

const FailureCase failure_cases[] = {
    // The kernel keeps the CPUs of the set that exist and may be used: none is left.
    {"affinity_only_to_missing_cpus", Where::here, "sched_setaffinity", EINVAL,
     [] { launch_expecting_failure(cpu_affinity{cpu_affinity::max_cpus - 1}); }},
    {"lower_niceness_unprivileged", Where::dropped, "setpriority", EACCES,
     [] { launch_expecting_failure(niceness{-1}); }},
    {"realtime_io_unprivileged", Where::dropped, "ioprio_set", EPERM,
     [] {
         launch_expecting_failure(io_priority{IoClass::realtime, 4});
     }},
    // The child sets the niceness first, whatever the order of the options; the failure stops
    // the launch there.
    {"niceness_tried_before_io_priority", Where::dropped, "setpriority", EACCES,
     [] {
         launch_expecting_failure(io_priority{IoClass::realtime, 4}, niceness{-1});
     }},
    {"no_new_privileges_refused", Where::refusing_no_new_privs, "prctl", EPERM,
     [] { launch_expecting_failure(no_new_privileges{}); }},
};

// What went wrong with a failing launch, empty when it failed in the house form: the message
// "<call> failed : <strerror>", step() and errno_value() to match, no file, the child collected
// and no descriptor left behind. Checks by hand: it may run in a forked copy.
std::string check_failure(const FailureCase& c) {
    const std::vector<int> before = support::open_fds();
    std::string wrong;
    try {
        c.launch();
        wrong += "the launch succeeded\n";
    } catch (const CalledProcessError& e) {
        const std::string want = std::string(c.step) + " failed : " + std::strerror(c.err);
        if (e.what() != want)
            wrong += "message \"" + std::string(e.what()) + "\", want \"" + want + "\"\n";
        if (e.step() != c.step)
            wrong += "step() \"" + e.step() + "\", want \"" + c.step + "\"\n";
        if (e.errno_value() != c.err)
            wrong += "errno_value() " + std::to_string(e.errno_value()) + ", want " +
                     std::to_string(c.err) + "\n";
        if (!e.filename().empty())
            wrong += "filename() \"" + e.filename() + "\", want none\n";
    }
    if (support::open_fds() != before)
        wrong += "descriptors changed\n";
    errno = 0;
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
        wrong += "a child was left uncollected\n";
    return wrong;
}

class LaunchFailure : public ProcessTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LaunchFailure, ReportsTheCallThatFailed) {
    const FailureCase& c = GetParam();
    if (c.where != Where::here && !is_root())
        GTEST_SKIP() << "the case needs root";
    if (c.where == Where::refusing_no_new_privs && audit_arch == 0)
        GTEST_SKIP() << "no system call filter written for this architecture";
    if (c.where == Where::here && allowed_cpus().back() >= cpu_affinity::max_cpus - 1)
        GTEST_SKIP() << "every CPU number exists here";
    std::string wrong;
    switch (c.where) {
    case Where::here:
        wrong = check_failure(c);
        break;
    case Where::dropped:
        wrong = in_subprocess([&] {
            const std::string dropped = drop_to_unprivileged();
            return dropped.empty() ? check_failure(c) : dropped;
        });
        break;
    case Where::refusing_no_new_privs:
        wrong = in_subprocess([&] {
            const std::string filtered = refuse_no_new_privs();
            return filtered.empty() ? check_failure(c) : filtered;
        });
        break;
    }
    EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchFailure, ::testing::ValuesIn(failure_cases),
                         support::case_name<FailureCase>);

} // namespace
