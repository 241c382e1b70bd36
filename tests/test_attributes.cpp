// Launch attributes: the creation mask, resource limits, process group, ids, parent death signal
// and passed descriptors, as the program sees them, and each one's failure as the launch reports
// it. Every case runs with and without a hook, so that the default build covers the forked child
// as well as the one that shares the caller's memory.
#include "support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace corvane;
using support::ProcessTest;
using support::TempDir;

const std::string P = support::probe();

// The id a child drops to: nobody on most systems; only its number matters here.
constexpr uid_t unprivileged = 65534;

bool is_root() {
    return ::geteuid() == 0;
}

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
        static TempDir dir;
        (void)::chmod(dir.path.c_str(), 0755);
        const std::string copy = dir / "probe";
        std::filesystem::copy_file(P, copy, std::filesystem::copy_options::overwrite_existing);
        (void)::chmod(copy.c_str(), 0755);
        return copy;
    }();
    return path;
}

// Launches the probe with these arguments and options, through a hook that does nothing when
// asked (the forked child in either build).
template <typename... Opts>
std::unique_ptr<Popen> start(bool hook, std::vector<std::string> args, Opts&&... opts) {
    args.insert(args.begin(), public_probe());
    if (hook)
        return std::unique_ptr<Popen>(
            new Popen(std::move(args), preexec_func{[] {}}, std::forward<Opts>(opts)...));
    return std::unique_ptr<Popen>(new Popen(std::move(args), std::forward<Opts>(opts)...));
}

// What `probe creds` reports: its "key value" lines by key ("limit nofile" for a limit).
using Creds = std::map<std::string, std::string>;

Creds parse_creds(const std::string& text) {
    Creds out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t cut = line.find(' ');
        if (line.compare(0, 6, "limit ") == 0)
            cut = line.find(' ', 6);
        out[line.substr(0, cut)] = cut == std::string::npos ? "" : line.substr(cut + 1);
    }
    return out;
}

// Runs `probe creds` with the options (and a hook that does nothing when asked).
template <typename... Opts>
Creds creds(bool hook, Opts&&... opts) {
    std::unique_ptr<Popen> p = start(hook, {"creds"}, output{PIPE}, std::forward<Opts>(opts)...);
    std::pair<Buffer, Buffer> res = p->communicate();
    EXPECT_EQ(p->retcode(), 0) << "probe creds failed";
    return parse_creds(support::text(res.first));
}

std::string describe(const Creds& c) {
    std::string out;
    for (const auto& kv : c)
        out += "  " + kv.first + " = " + kv.second + "\n";
    return out;
}

// The caller's own identity and mask, to show that a launch leaves them alone.
struct CallerState {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::vector<gid_t> groups = own_groups();
    mode_t mask = own_mask();
    pid_t pgid = ::getpgrp();

    static std::vector<gid_t> own_groups() {
        std::vector<gid_t> g(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
        g.resize(
            static_cast<size_t>(std::max(::getgroups(static_cast<int>(g.size()), g.data()), 0)));
        return g;
    }
    static mode_t own_mask() {
        mode_t m = ::umask(0);
        (void)::umask(m);
        return m;
    }
    bool operator==(const CallerState& o) const {
        return uid == o.uid && gid == o.gid && groups == o.groups && mask == o.mask &&
               pgid == o.pgid;
    }
};

class Attributes : public ProcessTest, public ::testing::WithParamInterface<bool> {
protected:
    bool hook() const { return GetParam(); }
};

std::string launch_path_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "hook" : "direct";
}

// ---------------------------------------------------------------------------------------------
// What the program sees
// ---------------------------------------------------------------------------------------------

