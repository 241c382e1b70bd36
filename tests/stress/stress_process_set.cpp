// The process set at scale: a thousand members ending in a known order, hundreds streaming at
// once, 600 under a descriptor limit far below their number, and short members coming and going
// beside hundreds of sleeping ones; run_all on 200 jobs K at a time.
#include "stress.hpp"

#include <sys/resource.h>

#include <map>
#include <ostream>
#include <set>
#include <sstream>

using namespace corvane;

namespace {

const std::string P = support::probe();

class ProcessSetStress : public stress::StressTest {};

std::vector<std::string> sleeper() {
    return {P, "sleep", "100000"};
}

// A thousand members killed in a shuffled order come back in exactly that order, once each; the
// set holds one descriptor per member, and none is left once they are erased. Right after a
// burst of launches, those whose exec is still ahead hold their report pipe as well, at most 64.
TEST_F(ProcessSetStress, ThousandMembersEndInAKnownOrder) {
    const int n = stress::scaled(1000);
    const size_t fds_at_start = support::open_fds().size();
    ProcessSet set;
    std::vector<Popen*> order;
    for (int i = 0; i < n; ++i)
        order.push_back(&set.add(sleeper()));
    EXPECT_LE(support::open_fds().size(), fds_at_start + static_cast<size_t>(n) + 2 + 64);
    for (Popen* p : order)
        p->confirm_launch();
    EXPECT_LE(support::open_fds().size(), fds_at_start + static_cast<size_t>(n) + 2);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    std::set<Popen*> seen;
    for (Popen* p : order) {
        p->kill(SIGKILL);
        Popen* got = set.wait_next();
        ASSERT_EQ(got, p);
        EXPECT_TRUE(seen.insert(got).second);
        EXPECT_EQ(got->term_signal(), SIGKILL);
    }
    EXPECT_EQ(set.wait_next(), nullptr);
    for (Popen* p : order)
        set.erase(*p);
    stress::total("members", n);
}

// Hundreds of members write both streams at once; each sink gets its member's bytes whole.
TEST_F(ProcessSetStress, HundredsOfMembersStreamByteExact) {
    const int n = stress::scaled(300);
    ProcessSet set;
    std::vector<std::string> out(static_cast<size_t>(n)), err(static_cast<size_t>(n));
    std::map<Popen*, size_t> which;
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        Popen& p =
            set.add({P.c_str(), "spew", std::to_string(1000 + 997 * k).c_str()},
                    on_output([&out, k](std::string_view c) { out[k].append(c.data(), c.size()); }),
                    on_error([&err, k](std::string_view c) { err[k].append(c.data(), c.size()); }));
        which[&p] = k;
    }
    size_t ended = 0;
    while (Popen* p = set.wait_next()) {
        const size_t k = which.at(p);
        EXPECT_EQ(p->retcode(), 0);
        const std::string want_out = stress::spew_bytes(1000 + 997 * k, 'a');
        const std::string want_err = stress::spew_bytes(1000 + 997 * k, 'A');
        EXPECT_TRUE(out[k] == want_out)
            << "member " << k << ": " << stress::first_difference(out[k], want_out);
        EXPECT_TRUE(err[k] == want_err)
            << "member " << k << ": " << stress::first_difference(err[k], want_err);
        ++ended;
    }
    EXPECT_EQ(ended, static_cast<size_t>(n));
    stress::total("members", n);
}

