// Cgroups under load: threads that start trees in cgroups of their own and end them every way
// there is (kill_tree from another thread while one waits, stop, a run's timeout, destruction),
// with launches into one shared cgroup in between; afterwards no cgroup, descriptor or process is
// left. And the peak memory a cgroup reports for a child of a parent that touched 700 MiB. Skips
// with a message where no cgroup2 hierarchy can be used.
#include "../waiting.hpp"
#include "stress.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <random>
#include <sstream>

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// The caller's own cgroup v2 directory, empty where there is none.
std::string own_directory() {
    std::string mount;
    {
        std::istringstream in(support::read_file("/proc/self/mountinfo"));
        std::string line;
        while (mount.empty() && std::getline(in, line)) {
            const size_t dash = line.find(" - cgroup2 ");
            if (dash == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string f;
            for (int i = 0; i < 5 && fields >> f; ++i)
                mount = f;
        }
    }
    std::istringstream in(support::read_file("/proc/self/cgroup"));
    std::string line;
    while (!mount.empty() && std::getline(in, line))
        if (line.rfind("0::", 0) == 0)
            return line == "0::/" ? mount : mount + line.substr(3);
    return std::string();
}

size_t leftovers(const std::string& dir) {
    size_t n = 0;
    const std::string stem = "corvane-" + std::to_string(::getpid()) + "-";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(stem, 0) == 0)
                ++n;
        ::closedir(d);
    }
    return n;
}

class CgroupStress : public stress::StressTest {
protected:
    void SetUp() override {
        stress::StressTest::SetUp();
        parent = own_directory();
        if (parent.empty())
            GTEST_SKIP() << "no cgroup v2 hierarchy is mounted: the cgroup cases do not apply";
        if (::geteuid() != 0 || ::access(parent.c_str(), W_OK) != 0)
            GTEST_SKIP() << "the cgroup cases need root, to make cgroups under " << parent;
    }
    std::string parent;
};

TEST_F(CgroupStress, ThreadsEndTheirTreesEveryWay) {
    const int threads = 4;
    const int per_thread = stress::scaled(150);
    const std::string shared = parent + "/corvane-stress-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0) << std::strerror(errno);
    support::Adopter adopter; // the trees' orphans come here, to be collected at the end
    stress::Failures fail;
    std::atomic<int> done{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(20261226U + static_cast<unsigned>(t));
            std::uniform_int_distribution<int> pick(0, 4);
            for (int i = 0; i < per_thread; ++i) {
                try {
                    const int way = pick(rng);
                    if (way == 4) {
                        const Buffer b = check_output({"cat", "/proc/self/cgroup"}, cgroup{shared});
                        if (b.view().find("/corvane-stress-") == std::string_view::npos)
                            fail.add("not in the shared cgroup: " + b.str());
                        ++done;
                        continue;
                    }
                    if (way == 3) {
                        try {
                            (void)run({"sh", "-c", "sleep 100 & echo hi"}, output{PIPE},
                                      own_cgroup{}, timeout{20ms});
                            fail.add("run returned");
                        } catch (const TimeoutExpired& e) {
                            if (e.output() != "hi\n" && !e.output().empty())
                                fail.add("run's output: " + e.output());
                        }
                        ++done;
                        continue;
                    }
                    Popen p({"sh", "-c", "sleep 100 & sleep 100 & exec sleep 100"}, own_cgroup{});
                    if (way == 0) {
                        // Killed from another thread while this one waits for the tree.
                        std::thread killer([&p] { p.kill_tree(SIGKILL); });
                        const int code = p.wait_tree();
                        killer.join();
                        if (code != SIGKILL)
                            fail.add("wait_tree gave " + std::to_string(code));
                    } else if (way == 1) {
                        const int code = p.stop(50ms);
                        if (code != SIGTERM)
                            fail.add("stop gave " + std::to_string(code));
                    } // way 2: the destructor ends it
                    ++done;
                } catch (const std::exception& e) {
                    fail.add(e.what());
                }
            }
        });
    }
    for (std::thread& th : pool)
        th.join();
    (void)::rmdir(shared.c_str());
    long orphans = 0;
    int status = 0;
    while (::waitpid(-1, &status, 0) > 0)
        ++orphans;
    stress::total("trees", done.load());
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
    EXPECT_EQ(done.load(), threads * per_thread);
    EXPECT_EQ(leftovers(parent), 0u) << "cgroups were left under " << parent;
    EXPECT_GT(orphans, 0);
}

// A parent that has touched 700 MiB starts `true` in a cgroup of its own: the cgroup's peak is
// the child's own, far below the parent's size.
TEST_F(CgroupStress, PeakOfAChildOfALargeParentIsItsOwn) {
    const std::string controllers = support::read_file(parent + "/cgroup.controllers");
    if (controllers.find("memory") == std::string::npos)
        GTEST_SKIP() << "the memory controller is not on in cgroup v2 here (" << parent
                     << "/cgroup.controllers: " << controllers << "): memory.peak is not there";
    if (support::read_file(parent + "/cgroup.subtree_control").find("memory") ==
        std::string::npos) {
        const int fd = ::open((parent + "/cgroup.subtree_control").c_str(), O_WRONLY | O_CLOEXEC);
        const bool on = fd != -1 && ::write(fd, "+memory", 7) == 7;
        if (fd != -1)
            (void)::close(fd);
        if (!on)
            GTEST_SKIP() << "the memory controller cannot be enabled under " << parent;
    }
    const std::string fault = support::with_closed({}, [](std::ostringstream& out) {
        std::vector<char> touched(size_t{700} << 20, 1);
        Popen p({"true"}, own_cgroup{});
        (void)p.wait();
        const ResourceUsage u = p.tree_usage();
        if (u.max_rss == 0 || u.max_rss >= (size_t{50} << 20))
            out << "peak " << u.max_rss << " with " << touched.size() << " bytes touched; ";
        // The child's own figure carries the parent's pages: the trap the cgroup avoids.
        std::printf("cgroup peak %llu bytes, the child's max_rss %llu bytes\n",
                    static_cast<unsigned long long>(u.max_rss),
                    static_cast<unsigned long long>(p.usage().max_rss));
    });
    EXPECT_EQ(fault, "");
}

} // namespace
