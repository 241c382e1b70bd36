// Containment: a child started in an existing cgroup v2 or in one of its own, the whole tree
// killed, stopped, timed out and waited for there, the cgroup gone afterwards, the tree's usage,
// each placement failure as the launch reports it, and tree control through a process group,
// which a descendant that starts its own session escapes (the peak memory of a large parent's
// child is a stress case). The cgroup cases run as root where a cgroup2 hierarchy is mounted,
// and skip with a message elsewhere.
#include "waiting.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using support::probe;

// The mount point of the first mount of file system type `type` (`cgroup2`, `cgroup`); empty
// when there is none.
std::string mount_of(const std::string& type) {
    std::istringstream in(support::read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, type.size() + 1, type + " ") != 0)
            continue;
        std::istringstream fields(line);
        std::string f, point;
        for (int i = 0; i < 5 && fields >> f; ++i)
            point = f;
        return point;
    }
    return std::string();
}

// The caller's own cgroup v2 directory: the `0::` line on the cgroup2 mount.
std::string own_directory() {
    const std::string mount = mount_of("cgroup2");
    std::istringstream in(support::read_file("/proc/self/cgroup"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0)
            return line == "0::/" ? mount : mount + line.substr(3);
    return std::string();
}

// The `0::` line of a program's /proc/self/cgroup, started with the options given.
template <typename... Options>
std::string cgroup_line(Options&&... opts) {
    std::istringstream in(
        check_output({"cat", "/proc/self/cgroup"}, std::forward<Options>(opts)...).str());
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0)
            return line;
    return std::string();
}

// Writes text to a cgroup's file; false with errno set when it is refused.
bool put(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    (void)::close(fd);
    errno = err;
    return done;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The cgroups this process made and left under dir.
std::vector<std::string> own_leftovers(const std::string& dir) {
    std::vector<std::string> left;
    const std::string stem = "corvane-" + std::to_string(::getpid()) + "-";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(stem, 0) == 0)
                left.emplace_back(e->d_name);
        ::closedir(d);
    }
    return left;
}

