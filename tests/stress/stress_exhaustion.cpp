// Launches at the edge of the system's resources: no descriptor left for a pipe, argument lists
// and environments too large for execve, no process left for the user. The limits are lowered
// in forked copies of the test process only.
#include "stress.hpp"

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>

#include <sstream>
#include <system_error>
#include <utility>

using namespace corvane;

namespace {

// Fills the gaps below the highest open descriptor, so that a limit of top + 1 + k leaves
// exactly k descriptors to take.
std::vector<int> fill_gaps() {
    std::vector<int> held;
    std::vector<int> open = support::open_fds();
    int top = open.empty() ? 2 : open.back();
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            break;
        if (fd > top) {
            (void)::close(fd);
            break;
        }
        held.push_back(fd);
    }
    return held;
}

// The open descriptors, found without opening one (listing /proc would need a descriptor).
std::vector<int> fds_in_use() {
    std::vector<int> fds;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            fds.push_back(fd);
    return fds;
}

bool set_fd_limit(rlim_t soft) {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return false;
    lim.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

bool no_child_left() {
    int st = 0;
    errno = 0;
    return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

// The fork path (taken with a hook, and always where the shared-memory launch is not built)
// makes a pipe for the child's failure report after the stream redirections. The shared-memory
// path needs one only until it has seen a child share its memory: the case launches once first.
#ifdef CORVANE_HAVE_VFORK_LAUNCH
constexpr bool always_fork = false;
#else
constexpr bool always_fork = true;
#endif

// One kind of launch tried at every descriptor budget: the descriptors its options take (files
// and pipes), whether it forks, and the launch, which returns its failures as text.
struct Attempt {
    const char* name;
    int files;
    int pipes;
    bool hook;
    std::function<std::string()> run;

    // The OSError text while `spare` descriptors are free, empty when the launch fits.
    std::string failure(int spare) const {
        if (spare < files)
            return stress::os_text("File not found: ", EMFILE);
        if (spare < files + 2 * pipes)
            return stress::os_text("pipe failure", EMFILE);
        if ((hook || always_fork) && spare < files + 2 * pipes + 2)
            return stress::os_text("pipe failure", EMFILE);
        return "";
    }
};

std::string expect_records(const Buffer& b, const std::vector<std::string>& want) {
    return support::records(b) == want ? std::string() : std::string("argv differs");
}

std::vector<Attempt> attempts() {
    const std::string probe = support::probe();
    std::vector<Attempt> list;
    list.push_back({"output pipe alone", 0, 1, false, [probe] {
                        return expect_records(check_output({probe.c_str(), "argv", "one"}),
                                              {probe, "argv", "one"});
                    }});
    list.push_back(
        {"three pipes", 0, 3, false, [probe] {
             Popen p({probe.c_str(), "exit", "3"}, input{PIPE}, output{PIPE}, error{PIPE});
             return p.wait() == 3 ? std::string() : std::string("return code");
         }});
    list.push_back(
        {"input pipe, error follows output", 0, 2, false, [probe] {
             Popen p({probe.c_str(), "exit", "0"}, input{PIPE}, output{PIPE}, error{STDOUT});
             return p.wait() == 0 ? std::string() : std::string("return code");
         }});
    // The hook takes the fork path, whose failure report needs a pipe of its own.
    list.push_back({"output pipe and hook", 0, 1, true, [probe] {
                        return expect_records(
                            check_output({probe.c_str(), "argv", "two"}, preexec_func([] {})),
                            {probe, "argv", "two"});
                    }});
    list.push_back({"output file", 1, 0, false, [probe] {
                        Popen p({probe.c_str(), "exit", "0"}, output{"/dev/null"});
                        return p.wait() == 0 ? std::string() : std::string("return code");
                    }});
    return list;
}

// Whether a process holds uid as its real, effective, saved or file-system uid.
bool uid_in_use(uid_t uid) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return true;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string status = support::read_file(std::string("/proc/") + e->d_name + "/status");
        size_t at = status.find("\nUid:");
        if (at == std::string::npos)
            continue;
        std::istringstream ids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
        unsigned long id = 0;
        while (ids >> id)
            found = found || id == uid;
    }
    (void)::closedir(d);
    return found;
}