// A row: the options under test, and the lines of `probe creds` they change. Every other line
// must read as it does for a child launched without options, so that each attribute is shown to
// change what it names and nothing else. "=pid" stands for the child's own pid.
struct CredsCase {
    friend void PrintTo(const CredsCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    bool needs_root;
    Creds (*launch)(bool hook);
    Creds changed;
};

const std::string nobody = std::to_string(unprivileged);

const CredsCase creds_cases[] = {
    {"mask_027", false, [](bool h) { return creds(h, creation_mask{027}); }, {{"umask", "0027"}}},
    {"mask_none", false, [](bool h) { return creds(h, creation_mask{0}); }, {{"umask", "0000"}}},
    {"mask_all", false, [](bool h) { return creds(h, creation_mask{0777}); }, {{"umask", "0777"}}},
    {"several_limits",
     false,
     [](bool h) {
         return creds(h, resource_limit{RLIMIT_NOFILE, 64, 128}, resource_limit{RLIMIT_CORE, 0, 0},
                      resource_limit{RLIMIT_CPU, 100, 200},
                      resource_limit{RLIMIT_FSIZE, 1 << 20, RLIM_INFINITY});
     },
     {{"limit nofile", "64 128"},
      {"limit core", "0 0"},
      {"limit cpu", "100 200"},
      {"limit fsize", "1048576 inf"}}},
    {"new_process_group",
     false,
     [](bool h) { return creds(h, process_group{0}); },
     {{"pgid", "=pid"}}},
    {"death_signal",
     false,
     [](bool h) { return creds(h, parent_death_signal{SIGUSR1}); },
     {{"pdeathsig", std::to_string(SIGUSR1)}}},
    // A change of ids clears the death signal: it holds only when set after them.
    {"death_signal_after_ids",
     true,
     [](bool h) {
         return creds(h, parent_death_signal{SIGUSR1}, user_id{unprivileged},
                      group_id{unprivileged});
     },
     {{"pdeathsig", std::to_string(SIGUSR1)},
      {"uid", nobody},
      {"euid", nobody},
      {"gid", nobody},
      {"egid", nobody}}},
    // Supplementary groups are the caller's unless given: dropping the user alone keeps them.
    {"user_only",
     true,
     [](bool h) { return creds(h, user_id{unprivileged}); },
     {{"uid", nobody}, {"euid", nobody}}},
    {"group_only",
     true,
     [](bool h) { return creds(h, group_id{unprivileged}); },
     {{"gid", nobody}, {"egid", nobody}}},
    {"groups_only",
     true,
     [](bool h) {
         return creds(h, extra_groups{{65533, 100}});
     },
     {{"groups", "100 65533"}}},
    {"no_groups", true, [](bool h) { return creds(h, extra_groups{{}}); }, {{"groups", ""}}},
    // Given user first: this works only because the child sets the groups, then the group id,
    // then the user id. A child that dropped the user first could change neither of the others.
    {"ids_in_any_option_order",
     true,
     [](bool h) {
         return creds(h, user_id{unprivileged}, extra_groups{{65533, unprivileged}},
                      group_id{unprivileged});
     },
     {{"uid", nobody},
      {"euid", nobody},
      {"gid", nobody},
      {"egid", nobody},
      {"groups", "65533 " + nobody}}},
};

class ProgramSees : public ProcessTest,
                    public ::testing::WithParamInterface<std::tuple<CredsCase, bool>> {};

std::string creds_case_name(const ::testing::TestParamInfo<std::tuple<CredsCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "_hook" : "_direct");
}

TEST_P(ProgramSees, OnlyWhatTheAttributeChanges) {
    const CredsCase& c = std::get<0>(GetParam());
    const bool hook = std::get<1>(GetParam());
    if (c.needs_root && !is_root())
        GTEST_SKIP() << "changing ids needs root";
    const CallerState caller_before;
    Creds want = creds(hook);
    const Creds got = c.launch(hook);
    ASSERT_EQ(got.count("pid"), 1U) << describe(got);
    want["pid"] = got.at("pid");
    for (const auto& kv : c.changed)
        want[kv.first] = kv.second == "=pid" ? got.at("pid") : kv.second;
    EXPECT_EQ(got, want) << "got:\n" << describe(got) << "want:\n" << describe(want);
    EXPECT_TRUE(CallerState() == caller_before) << "the launch changed the caller's own state";
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramSees,
                         ::testing::Combine(::testing::ValuesIn(creds_cases), ::testing::Bool()),
                         creds_case_name);

// A child inherits the caller's mask when given none; the caller's is set aside for the case.
TEST_P(Attributes, ChildWithoutMaskInheritsTheCallers) {
    const mode_t old = ::umask(013);
    const Creds got = creds(hook());
    (void)::umask(old);
    EXPECT_EQ(got.at("umask"), "0013");
}