// The pids listed in a cgroup's cgroup.procs.
std::vector<pid_t> members(const std::string& dir) {
    std::istringstream in(support::read_file(dir + "/cgroup.procs"));
    std::vector<pid_t> pids;
    long pid;
    while (in >> pid)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Waits until the cgroup holds n processes, each of which has become `sleep`.
std::vector<pid_t> await_sleepers(const std::string& dir, size_t n) {
    for (;;) {
        std::vector<pid_t> pids = members(dir);
        bool all = pids.size() == n;
        for (pid_t pid : pids)
            all = all && support::read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
        if (all)
            return pids;
        std::this_thread::sleep_for(1ms);
    }
}

const char* const tree_script = "sleep 1000 & setsid sleep 1000 & exec sleep 1000";

// Runs the cgroup cases only as root on a mounted cgroup2 hierarchy; makes a cgroup of its own
// under the caller's for the cases that place a child in an existing one.
class Containment : public support::ProcessTest {
protected:
    void SetUp() override {
        support::ProcessTest::SetUp();
        parent = own_directory();
        if (mount_of("cgroup2").empty() || parent.empty())
            GTEST_SKIP() << "no cgroup v2 hierarchy is mounted: the cgroup cases do not apply";
        if (::geteuid() != 0 || ::access(parent.c_str(), W_OK) != 0)
            GTEST_SKIP() << "the cgroup cases need root, to make cgroups under " << parent;
    }
    void TearDown() override {
        for (const std::string& dir : made)
            (void)::rmdir(dir.c_str());
        EXPECT_EQ(own_leftovers(parent), std::vector<std::string>()) << "a cgroup was left";
        support::ProcessTest::TearDown();
    }
    // A fresh cgroup under the caller's, removed at the end of the case (children first).
    std::string make(const std::string& name) {
        const std::string dir = parent + "/corvane-test-" + std::to_string(::getpid()) + "-" + name;
        if (::mkdir(dir.c_str(), 0755) != 0)
            throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
        made.insert(made.begin(), dir);
        return dir;
    }
    std::string parent;
    std::vector<std::string> made;
};

// ---- placement ----

TEST_F(Containment, ChildStartsInTheGivenCgroup) {
    const std::string dir = make("jobs");
    const std::string rel = dir.substr(mount_of("cgroup2").size());
    EXPECT_EQ(cgroup_line(cgroup{dir}), "0::" + rel);
    // A hook makes the default build fork too: the child then moves itself.
    EXPECT_EQ(cgroup_line(cgroup{dir}, preexec_func([] {})), "0::" + rel);
}

TEST_F(Containment, OwnCgroupIsMadeForTheChildAndGoneOnceCollected) {
    const std::string line = cgroup_line(own_cgroup{});
    EXPECT_NE(line.find("/corvane-" + std::to_string(::getpid()) + "-"), std::string::npos) << line;

    Popen p({"true"}, own_cgroup{parent});
    const std::string dir = p.cgroup_path();
    EXPECT_EQ(dir.rfind(parent + "/corvane-", 0), 0U) << dir;
    EXPECT_TRUE(exists(dir));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(exists(dir)) << "the cgroup outlived its collected child";
    EXPECT_EQ(p.cgroup_path(), dir);
}

TEST_F(Containment, OwnCgroupIsGoneAfterAFailedLaunch) {
    try {
        Popen p({"/nonexistent/program"}, own_cgroup{});
        ADD_FAILURE() << "the launch did not fail";
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(e.step(), "execve");
    }
    EXPECT_EQ(own_leftovers(parent), std::vector<std::string>());
    // An overlapped launch with a cgroup learns its outcome in the constructor all the same.
    EXPECT_THROW(Popen({"/nonexistent/program"}, own_cgroup{}, overlap_exec{true}),
                 CalledProcessError);
    EXPECT_EQ(own_leftovers(parent), std::vector<std::string>());
    Popen deferred({"true"}, own_cgroup{}, defer_spawn{true}); // never started: nothing made
    EXPECT_EQ(deferred.cgroup_path(), "");
}

// ---- failures ----

struct FailureCase {
    std::string name;
    bool own;          // own_cgroup under the path, else cgroup
    std::string where; // "missing", "file", "plain", "v1", "invalid"
    int err;
    std::string text; // after `<step> failed : `
};

// gtest names a case by its name, not by its bytes (some of them padding).
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class PlacementFailure : public Containment, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PlacementFailure, ReportsStepErrnoAndPath) {
    const FailureCase& c = GetParam();
    support::TempDir tmp;
    std::string path;
    if (c.where == "missing") {
        path = tmp / "missing";
    } else if (c.where == "file") {
        path = tmp / "file";
        support::write_file(path, "");
    } else if (c.where == "plain") {
        path = tmp.path;
    } else if (c.where == "v1") {
        path = mount_of("cgroup");
        if (path.empty())
            GTEST_SKIP() << "no cgroup v1 hierarchy is mounted";
    } else {
        // A sibling made threaded leaves this domain cgroup invalid: it takes no process.
        const std::string top = make("domain");
        path = top + "/invalid";
        (void)make("domain/threaded");
        made.insert(made.begin(), path);
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ASSERT_TRUE(put(top + "/threaded/cgroup.type", "threaded"));
    }
    const std::string step = c.own ? "own_cgroup" : "cgroup";
    const std::string text = c.text.empty() ? std::strerror(c.err) : c.text;
    try {
        if (c.own)
            Popen p({"true"}, own_cgroup{path});
        else
            Popen p({"true"}, cgroup{path});
        ADD_FAILURE() << "the launch did not fail";
    } catch (const CalledProcessError& e) {
        EXPECT_EQ(std::string(e.what()), step + " failed : " + text);
        EXPECT_EQ(e.describe(), step + " failed : " + text + ": '" + path + "'");
        EXPECT_EQ(e.step(), step);
        EXPECT_EQ(e.errno_value(), c.err);
        EXPECT_EQ(e.filename(), path);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlacementFailure,
    ::testing::Values(
        FailureCase{"MissingDirectory", false, "missing", ENOENT, ""},
        FailureCase{"NotADirectory", false, "file", ENOTDIR, ""},
        FailureCase{"NotACgroup", false, "plain", EOPNOTSUPP, "not a cgroup v2 directory"},
        FailureCase{"CgroupV1", false, "v1", EOPNOTSUPP, "not a cgroup v2 directory (cgroup v1)"},
        FailureCase{"RefusesProcesses", false, "invalid", EOPNOTSUPP, ""},
        FailureCase{"OwnUnderMissing", true, "missing", ENOENT, ""},
        FailureCase{"OwnUnderCgroupV1", true, "v1", EOPNOTSUPP,
                    "not a cgroup v2 directory (cgroup v1)"}),
    support::case_name<FailureCase>);

TEST_F(Containment, NoPermissionIsReported) {
    const std::string dir = make("guarded");
    const std::string fault = support::with_closed(
        {},
        [&](std::ostringstream& out) {
            const std::string denied = std::strerror(EACCES);
            try {
                Popen p({"true"}, cgroup{dir});
                out << "cgroup: launched; ";
            } catch (const CalledProcessError& e) {
                if (e.describe() != "cgroup failed : " + denied + ": '" + dir + "'")
                    out << "cgroup: " << e.describe() << "; ";
            }
            try {
                Popen p({"true"}, own_cgroup{dir});
                out << "own_cgroup: launched; ";
            } catch (const CalledProcessError& e) {
                const std::string want = "own_cgroup failed : " + denied + ": '" + dir +
                                         "/corvane-" + std::to_string(::getpid()) + "-";
                if (e.describe().rfind(want, 0) != 0 || e.errno_value() != EACCES)
                    out << "own_cgroup: " << e.describe() << "; ";
            }
        },
        [] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                std::_Exit(3);
        });
    EXPECT_EQ(fault, "");
}