// 600 members under a soft limit of 200 descriptors: most go without a process descriptor and
// are polled, and each is still collected with its own code.
TEST_F(ProcessSetStress, HundredsOfMembersUnderALowDescriptorLimit) {
    const int n = stress::scaled(600);
    const std::string faults = support::with_closed({}, [n](std::ostringstream& fault) {
        struct rlimit old;
        (void)getrlimit(RLIMIT_NOFILE, &old);
        struct rlimit low = old;
        low.rlim_cur = 200;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
            fault << "setrlimit failed; ";
            return;
        }
        {
            ProcessSet set;
            std::map<Popen*, int> code;
            for (int i = 0; i < n; ++i) {
                Popen& p = set.add({P.c_str(), "exit", std::to_string(i % 200).c_str()});
                code[&p] = i % 200;
                if (i % 10 == 9) // collect some along the way, as a job runner does
                    if (Popen* done = set.try_next())
                        if (done->retcode() != code[done])
                            fault << "code " << done->retcode() << "; ";
            }
            while (Popen* p = set.wait_next())
                if (p->retcode() != code[p])
                    fault << "code " << p->retcode() << " not " << code[p] << "; ";
            for (auto& kv : code)
                if (kv.first->retcode() != kv.second)
                    fault << "member left with " << kv.first->retcode() << "; ";
        }
        (void)setrlimit(RLIMIT_NOFILE, &old);
    });
    EXPECT_EQ(faults, "");
    stress::total("members", n);
}

// Short members are added, collected and erased while 200 sleeping ones stay; a few of
// the sleeping ones are removed and stopped along the way.
TEST_F(ProcessSetStress, ShortMembersComeAndGoBesideSleepingOnes) {
    const int sleeping = stress::scaled(200);
    const int shorts = stress::scaled(500);
    ProcessSet set;
    std::vector<Popen*> asleep;
    for (int i = 0; i < sleeping; ++i)
        asleep.push_back(&set.add(sleeper()));
    std::mt19937 rng(5);
    int in_flight = 0;
    int done = 0;
    for (int i = 0; i < shorts || in_flight > 0;) {
        while (i < shorts && in_flight < 16) {
            set.add({P.c_str(), "exit", "0"});
            ++in_flight;
            ++i;
        }
        Popen* p = set.wait_next();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->retcode(), 0);
        set.erase(*p);
        --in_flight;
        ++done;
        if (done % 100 == 0 && !asleep.empty()) {
            Popen back = set.remove(*asleep.back());
            asleep.pop_back();
            EXPECT_EQ(back.stop(std::chrono::seconds(5)), SIGTERM);
        }
    }
    EXPECT_EQ(done, shorts);
    EXPECT_EQ(set.size(), asleep.size());
    for (Popen* p : asleep)
        p->kill(SIGKILL);
    size_t ended = 0;
    while (set.wait_next() != nullptr)
        ++ended;
    EXPECT_EQ(ended, asleep.size());
    stress::total("launches", shorts + sleeping);
}

// run_all on 200 jobs with one failing, K = 1, 4 and 64 at a time, with and without fail_fast:
// one result per command in command order, each job's output its own, and with fail_fast the
// jobs never started at the end of the list.
struct RunAllCase {
    size_t k;
    bool fail_fast;
    std::string name;
};

std::ostream& operator<<(std::ostream& os, const RunAllCase& c) {
    return os << c.name;
}

class RunAllStress : public stress::StressTest, public ::testing::WithParamInterface<RunAllCase> {};

TEST_P(RunAllStress, TwoHundredJobsOneFailing) {
    const RunAllCase& c = GetParam();
    const size_t n = static_cast<size_t>(stress::scaled(200));
    const size_t bad = n / 3;
    std::vector<std::vector<std::string>> jobs;
    for (size_t i = 0; i < n; ++i)
        jobs.push_back(i == bad ? std::vector<std::string>{P, "exit", "3"}
                                : std::vector<std::string>{"/bin/echo", std::to_string(i)});
    const std::vector<CompletedProcess> r =
        run_all(jobs, max_parallel{c.k}, output{PIPE}, fail_fast{c.fail_fast});
    ASSERT_EQ(r.size(), n);
    EXPECT_EQ(r[bad].returncode, 3);
    size_t unstarted = 0;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(r[i].args, jobs[i]);
        if (i == bad)
            continue;
        if (r[i].returncode == -1) {
            ++unstarted;
            EXPECT_TRUE(c.fail_fast) << i;
            EXPECT_EQ(r[i].output, "");
        } else {
            EXPECT_EQ(unstarted, 0u) << "job " << i << " ran after one never started";
            if (!r[i].signaled) { // with fail_fast a running job may be killed
                EXPECT_EQ(r[i].returncode, 0) << i;
                EXPECT_EQ(r[i].output, std::to_string(i) + "\n");
            }
        }
    }
    if (!c.fail_fast) {
        EXPECT_EQ(unstarted, 0u);
    } else if (c.k == 1) {
        EXPECT_EQ(unstarted, n - bad - 1);
    }
    stress::total("jobs", static_cast<long>(n - unstarted));
}