// The widest run of uids mapped into this user namespace: [first, first + count).
std::pair<unsigned long, unsigned long> widest_uid_range() {
    std::istringstream map(support::read_file("/proc/self/uid_map"));
    std::pair<unsigned long, unsigned long> best{0, 0};
    unsigned long inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count)
        if (count > best.second)
            best = {inside, count};
    if (best.second == 0) // no map to read: the initial namespace
        best = {0, 0xffffffffUL};
    return best;
}

// RLIMIT_NPROC counts every process and thread of the real uid across the system, so a case
// that measures that count needs a uid nobody else has while it runs, a copy of the same case in
// another build included. This process's pid is unique among the living, and so is a uid derived
// from it; it is placed above the ranges systems hand out, and checked unused all the same.
// Returns false when no such uid is found.
bool pick_uid(uid_t& uid) {
    constexpr unsigned long pid_span = 4194304; // the kernel's largest pid_max
    std::pair<unsigned long, unsigned long> range = widest_uid_range();
    unsigned long lo = std::max(range.first, 1000UL);
    unsigned long hi = std::min(range.first + range.second, 0xfffffffeUL); // -1 is no uid
    if (hi > (1UL << 30) + 8 * pid_span)
        lo = std::max(lo, 1UL << 30);
    if (hi <= lo)
        return false;
    const unsigned long size = hi - lo;
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    for (unsigned long k = 0; k < 8; ++k) {
        uid_t candidate = static_cast<uid_t>(lo + (pid + k * pid_span) % size);
        if (!uid_in_use(candidate)) {
            uid = candidate;
            return true;
        }
    }
    return false;
}

// Root is not held to RLIMIT_NPROC: a copy of the test drops to an unprivileged uid of its own
// first (see pick_uid). Returns a skip report when it cannot.
std::string drop_root() {
    if (::geteuid() != 0)
        return "";
    uid_t uid = 0;
    if (!pick_uid(uid))
        return "SKIP: no unused uid to drop to";
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        return "SKIP: cannot drop to uid " + std::to_string(uid) + ": " + std::strerror(errno);
    return "";
}

bool set_process_limit(rlim_t soft) {
    rlimit lim;
    if (getrlimit(RLIMIT_NPROC, &lim) != 0)
        return false;
    lim.rlim_cur = soft;
    return setrlimit(RLIMIT_NPROC, &lim) == 0;
}

} // namespace

class Exhaustion : public stress::StressTest {};

// With 0 to 9 descriptors to spare, every launch either works completely or raises OSError with
// EMFILE, and leaves the descriptor set and the children as they were; with the limit back up,
// every launch works again.
TEST_F(Exhaustion, DescriptorLimitGivesPipeFailureAndLeaksNothing) {
    stress::Outcome res = stress::in_subprocess("descriptor limit", [] {
        stress::Checks c;
        Popen({support::probe(), "exit", "0"}).wait();
        std::vector<int> held = fill_gaps();
        const std::vector<int> before = fds_in_use();
        rlimit original;
        (void)getrlimit(RLIMIT_NOFILE, &original);
        const rlim_t top = static_cast<rlim_t>(before.back());
        const std::vector<Attempt> list = attempts();
        int refused = 0;
        for (int spare = 0; spare <= 9; ++spare) {
            if (!set_fd_limit(top + 1 + static_cast<rlim_t>(spare)))
                return std::string("setrlimit failed: ") + std::strerror(errno);
            for (const Attempt& a : list) {
                const std::string tag =
                    std::string(a.name) + ", " + std::to_string(spare) + " spare: ";
                std::string outcome;
                try {
                    outcome = a.run();
                    c.expect(outcome.empty(), tag + outcome);
                    c.expect(a.failure(spare).empty(), tag + "launched with too few descriptors");
                } catch (const OSError& e) {
                    ++refused;
                    c.expect(e.what() == a.failure(spare), tag + "message '" + e.what() + "'");
                } catch (const std::exception& e) {
                    c.expect(false, tag + "unexpected exception: " + e.what());
                }
                c.expect(fds_in_use() == before, tag + "descriptors changed");
                c.expect(no_child_left(), tag + "a child was left uncollected");
            }
        }
        (void)setrlimit(RLIMIT_NOFILE, &original);
        for (const Attempt& a : list) {
            try {
                std::string outcome = a.run();
                c.expect(outcome.empty(),
                         std::string(a.name) + " after the limit rose: " + outcome);
            } catch (const std::exception& e) {
                c.expect(false, std::string(a.name) + " after the limit rose: " + e.what());
            }
        }
        c.expect(fds_in_use() == before, "descriptors changed after the limit rose");
        c.expect(refused > 0, "no launch was refused");
        stress::Checks::note("descriptor budgets 0-9: " + std::to_string(refused) + " of " +
                             std::to_string(10 * list.size()) + " launches refused with EMFILE");
        for (int fd : held)
            (void)::close(fd);
        return c.text;
    });
    EXPECT_EQ(res.failures, "");
}