// ---- the tree ----

TEST_F(Containment, KillTreeLeavesNoProcessOfTheCgroup) {
    support::Adopter adopter; // the orphans come here, to be seen dead
    Popen p({"sh", "-c", tree_script}, own_cgroup{});
    const std::string dir = p.cgroup_path();
    const std::vector<pid_t> pids = await_sleepers(dir, 3);
    p.kill_tree(SIGKILL);
    EXPECT_EQ(p.wait_tree(), SIGKILL);
    EXPECT_FALSE(exists(dir));
    for (pid_t pid : pids)
        if (pid != p.pid()) {
            EXPECT_EQ(support::reap(pid), "signal 9") << "pid " << pid;
        }
}

TEST_F(Containment, OtherSignalsReachTheWholeTreeAndStopEscalates) {
    support::Adopter adopter;
    {
        Popen p({"sh", "-c", "sleep 1000 & exec sleep 1000"}, own_cgroup{});
        const std::vector<pid_t> pids = await_sleepers(p.cgroup_path(), 2);
        p.kill_tree(SIGTERM);
        EXPECT_EQ(p.wait_tree(), SIGTERM);
        for (pid_t pid : pids)
            if (pid != p.pid()) {
                EXPECT_EQ(support::reap(pid), "signal 15");
            }
    }
    // Ignored by the whole tree, SIGTERM gives way to SIGKILL after the grace.
    Popen p({"sh", "-c", "trap '' TERM; sleep 1000 & exec sleep 1000"}, own_cgroup{});
    const std::string dir = p.cgroup_path();
    const std::vector<pid_t> pids = await_sleepers(dir, 2);
    EXPECT_EQ(p.stop(20ms), SIGKILL);
    EXPECT_FALSE(exists(dir));
    for (pid_t pid : pids)
        if (pid != p.pid()) {
            EXPECT_EQ(support::reap(pid), "signal 9");
        }
}

TEST_F(Containment, RunTimeoutEndsTheTreeWithTheOutputSoFar) {
    support::Adopter adopter;
    const std::optional<TimeoutExpired> e = support::timeout_of([] {
        (void)run({"sh", "-c", "sleep 60 & echo hi"}, output{PIPE}, own_cgroup{}, timeout{1s});
    });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->output(), "hi\n");
    EXPECT_EQ(own_leftovers(parent), std::vector<std::string>());
    int status = 0;
    const pid_t sleeper = ::waitpid(-1, &status, WNOHANG); // the orphan, already dead
    ASSERT_GT(sleeper, 0) << "the background sleep was not ended";
    EXPECT_EQ(support::ending(status), "signal 9");
}

TEST_F(Containment, DestroyedHandleTakesItsTreeAndCgroupWithIt) {
    support::Adopter adopter;
    for (bool kill_first : {false, true}) {
        std::string dir;
        std::vector<pid_t> pids;
        pid_t child = -1;
        {
            Popen p({"sh", "-c", "sleep 1000 & exec sleep 1000"}, own_cgroup{},
                    kill_on_destroy{kill_first});
            dir = p.cgroup_path();
            child = p.pid();
            pids = await_sleepers(dir, 2);
        }
        EXPECT_FALSE(exists(dir)) << "kill_on_destroy " << kill_first;
        for (pid_t pid : pids)
            if (pid != child) {
                EXPECT_EQ(support::reap(pid), "signal 9") << "kill_on_destroy " << kill_first;
            }
    }
}