// The group exists as soon as the handle does: the child sets it before the program runs, and
// the launch returns only then. A signal to the group reaches the child at once.
TEST_P(Attributes, NewProcessGroupIsInPlaceWhenTheLaunchReturns) {
    std::unique_ptr<Popen> p = start(hook(), {"sleep", "100000"}, process_group{0});
    EXPECT_EQ(::getpgid(p->pid()), p->pid());
    EXPECT_NE(::getpgrp(), p->pid());
    EXPECT_EQ(::getsid(p->pid()), ::getsid(0)) << "a new group is not a new session";
    ASSERT_EQ(::kill(-p->pid(), SIGKILL), 0);
    EXPECT_EQ(p->wait(), SIGKILL);
}

TEST_P(Attributes, ChildJoinsAnExistingGroup) {
    Popen leader({P.c_str(), "sleep", "100000"}, process_group{0});
    std::unique_ptr<Popen> member = start(hook(), {"sleep", "100000"}, process_group{leader.pid()});
    EXPECT_EQ(::getpgid(member->pid()), leader.pid());
    ASSERT_EQ(::kill(-leader.pid(), SIGKILL), 0);
    EXPECT_EQ(member->wait(), SIGKILL);
    EXPECT_EQ(leader.wait(), SIGKILL);
}

// The hook runs after the mask and the limits and before the group and the ids: it may still use
// root's rights, and sees the limits it runs under.
class AttributeOrder : public ProcessTest {};

TEST_F(AttributeOrder, HookRunsUnderMaskAndLimitsBeforeGroupAndIds) {
    if (!is_root())
        GTEST_SKIP() << "changing ids needs root";
    const pid_t own_group = ::getpgrp();
    auto hook = [own_group] {
        rlimit lim{};
        (void)::getrlimit(RLIMIT_NOFILE, &lim);
        const mode_t mask = ::umask(0);
        std::string wrong;
        if (mask != 027)
            wrong += " mask not yet set;";
        if (lim.rlim_cur != 64 || lim.rlim_max != 128)
            wrong += " limit not yet set;";
        if (::getpgrp() != own_group)
            wrong += " group already changed;";
        if (::getuid() != 0 || ::getgid() != 0)
            wrong += " ids already changed;";
        if (!wrong.empty())
            throw std::runtime_error("hook:" + wrong);
        (void)::umask(mask);
    };
    Popen p({public_probe().c_str(), "creds"}, output{PIPE}, preexec_func{hook}, creation_mask{027},
            resource_limit{RLIMIT_NOFILE, 64, 128}, process_group{0}, user_id{unprivileged},
            group_id{unprivileged});
    const Creds got = parse_creds(support::text(p.communicate().first));
    EXPECT_EQ(got.at("uid"), nobody);
    EXPECT_EQ(got.at("pgid"), got.at("pid"));
    EXPECT_EQ(got.at("umask"), "0027");
}

// Launches the probe from a deferred handle that was moved first; its standard output.
template <typename... Opts>
std::string run_moved(bool hook, std::vector<std::string> args, Opts&&... opts) {
    std::unique_ptr<Popen> first =
        start(hook, std::move(args), output{PIPE}, defer_spawn{true}, std::forward<Opts>(opts)...);
    Popen moved(std::move(*first));
    first.reset();
    moved.start_process();
    const std::string out = support::text(moved.communicate().first);
    EXPECT_EQ(moved.retcode(), 0);
    return out;
}

// A deferred handle may be moved before it is started (out of a factory, into a container): the
// attributes it was given go with it, and the handle started is the one that applies them.
TEST_P(Attributes, MovedDeferredHandleKeepsItsAttributes) {
    Creds got = parse_creds(run_moved(hook(), {"creds"}, creation_mask{027},
                                      resource_limit{RLIMIT_NOFILE, 64, 128}, process_group{0},
                                      parent_death_signal{SIGUSR1}));
    ASSERT_EQ(got.count("pid"), 1U);
    EXPECT_EQ(got.at("umask"), "0027");
    EXPECT_EQ(got.at("limit nofile"), "64 128");
    EXPECT_EQ(got.at("pgid"), got.at("pid"));
    EXPECT_EQ(got.at("pdeathsig"), std::to_string(SIGUSR1));

    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 40);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(run_moved(hook(), {"fds"}, pass_fds{fd}, close_fds{true}),
              "0 1 2 " + std::to_string(fd) + "\n");
    (void)::close(fd);

    if (!is_root())
        return; // the ids need root
    got = parse_creds(run_moved(hook(), {"creds"}, user_id{unprivileged}, group_id{unprivileged},
                                extra_groups{{65533}}));
    EXPECT_EQ(got.at("uid"), nobody);
    EXPECT_EQ(got.at("gid"), nobody);
    EXPECT_EQ(got.at("groups"), "65533");
}