// An argument or an environment entry longer than the kernel takes, or lists longer than the
// system's ARG_MAX, make the child fail at execve with E2BIG, on both launch paths.
TEST_F(Exhaustion, ArgumentListTooLargeGivesExecveFailed) {
    const std::string probe = support::probe();
    const std::string want = stress::os_text("execve failed", E2BIG);
    long arg_max = sysconf(_SC_ARG_MAX);
    size_t total = static_cast<size_t>(std::max(arg_max, 8L << 20)) + (1u << 20);
    std::vector<std::string> many{probe, "argv"};
    for (size_t sum = 0; sum < total; sum += 100 * 1024)
        many.push_back(std::string(100 * 1024, 'm'));
    const std::string huge(4u << 20, 'h');
    std::printf("ARG_MAX %ld, %zu arguments of 100 KiB\n", arg_max, many.size() - 2);

    struct Case {
        const char* name;
        std::function<void()> launch;
    };
    std::vector<Case> cases{
        {"one argument of 4 MiB",
         [&] {
             Popen({probe.c_str(), "argv", huge.c_str()});
         }},
        {"one argument of 4 MiB, hook",
         [&] {
             Popen({probe.c_str(), "argv", huge.c_str()}, preexec_func([] {}));
         }},
        {"arguments beyond ARG_MAX", [&] { Popen(many, output{PIPE}); }},
        {"arguments beyond ARG_MAX, hook", [&] { Popen(many, preexec_func([] {})); }},
        {"environment entry of 4 MiB",
         [&] {
             Popen({probe.c_str(), "environ"}, environment{{{"CV_HUGE", huge}}});
         }},
        {"environment entry of 4 MiB, hook",
         [&] {
             Popen({probe.c_str(), "environ"}, environment{{{"CV_HUGE", huge}}},
                   preexec_func([] {}), output{PIPE}, error{PIPE});
         }},
        {"check_output beyond ARG_MAX", [&] { (void)check_output(many); }},
    };
    for (const Case& k : cases) {
        try {
            k.launch();
            ADD_FAILURE() << k.name << ": launched";
        } catch (const CalledProcessError& e) {
            EXPECT_EQ(e.what(), want) << k.name;
        }
    }
    // Just below the limit of one argument the launch still works.
    const std::string largest(128 * 1024 - 1, 'k');
    Buffer b = check_output({probe.c_str(), "argv", largest.c_str()});
    EXPECT_EQ(support::records(b), (std::vector<std::string>{probe, "argv", largest}));
}