TEST_F(Containment, WaitTreeWaitsForTheDescendantsAndCountsTheirTime) {
    support::Adopter adopter;
    // The child ends at once; its descendant burns CPU for a while after.
    Popen p({"sh", "-c", "(i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done) & exit 4"},
            own_cgroup{});
    const std::string dir = p.cgroup_path();
    EXPECT_EQ(p.wait(), 4);
    EXPECT_THROW(p.wait_tree(0ms), TimeoutExpired);
    EXPECT_EQ(p.wait_tree(), 4);
    EXPECT_FALSE(exists(dir));
    const ResourceUsage u = p.tree_usage(); // kept from the removal
    EXPECT_GT(u.user_time + u.system_time, std::chrono::microseconds(0));
    int status = 0;
    EXPECT_GT(::waitpid(-1, &status, WNOHANG), 0);
}

TEST_F(Containment, RunGivesTheTreesUsage) {
    const CompletedProcess r =
        run({"sh", "-c", "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done"}, own_cgroup{});
    EXPECT_GT(r.tree_usage.user_time + r.tree_usage.system_time, std::chrono::microseconds(0));
    EXPECT_EQ(run({"true"}).tree_usage.user_time, std::chrono::microseconds(0));
    EXPECT_EQ(own_leftovers(parent), std::vector<std::string>());
}

TEST_F(Containment, TreeCallsNeedATreeOfTheirOwn) {
    Popen p({"true"});
    try {
        p.kill_tree(SIGKILL);
        ADD_FAILURE() << "kill_tree without a tree did not throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "corvane: kill_tree: the child has no cgroup or process group of its own");
    }
    try {
        (void)p.wait_tree();
        ADD_FAILURE() << "wait_tree without a cgroup did not throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "corvane: wait_tree: the child has no cgroup of its own");
    }
    try {
        p.kill_tree(0);
        ADD_FAILURE() << "a signal 0 was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "corvane: kill_tree: not a signal number");
    }
    EXPECT_THROW(Popen({"true"}, cgroup{""}), std::invalid_argument);
    EXPECT_EQ(p.tree_usage().user_time, std::chrono::microseconds(0));
    EXPECT_EQ(p.wait(), 0);
}

// ---- process groups ----

class GroupTree : public support::ProcessTest, public ::testing::WithParamInterface<bool> {};

// The children of pid that have become `sleep`, once there are n of them.
std::vector<pid_t> await_children(pid_t pid, size_t n) {
    const std::string list =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (;;) {
        std::istringstream in(support::read_file(list));
        std::vector<pid_t> kids;
        long k;
        while (in >> k)
            kids.push_back(static_cast<pid_t>(k));
        bool all = kids.size() == n;
        for (pid_t kid : kids)
            all = all && support::read_file("/proc/" + std::to_string(kid) + "/comm") == "sleep\n";
        if (all)
            return kids;
        std::this_thread::sleep_for(1ms);
    }
}

TEST_P(GroupTree, KillTreeMissesOnlyTheNewSession) {
    support::Adopter adopter;
    std::optional<Popen> p;
    if (GetParam())
        p.emplace(std::vector<std::string>{"sh", "-c", tree_script}, session_leader{true});
    else
        p.emplace(std::vector<std::string>{"sh", "-c", tree_script}, process_group{0});
    const std::vector<pid_t> kids = await_children(p->pid(), 2);
    std::vector<bool> own_session;
    for (pid_t kid : kids)
        own_session.push_back(::getsid(kid) == kid); // the one that called setsid
    p->kill_tree(SIGKILL);
    EXPECT_EQ(p->wait(), SIGKILL);
    int escaped = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
        const pid_t kid = kids[i];
        if (own_session[i]) {
            ++escaped;
            EXPECT_TRUE(support::still_running(kid)) << "the new session was reached";
            (void)::kill(kid, SIGKILL);
        }
        EXPECT_EQ(support::reap(kid), "signal 9") << "pid " << kid;
    }
    EXPECT_EQ(escaped, 1);
    p->kill_tree(SIGKILL); // collected: nothing is sent, nothing thrown
}

INSTANTIATE_TEST_SUITE_P(Kinds, GroupTree, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "SessionLeader" : "ProcessGroup";
                         });

} // namespace