// ---------------------------------------------------------------------------------------------
// Passed descriptors
// ---------------------------------------------------------------------------------------------

// The read end of a pipe holding `text`, placed at `number` (which must be free); -1 when it
// cannot be.
int pipe_at(int number, const std::string& text, bool cloexec) {
    if (::fcntl(number, F_GETFD) != -1)
        return -1;
    std::pair<int, int> p = util::pipe_cloexec();
    (void)util::write_n(p.second, text.data(), text.size());
    (void)::close(p.second);
    const int placed = ::dup3(p.first, number, cloexec ? O_CLOEXEC : 0);
    (void)::close(p.first);
    return placed;
}

std::vector<int> numbers(const std::string& listing) {
    std::vector<int> out;
    std::istringstream in(listing);
    for (int fd; in >> fd;)
        out.push_back(fd);
    return out;
}

struct PassCase {
    friend void PrintTo(const PassCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    bool close_others;
};

class PassFds : public ProcessTest,
                public ::testing::WithParamInterface<std::tuple<PassCase, bool>> {};

std::string pass_case_name(const ::testing::TestParamInfo<std::tuple<PassCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "_hook" : "_direct");
}

// A passed descriptor reaches the program at its own number, open across the exec though the
// caller's is close-on-exec, and the caller's is left exactly as it was. Around the two passed
// ones sit descriptors the program inherits unless close_fds closes them, right at the edges of
// the ranges close_fds closes.
TEST_P(PassFds, KeptAtTheirNumbersAndTheCallersUnchanged) {
    const bool close_others = std::get<0>(GetParam()).close_others;
    const bool hook = std::get<1>(GetParam());
    const int cloexec_fd = pipe_at(40, "through the passed pipe", true);
    const int plain_fd = pipe_at(50, "", false);
    ASSERT_EQ(cloexec_fd, 40);
    ASSERT_EQ(plain_fd, 50);
    const std::vector<int> others{39, 41, 49, 51};
    for (int fd : others)
        ASSERT_EQ(pipe_at(fd, "", false), fd);

    std::unique_ptr<Popen> reader = start(hook, {"read", std::to_string(cloexec_fd)}, output{PIPE},
                                          pass_fds{cloexec_fd, plain_fd}, close_fds{close_others});
    EXPECT_EQ(support::text(reader->communicate().first), "through the passed pipe");
    EXPECT_EQ(reader->retcode(), 0);

    // Listed twice and with a standard stream among them: each is kept once, 1 stays the pipe.
    std::unique_ptr<Popen> lister =
        start(hook, {"fds"}, output{PIPE}, pass_fds{plain_fd, 1, cloexec_fd, plain_fd},
              close_fds{close_others});
    std::vector<int> seen = numbers(support::text(lister->communicate().first));
    EXPECT_EQ(lister->retcode(), 0);
    seen.erase(std::remove_if(seen.begin(), seen.end(), [](int fd) { return fd <= 2; }),
               seen.end());
    // The passed ones, and without close_fds whatever else the caller lets the program inherit.
    std::vector<int> want;
    for (int fd : support::open_fds()) {
        const bool passed = fd == cloexec_fd || fd == plain_fd;
        const bool inherited = !close_others && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
        if (fd > 2 && (passed || inherited))
            want.push_back(fd);
    }
    EXPECT_EQ(seen, want);

    EXPECT_EQ(::fcntl(cloexec_fd, F_GETFD), FD_CLOEXEC) << "the caller's flag changed";
    EXPECT_EQ(::fcntl(plain_fd, F_GETFD), 0) << "the caller's flag changed";
    (void)::close(cloexec_fd);
    (void)::close(plain_fd);
    for (int fd : others)
        (void)::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, PassFds,
                         ::testing::Combine(::testing::Values(PassCase{"inherited", false},
                                                              PassCase{"with_close_fds", true}),
                                            ::testing::Bool()),
                         pass_case_name);