// With no process left to the user, both launch paths raise OSError "fork failed" and leak
// nothing.
TEST_F(Exhaustion, ProcessLimitGivesForkFailed) {
    stress::Outcome res = stress::in_subprocess("process limit", [] {
        stress::Checks c;
        std::string dropped = drop_root();
        if (!dropped.empty())
            return dropped;
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return std::string("SKIP: cannot lower RLIMIT_NPROC: ") + std::strerror(errno);
        const std::string probe = support::probe();
        const std::vector<int> before = support::open_fds();
        const std::string want = stress::os_text("fork failed", EAGAIN);
        struct Case {
            const char* name;
            std::function<void()> launch;
        };
        std::vector<Case> cases{
            {"plain",
             [&] {
                 Popen p({probe.c_str(), "exit", "0"});
                 (void)p.wait();
             }},
            {"three pipes",
             [&] {
                 Popen p({probe.c_str(), "exit", "0"}, input{PIPE}, output{PIPE}, error{PIPE});
                 (void)p.wait();
             }},
            {"hook",
             [&] {
                 Popen p({probe.c_str(), "exit", "0"}, output{PIPE}, preexec_func([] {}));
                 (void)p.wait();
             }},
            {"check_output",
             [&] {
                 (void)check_output({probe.c_str(), "argv"});
             }},
        };
        int refused = 0;
        for (const Case& k : cases) {
            try {
                k.launch();
            } catch (const OSError& e) {
                ++refused;
                c.expect(e.what() == want, std::string(k.name) + ": message '" + e.what() + "'");
            } catch (const std::exception& e) {
                c.expect(false, std::string(k.name) + ": unexpected exception: " + e.what());
            }
            c.expect(support::open_fds() == before, std::string(k.name) + ": descriptors");
            c.expect(no_child_left(), std::string(k.name) + ": a child was left uncollected");
        }
        if (refused == 0)
            return std::string("SKIP: the system started processes beyond RLIMIT_NPROC 0 for "
                               "uid ") +
                   std::to_string(::getuid());
        c.expect(refused == static_cast<int>(cases.size()), "some launches were not refused");
        stress::Checks::note("uid " + std::to_string(::getuid()) +
                             ", RLIMIT_NPROC 0: " + std::to_string(refused) + " launches refused");
        return c.text;
    });
    if (res.skipped)
        GTEST_SKIP() << res.failures;
    EXPECT_EQ(res.failures, "");
}

// The exchange with several streams runs in the calling thread: with not one thread to spare it
// still reads both streams whole, and nothing waits for a reader that could not be started.
TEST_F(Exhaustion, ExchangeNeedsNoThreadAtTheThreadLimit) {
    stress::Outcome res = stress::in_subprocess(
        "thread limit",
        [] {
            stress::Checks c;
            std::string dropped = drop_root();
            if (!dropped.empty())
                return dropped;
            const std::string probe = support::probe();
            const std::vector<int> before = support::open_fds();
            // Enough on both streams to fill a pipe that is not read.
            std::unique_ptr<Popen> child(
                new Popen({probe.c_str(), "spew", "1048576"}, output{PIPE}, error{PIPE}));
            Popen& p = *child;

            // Finds the limit at which a helper thread takes the last slot.
            std::mutex m;
            std::condition_variable cv;
            bool release = false;
            std::thread holder;
            rlim_t limit = 0;
            for (; limit < 4096 && !holder.joinable(); ++limit) {
                if (!set_process_limit(limit))
                    break;
                try {
                    holder = std::thread([&] {
                        std::unique_lock<std::mutex> lock(m);
                        cv.wait(lock, [&] { return release; });
                    });
                } catch (const std::system_error&) {
                }
            }
            if (!holder.joinable()) {
                (void)set_process_limit(RLIM_INFINITY);
                p.kill(SIGKILL);
                (void)p.wait();
                return std::string("SKIP: no thread limit could be set for uid ") +
                       std::to_string(::getuid());
            }
            // No slot left: another thread cannot be had now.
            (void)set_process_limit(limit - 1);
            bool no_thread = false;
            try {
                std::thread extra([] {});
                extra.join();
            } catch (const std::system_error&) {
                no_thread = true;
            }
            c.expect(no_thread, "a thread could still be started at the limit");
            try {
                std::pair<Buffer, Buffer> got = p.communicate();
                c.expect(got.first.length == 1048576 && got.second.length == 1048576,
                         "the streams were not read whole");
                c.expect(p.retcode() == 0, "return code");
            } catch (const std::exception& e) {
                c.expect(false, std::string("unexpected exception: ") + e.what());
            }
            (void)set_process_limit(RLIM_INFINITY);
            {
                std::lock_guard<std::mutex> lock(m);
                release = true;
            }
            cv.notify_all();
            holder.join();
            stress::Checks::note("uid " + std::to_string(::getuid()) + ", RLIMIT_NPROC " +
                                 std::to_string(limit) + ": no thread to spare");
            p.kill(SIGKILL);
            (void)p.wait();
            child.reset();
            c.expect(no_child_left(), "a child was left uncollected");
            c.expect(support::open_fds() == before, "descriptors changed");
            return c.text;
        },
        20);
    if (res.skipped)
        GTEST_SKIP() << res.failures;
    EXPECT_EQ(res.failures, "");
}