INSTANTIATE_TEST_SUITE_P(
    Parallel, RunAllStress,
    ::testing::Values(RunAllCase{1, false, "k1"}, RunAllCase{1, true, "k1_fail_fast"},
                      RunAllCase{4, false, "k4"}, RunAllCase{4, true, "k4_fail_fast"},
                      RunAllCase{64, false, "k64"}, RunAllCase{64, true, "k64_fail_fast"}),
    support::case_name<RunAllCase>);

} // namespace

// Beside more than 512 members, a launch's child starts in the caller's descriptor table and takes
// one of its own as its first step: its streams land, it holds nothing of the set's, and the
// caller's 0, 1 and 2 stay as they were. Where it cannot take one, its launch fails as such,
// reported by wait_next, and the set goes on.
TEST_F(ProcessSetStress, LaunchesBesideManyMembersTakeATableOfTheirOwn) {
#if defined(CORVANE_HAVE_VFORK_LAUNCH) && defined(SYS_clone3) && !defined(CORVANE_ASAN)
    const bool shares = true;
#else
    const bool shares = false; // no overlapped launch: each launch shares, or none does
#endif
    // Past the number at which overlapped launches share the table (not scaled); a build
    // without them needs only a few members beside its launches.
    const int held = shares ? 520 : 64;
    const int launches = stress::scaled(60);
    for (const bool refused : {false, true}) {
        bool filtered = true;
        int failed = 0;
        const std::string faults = support::with_closed(
            {},
            [&](std::ostringstream& fault) {
                if (!filtered) {
                    fault << "no seccomp filter; ";
                    return;
                }
                const support::StandardFds standard;
                ProcessSet set;
                for (int i = 0; i < held; ++i)
                    set.add(sleeper());
                for (Popen& p : set) { // the launches one at a time below share the table
                    try {
                        p.confirm_launch();
                    } catch (const CalledProcessError&) { // refused: thrown again below
                    }
                }
                for (int i = 0; i < launches; ++i) {
                    std::string out, err;
                    Popen& p = set.add(
                        {P.c_str(), "fds"}, input_text("x"),
                        on_output([&out](std::string_view c) { out.append(c.data(), c.size()); }),
                        on_error([&err](std::string_view c) { err.append(c.data(), c.size()); }));
                    try {
                        Popen* done = nullptr;
                        while ((done = set.wait_next()) != &p)
                            set.erase(*done); // a sleeper whose own launch failed
                        if (out != "0 1 2\n" || !err.empty() || p.retcode() != 0)
                            fault << "member held " << out << " (" << err << "); ";
                        if (refused && shares)
                            fault << "launched without a table of its own; ";
                    } catch (const CalledProcessError& e) {
                        ++failed;
                        if (!refused || std::string(e.what()) != "unshare failed : Cannot "
                                                                 "allocate memory")
                            fault << "failed: " << e.what() << "; ";
                    }
                    set.erase(p);
                }
                for (Popen& p : set) {
                    try {
                        p.kill(SIGKILL);
                    } catch (const CalledProcessError&) { // a sleeper that failed to start
                    }
                }
                for (;;) {
                    try {
                        if (set.wait_next() == nullptr)
                            break;
                    } catch (const CalledProcessError&) { // the same, as it is collected
                    }
                }
                fault << standard.changed();
                if (refused && shares && failed != launches)
                    fault << failed << " of " << launches << " launches failed; ";
            },
            [&] {
                if (refused)
                    filtered = support::refuse_table_unsharing(true);
            });
        EXPECT_EQ(faults, "") << (refused ? "unshare refused" : "unshare allowed");
    }
    stress::total("launches", 2L * launches);
}