// ---------------------------------------------------------------------------------------------
// Parent death signal
// ---------------------------------------------------------------------------------------------

// Orphans are handed to this process while it lives, so that a child whose parent died can be
// collected here and its end seen.
class Subreaper {
public:
    Subreaper() {
        (void)::prctl(PR_GET_CHILD_SUBREAPER, &old);
        set = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
    ~Subreaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, old); }
    bool set = false;

private:
    int old = 0;
};

int collect(pid_t pid) {
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &st, 0);
    } while (r == -1 && errno == EINTR);
    return r == pid ? st : -1;
}

std::string describe_status(int st) {
    if (st == -1)
        return "not a child of this process";
    if (WIFSIGNALED(st))
        return std::string("killed by ") + strsignal(WTERMSIG(st));
    return "exited with status " + std::to_string(WEXITSTATUS(st));
}

bool killed_by(int st, int sig) {
    return st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == sig;
}

// Reads the pid an intermediate process sends; 0 when it sent none.
pid_t read_pid(int fd) {
    pid_t pid = 0;
    if (util::read_atmost_n(fd, reinterpret_cast<char*>(&pid), sizeof pid) !=
        static_cast<int>(sizeof pid))
        return 0;
    return pid;
}

struct DeathCase {
    friend void PrintTo(const DeathCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    bool drop_ids;
};

class ParentDeath : public ProcessTest,
                    public ::testing::WithParamInterface<std::tuple<DeathCase, bool>> {};

std::string death_case_name(const ::testing::TestParamInfo<std::tuple<DeathCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "_hook" : "_direct");
}

// An intermediate process launches a child that would sleep 20 s, tells us its pid and ends:
// the child must end at once, by the signal it asked for. Without the signal it would exit 0
// when its sleep is over, which fails the case (without any timed assertion).
TEST_P(ParentDeath, ChildGetsTheSignalWhenItsParentEnds) {
    const bool drop = std::get<0>(GetParam()).drop_ids;
    const bool hook = std::get<1>(GetParam());
    if (drop && !is_root())
        GTEST_SKIP() << "changing ids needs root";
    Subreaper reaper;
    ASSERT_TRUE(reaper.set);
    const std::string& probe = public_probe();
    std::pair<int, int> link = util::pipe_cloexec();
    const pid_t middle = ::fork();
    ASSERT_NE(middle, -1);
    if (middle == 0) {
        (void)::close(link.first);
        pid_t pid = 0;
        try {
            std::unique_ptr<Popen> child =
                drop ? start(hook, {"sleep", "20000"}, parent_death_signal{SIGKILL},
                             user_id{unprivileged}, group_id{unprivileged})
                     : start(hook, {"sleep", "20000"}, parent_death_signal{SIGKILL});
            pid = child->pid();
            (void)child.release(); // this process ends without collecting it
        } catch (...) {
        }
        (void)util::write_n(link.second, reinterpret_cast<const char*>(&pid), sizeof pid);
        ::_exit(0);
    }
    (void)::close(link.second);
    const pid_t child = read_pid(link.first);
    (void)::close(link.first);
    EXPECT_EQ(describe_status(collect(middle)), "exited with status 0");
    ASSERT_GT(child, 0) << "the intermediate process could not launch the child (" << probe << ")";
    const int st = collect(child);
    EXPECT_TRUE(killed_by(st, SIGKILL)) << "the orphaned child " << describe_status(st);
}

INSTANTIATE_TEST_SUITE_P(Table, ParentDeath,
                         ::testing::Combine(::testing::Values(DeathCase{"plain", false},
                                                              DeathCase{"after_dropping_ids",
                                                                        true}),
                                            ::testing::Bool()),
                         death_case_name);

// The parent is already gone when the child sets its death signal, which the kernel then never
// sends: the hook (run before the setting) ends the intermediate process and waits until it has
// been reparented. The child must notice and signal itself instead of running the program.
class ParentGone : public ProcessTest {};

TEST_F(ParentGone, ChildThatFindsItsParentGoneSignalsItself) {
    Subreaper reaper;
    ASSERT_TRUE(reaper.set);
    std::pair<int, int> link = util::pipe_cloexec();
    const int report = link.second;
    const pid_t middle = ::fork();
    ASSERT_NE(middle, -1);
    if (middle == 0) {
        (void)::close(link.first);
        auto end_parent_first = [report] {
            const pid_t self = ::getpid();
            (void)util::write_n(report, reinterpret_cast<const char*>(&self), sizeof self);
            const pid_t parent = ::getppid();
            (void)::kill(parent, SIGKILL);
            while (::getppid() == parent)
                (void)::usleep(1000);
        };
        try {
            Popen child({P.c_str(), "sleep", "20000"}, parent_death_signal{SIGKILL},
                        preexec_func{end_parent_first});
        } catch (...) {
        }
        ::_exit(0); // not reached: the hook ends this process
    }
    (void)::close(link.second);
    const pid_t child = read_pid(link.first);
    (void)::close(link.first);
    EXPECT_EQ(describe_status(collect(middle)), "killed by " + std::string(strsignal(SIGKILL)));
    ASSERT_GT(child, 0) << "the hook did not run";
    const int st = collect(child);
    EXPECT_TRUE(killed_by(st, SIGKILL)) << "the orphaned child " << describe_status(st);
}

// The parent is the thread that launched the child: when that thread ends, the child gets its
// signal though the process goes on (and collects it here).
TEST_P(Attributes, ParentIsTheLaunchingThread) {
    std::unique_ptr<Popen> child;
    std::thread launcher([&] {
        child = start(hook(), {"sleep", "20000"}, parent_death_signal{SIGKILL});
    });
    launcher.join();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->wait(), SIGKILL);
    EXPECT_EQ(child->term_signal(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Paths, Attributes, ::testing::Bool(), launch_path_name);

// ---------------------------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------------------------

// Launches the probe with the options, expecting the launch to throw; collects a child that ran.
template <typename... Opts>
void launch_expecting_failure(bool hook, Opts&&... opts) {
    std::unique_ptr<Popen> p = start(hook, {"exit", "0"}, std::forward<Opts>(opts)...);
    (void)p->wait();
}

// A descriptor number that nothing holds: one above everything this process has open.
int closed_fd() {
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 500);
    (void)::close(fd);
    return fd;
}

// Where a case runs: here, or in a forked copy of this process that first drops to an
// unprivileged user, or one that refuses to set a death signal.
enum class Where { here, dropped, refusing_death_signal };

struct FailureCase {
    friend void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }
    const char* name;
    Where where;
    bool needs_root;
    const char* step;
    int err;
    void (*launch)(bool hook);
};

const FailureCase failure_cases[] = {
    {"limit_soft_above_hard", Where::here, false, "setrlimit", EINVAL,
     [](bool h) {
         launch_expecting_failure(h, resource_limit{RLIMIT_NOFILE, 100, 50});
     }},
    {"second_of_several_limits", Where::here, false, "setrlimit", EINVAL,
     [](bool h) {
         launch_expecting_failure(h, resource_limit{RLIMIT_CORE, 0, 0},
                                  resource_limit{RLIMIT_NOFILE, 100, 50});
     }},
    // Above any pid the kernel hands out, so no such group exists.
    {"no_such_group", Where::here, false, "setpgid", EPERM,
     [](bool h) { launch_expecting_failure(h, process_group{1 << 30}); }},
    {"group_list_with_invalid_id", Where::here, true, "setgroups", EINVAL,
     [](bool h) { launch_expecting_failure(h, extra_groups{{static_cast<gid_t>(-1)}}); }},
    {"groups_without_privilege", Where::dropped, true, "setgroups", EPERM,
     [](bool h) { launch_expecting_failure(h, extra_groups{{unprivileged}}); }},
    {"gid_without_privilege", Where::dropped, true, "setgid", EPERM,
     [](bool h) { launch_expecting_failure(h, group_id{0}); }},
    {"uid_without_privilege", Where::dropped, true, "setuid", EPERM,
     [](bool h) { launch_expecting_failure(h, user_id{0}); }},
    {"closed_passed_fd", Where::here, false, "fcntl", EBADF,
     [](bool h) { launch_expecting_failure(h, pass_fds{closed_fd()}); }},
    {"death_signal_refused", Where::refusing_death_signal, true, "prctl", EPERM,
     [](bool h) { launch_expecting_failure(h, parent_death_signal{SIGKILL}); }},
    // -1 names no user or group, and setuid and setgid refuse it; it must never leave the child
    // with the caller's ids, as setresuid and setresgid would (there -1 means "unchanged").
    {"uid_minus_one", Where::here, true, "setuid", EINVAL,
     [](bool h) { launch_expecting_failure(h, user_id{static_cast<uid_t>(-1)}); }},
    {"gid_minus_one", Where::here, true, "setgid", EINVAL,
     [](bool h) { launch_expecting_failure(h, group_id{static_cast<gid_t>(-1)}); }},
};

// What went wrong with a failing launch, empty when it failed in the house form: the message
// "<call> failed : <strerror>", step() and errno_value() to match, no file, the child collected
// and no descriptor left behind. Checks by hand: it may run in a forked copy.
std::string check_failure(const FailureCase& c, bool hook) {
    const std::vector<int> before = support::open_fds();
    std::string wrong;
    try {
        c.launch(hook);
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

std::string drop_to_unprivileged() {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(unprivileged, unprivileged, unprivileged) != 0 ||
        ::setresuid(unprivileged, unprivileged, unprivileged) != 0)
        return std::string("cannot drop to ") + nobody + ": " + std::strerror(errno) + "\n";
    return "";
}

#if defined(__x86_64__)
constexpr unsigned audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned audit_arch = 0;
#endif

sock_filter bpf_stmt(unsigned code, unsigned k) {
    return sock_filter{static_cast<__u16>(code), 0, 0, k};
}
sock_filter bpf_jump(unsigned code, unsigned k, unsigned char jt, unsigned char jf) {
    return sock_filter{static_cast<__u16>(code), jt, jf, k};
}

// Makes prctl(PR_SET_PDEATHSIG) fail with EPERM in this process and every child it starts, raw
// system call or not; everything else passes.
std::string refuse_death_signal() {
    const unsigned arg0 = offsetof(seccomp_data, args); // the low half on a little-endian machine
    sock_filter code[] = {
        bpf_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        bpf_stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        bpf_stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
        bpf_stmt(BPF_LD | BPF_W | BPF_ABS, arg0),
        bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_PDEATHSIG, 0, 1),
        bpf_stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        bpf_stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
        return std::string("cannot install the filter: ") + std::strerror(errno) + "\n";
    return "";
}

// Runs body in a forked copy of this process, so that the identity or filter it takes stays
// there; what went wrong, as body returns it or as the copy ended.
std::string in_subprocess(const std::function<std::string()>& body) {
    std::pair<int, int> link = util::pipe_cloexec();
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
    const int st = collect(pid);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        wrong += "the forked copy " + describe_status(st) + "\n";
    return wrong;
}

class LaunchFailure : public ProcessTest,
                      public ::testing::WithParamInterface<std::tuple<FailureCase, bool>> {};

std::string failure_case_name(const ::testing::TestParamInfo<std::tuple<FailureCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "_hook" : "_direct");
}

TEST_P(LaunchFailure, ReportsTheCallThatFailed) {
    const FailureCase& c = std::get<0>(GetParam());
    const bool hook = std::get<1>(GetParam());
    if (c.needs_root && !is_root())
        GTEST_SKIP() << "the case needs root";
    if (c.where == Where::refusing_death_signal && audit_arch == 0)
        GTEST_SKIP() << "no system call filter written for this architecture";
    std::string wrong;
    switch (c.where) {
    case Where::here:
        wrong = check_failure(c, hook);
        break;
    case Where::dropped:
        wrong = in_subprocess([&] {
            const std::string dropped = drop_to_unprivileged();
            return dropped.empty() ? check_failure(c, hook) : dropped;
        });
        break;
    case Where::refusing_death_signal:
        wrong = in_subprocess([&] {
            const std::string filtered = refuse_death_signal();
            return filtered.empty() ? check_failure(c, hook) : filtered;
        });
        break;
    }
    EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchFailure,
                         ::testing::Combine(::testing::ValuesIn(failure_cases), ::testing::Bool()),
                         failure_case_name);

} // namespace
