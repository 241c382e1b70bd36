// The child's environment: env_clear, env_remove and environment applied in that order, on top of
// the caller's environment or of the one a hook leaves; the program search following the PATH
// that results; names refused before anything starts.
#include "support.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Launches a probe program under combinations of environment options and hooks, and compares what
// the child reports with a result worked out beside it. The test process's own environment is the
// shared state: ScopedVar changes it for a test, environ_map reads it, and the expected map or
// PATH is derived from it in the order hook, clear, remove, overrides. Options that are types,
// such as the hook, reach Popen through with_options or through separate constructor calls. The
// last groups expect bad names to be refused with an exception and try the two ways of writing a
// removal list.
extern char** environ;

namespace {

using corvane::Popen;
using support::case_name;
using support::ProcessTest;
using support::TempDir;
using support::with_options;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

const std::string P = support::probe();

// A variable of the test process set for the test's length, then put back as it was (PATH too).
class ScopedVar {
public:
    // The old value is copied before setenv runs, because the pointer getenv returns may not
    // survive a change to the environment.
    ScopedVar(std::string var, const std::string& value) : name(std::move(var)) {
        if (const char* old = std::getenv(name.c_str()))
            saved = old;
        (void)::setenv(name.c_str(), value.c_str(), 1);
    }
    // A second copy would restore the variable a second time, perhaps after other code had set it
    // again. Declaring the copy operations deleted also leaves the class without a move.
    ScopedVar(const ScopedVar&) = delete;
    ScopedVar& operator=(const ScopedVar&) = delete;
    // Objects for the same variable must go away in the reverse of their creation order, as locals
    // do, or an older value is put back too early.
    ~ScopedVar() {
        if (saved)
            (void)::setenv(name.c_str(), saved->c_str(), 1);
        else
            (void)::unsetenv(name.c_str());
    }

private:
    std::string name;
    // No value means the variable was unset, which differs from a saved empty string: the first is
    // undone with unsetenv, the second with setenv.
    std::optional<std::string> saved;
};

// Takes a snapshot that later changes to the environment don't touch, so a test can compare before
// and after.
Env environ_map() {
    Env env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The split is at the first equals sign, so "A=b=c" gives the name "A" and the value
        // "b=c". An entry without one becomes a name with an empty value, since substr(0, npos) is
        // the whole entry.
        const size_t eq = entry.find('=');
        env.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    }
    return env;
}

// The entries a child reported (probe environ), as name and value; a name twice is a fault.
Env reported(const corvane::Buffer& b, std::string& fault) {
    Env env;
    for (const std::string& entry : support::records(b)) {
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        // emplace refuses a name already present and keeps the first value. A map comparison alone
        // would hide the duplicate, so it is noted in fault, which callers expect to stay empty.
        if (!env.emplace(name, eq == std::string::npos ? "" : entry.substr(eq + 1)).second)
            fault += name + " twice; ";
    }
    return env;
}

// A hook as the child runs it and as its effect on an environment is modelled; no hook at all
// when `run` is empty and `given` false.
struct Hook {
    // Becomes part of a generated test name, so it may hold only letters, digits and underscores
    // and must differ from the other rows.
    const char* name;
    // Tells a hook that does nothing from no hook at all; the two must give the same environment
    // although the launch gets a different option.
    bool given;
    // Must be callable when given is true, since calling an empty std::function throws
    // bad_function_call.
    std::function<void()> run;
    // Has to make the same change to the map as run makes to the real environment; a new row needs
    // both sides edited together.
    std::function<void(Env&)> model;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const Hook& h, std::ostream* os) { *os << h.name; }
};

// Several hooks touch names that rows of the other table also clear, remove or override. That
// overlap is what shows the order: hook_changes_a with a removal of CORVANE_ENV_A must end without
// the variable.
const std::vector<Hook> hooks = {
    {"no_hook", false, nullptr, [](Env&) {}},
    {"empty_hook", true, [] {}, [](Env&) {}},
    {"hook_adds", true, [] { (void)::setenv("CORVANE_ENV_HOOK", "h", 1); },
     [](Env& e) { e["CORVANE_ENV_HOOK"] = "h"; }},
    {"hook_changes_a", true, [] { (void)::setenv("CORVANE_ENV_A", "hook", 1); },
     [](Env& e) { e["CORVANE_ENV_A"] = "hook"; }},
    {"hook_removes_b", true, [] { (void)::unsetenv("CORVANE_ENV_B"); },
     [](Env& e) { e.erase("CORVANE_ENV_B"); }},
    {"hook_replaces_all", true,
     [] {
         (void)::clearenv();
         (void)::setenv("CORVANE_ENV_HOOK", "h", 1);
     },
     [](Env& e) {
         // The whole map is replaced, not added to, to match clearenv followed by one setenv.
         e = Env{{"CORVANE_ENV_HOOK", "h"}};
     }}};

std::optional<corvane::preexec_func> hook_option(const Hook& h) {
    std::optional<corvane::preexec_func> opt;
    // The callable is captured by copy, so the option doesn't depend on the Hook it was made from.
    if (h.given)
        opt.emplace([run = h.run] { run(); });
    return opt;
}

// One choice of the three environment options, crossed with each hook in the table below.
struct EnvConfig {
    const char* name;
    bool clear;
    // Names may be missing from the environment; removing such a name changes nothing and is not
    // an error.
    std::vector<std::string> remove;
    // Applied last, so a name that is also in remove ends up set.
    Env overrides;
    friend void PrintTo(const EnvConfig& c, std::ostream* os) { *os << c.name; }
};

// The row cleared_removed_overridden, run with hook_adds, goes from the caller's variables plus
// CORVANE_ENV_HOOK to nothing, then through two removals that find nothing, and ends as just
// CORVANE_ENV_B=over. In removed_then_overridden the reverse order would lose CORVANE_ENV_A
// instead of leaving it as "over".
const std::vector<EnvConfig> configs = {
    {"inherited", false, {}, {}},
    {"cleared", true, {}, {}},
    {"cleared_with_overrides", true, {}, {{"CORVANE_ENV_A", "over"}, {"CORVANE_ENV_NEW", "new"}}},
    {"removed", false, {"CORVANE_ENV_A"}, {}},
    {"removed_absent_and_empty", false, {"CORVANE_ENV_MISSING", "CORVANE_ENV_EMPTY"}, {}},
    {"removed_then_overridden", false, {"CORVANE_ENV_A"}, {{"CORVANE_ENV_A", "over"}}},
    {"cleared_removed_overridden",
     true,
     {"CORVANE_ENV_B", "CORVANE_ENV_HOOK"},
     {{"CORVANE_ENV_B", "over"}}},
    {"overridden_empty", false, {}, {{"CORVANE_ENV_B", ""}, {"CORVANE_ENV_HOOK", "over"}}},
    {"path_removed", false, {"PATH"}, {}}};

// Nine configurations times six hooks make 54 tests.
class EnvironmentTable : public ProcessTest,
                         public ::testing::WithParamInterface<std::tuple<EnvConfig, Hook>> {};

// The program's whole environment is the caller's (or the one the hook left), cleared if asked,
// without the removed names, with the overrides on top.
TEST_P(EnvironmentTable, ProgramGetsClearThenRemoveThenOverrides) {
    const EnvConfig& c = std::get<0>(GetParam());
    const Hook& h = std::get<1>(GetParam());
    // These three must be set before the snapshot below, or the expected map would lack variables
    // the child inherits.
    ScopedVar a("CORVANE_ENV_A", "a");
    ScopedVar b("CORVANE_ENV_B", "b");
    ScopedVar empty("CORVANE_ENV_EMPTY", "");
    Env expected = environ_map();
    // Copied before the model and the options edit expected, so that it still describes the caller
    // at the end.
    const Env caller = expected;
    // The model comes first because the options act on the environment the hook leaves. A hook's
    // variable therefore doesn't survive a clear.
    h.model(expected);
    if (c.clear)
        expected.clear();
    for (const std::string& name : c.remove)
        expected.erase(name);
    // Indexing inserts a missing name and overwrites a present one, just as an override should.
    for (const auto& kv : c.overrides)
        expected[kv.first] = kv.second;

    std::optional<corvane::preexec_func> hook = hook_option(h);
    // The hook is optional at run time while Popen takes options as arguments, so the lambda
    // accepts a pack that can be empty or hold the hook.
    Popen p = with_options(
        [&](auto&&... opts) {
            return Popen({P.c_str(), "environ"}, corvane::env_clear{c.clear},
                         corvane::env_remove{c.remove}, corvane::environment{c.overrides},
                         corvane::output{corvane::PIPE}, std::forward<decltype(opts)>(opts)...);
        },
        hook);
    std::string fault;
    // communicate is called before retcode is read, because the exit status is known once the
    // exchange has ended and the child is collected.
    const Env got = reported(p.communicate().first, fault);
    EXPECT_EQ(p.retcode(), 0);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(got, expected);
    // The hook calls setenv, unsetenv or clearenv in the child, and none of this may show up here.
    // The comparison also catches a launch that edits the caller's environment to prepare the
    // child's.
    EXPECT_EQ(environ_map(), caller) << "the caller's environment changed";
}

INSTANTIATE_TEST_SUITE_P(Table, EnvironmentTable,
                         ::testing::Combine(::testing::ValuesIn(configs),
                                            ::testing::ValuesIn(hooks)),
                         [](const ::testing::TestParamInfo<std::tuple<EnvConfig, Hook>>& row) {
                             // Joins both names, giving for example cleared_hook_adds. GoogleTest
                             // refuses a suite in which two tests have the same name.
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::get<1>(row.param).name;
                         });

// ---------------------------------------------------------------------------------------------
// Absent is not empty
// ---------------------------------------------------------------------------------------------

struct ValueCase {
    const char* name;
    bool clear;
    std::vector<std::string> remove;
    Env overrides;
    // This is what separates unset from empty, because the expected output is "" in both cases:
    // inherited_empty expects 0 and removed expects 3.
    int code;          // probe env: 3 when the variable is unset
    std::string value; // what it printed
    friend void PrintTo(const ValueCase& row, std::ostream* os) { *os << row.name; }
};

// Six value cases, run without and with a hook, make twelve tests.
class AbsentOrEmpty : public ProcessTest,
                      public ::testing::WithParamInterface<std::tuple<ValueCase, bool>> {};

TEST_P(AbsentOrEmpty, ProbeTellsThemApart) {
    const ValueCase& c = std::get<0>(GetParam());
    const bool with_hook = std::get<1>(GetParam());
    ScopedVar empty("CORVANE_ENV_EMPTY", "");
    std::optional<corvane::preexec_func> hook;
    // The hook sets an unrelated variable, so the expected output and code are the same as without
    // it.
    if (with_hook)
        hook.emplace([] { (void)::setenv("CORVANE_ENV_HOOK", "h", 1); });
    Popen p = with_options(
        [&](auto&&... opts) {
            return Popen({P.c_str(), "env", "CORVANE_ENV_EMPTY"}, corvane::env_clear{c.clear},
                         corvane::env_remove{c.remove}, corvane::environment{c.overrides},
                         corvane::output{corvane::PIPE}, std::forward<decltype(opts)>(opts)...);
        },
        hook);
    // The output is compared as a whole, so a stray newline from the probe would fail the test
    // too.
    EXPECT_EQ(p.communicate().first.str(), c.value);
    EXPECT_EQ(p.retcode(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AbsentOrEmpty,
    ::testing::Combine(
        ::testing::Values(
            ValueCase{"inherited_empty", false, {}, {}, 0, ""},
            ValueCase{"removed", false, {"CORVANE_ENV_EMPTY"}, {}, 3, ""},
            ValueCase{"cleared", true, {}, {}, 3, ""},
            ValueCase{"cleared_then_set_empty", true, {}, {{"CORVANE_ENV_EMPTY", ""}}, 0, ""},
            ValueCase{"removed_then_set",
                      false,
                      {"CORVANE_ENV_EMPTY"},
                      {{"CORVANE_ENV_EMPTY", "v"}},
                      0,
                      "v"},
            ValueCase{"set_empty_after_removal",
                      false,
                      {"CORVANE_ENV_EMPTY"},
                      {{"CORVANE_ENV_EMPTY", ""}},
                      0,
                      ""}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ValueCase, bool>>& row) {
        // The suffix is added just for the hooked half, which keeps the two runs of a case apart
        // by name.
        return std::string(std::get<0>(row.param).name) +
               (std::get<1>(row.param) ? "_hook_adds" : "");
    });

// ---------------------------------------------------------------------------------------------
// The program search
// ---------------------------------------------------------------------------------------------

// A hook's part in a search: none, one that leaves PATH alone (changing another variable, so that
// the child has to work out the environment itself), or one that sets PATH.
enum class PathHook { none, other_variable, path_to_dir, path_nowhere };

// The names go into test names. The switch has no default, so compilers that check enumerations
// can point out a new enumerator left without a name.
const char* path_hook_name(PathHook h) {
    switch (h) {
    case PathHook::none:
        return "no_hook";
    case PathHook::other_variable:
        return "hook_sets_another_variable";
    case PathHook::path_to_dir:
        return "hook_sets_path_to_the_tool";
    case PathHook::path_nowhere:
        return "hook_sets_path_nowhere";
    }
    return "?";
}

// One search for a program: where PATH comes from, what is done to it, and whether the program
// should then start.
struct PathCase {
    // A string rather than a pointer, because path_cases appends the hook's name to it.
    std::string name;
    bool caller_path_has_dir; // the caller's PATH is "<dir>:<its own>"
    // Clearing drops PATH with the rest; the expected outcome is then that of an explicit removal.
    bool clear;
    bool remove_path;
    std::string override_path; // "" for none; "@" stands for the tool's directory
    PathHook hook;
    bool tool; // the program is the tool (in the directory only), else "true" (in /usr/bin)
    // False means the launch must throw with ENOENT; true means the program must run and exit with
    // 0.
    bool found;
    friend void PrintTo(const PathCase& row, std::ostream* os) { *os << row.name; }
};

// Builds 27 rows: ten base rows under two kinds of hook, and seven in which the hook itself sets
// PATH.
std::vector<PathCase> path_cases() {
    // The rows with no PATH at all expect "true" to be found but the tool not to be. So a missing
    // PATH falls back to a default search, while a PATH that leads nowhere, as in
    // override_path_hides_usr_bin, finds nothing.
    const std::vector<PathCase> base = {
        {"tool_on_the_override_path", false, false, false, "@", PathHook::none, true, true},
        {"tool_on_the_callers_path", true, false, false, "", PathHook::none, true, true},
        {"tool_gone_with_the_removed_path", true, false, true, "", PathHook::none, true, false},
        {"tool_gone_with_the_cleared_path", true, true, false, "", PathHook::none, true, false},
        {"tool_on_the_override_after_clear", true, true, false, "@", PathHook::none, true, true},
        {"tool_on_the_override_after_removal", false, false, true, "@", PathHook::none, true, true},
        {"override_path_hides_the_callers", true, false, false, "/nonexistent/corvane",
         PathHook::none, true, false},
        {"default_path_after_removal", false, false, true, "", PathHook::none, false, true},
        {"default_path_after_clear", false, true, false, "", PathHook::none, false, true},
        {"override_path_hides_usr_bin", false, false, false, "/nonexistent/corvane", PathHook::none,
         false, false}};
    std::vector<PathCase> rows;
    // Neither kind of hook touches PATH, so found holds for both and the base rows can be reused
    // as they are.
    for (PathHook h : {PathHook::none, PathHook::other_variable}) {
        // Taken by value, since the base row is const and is needed unchanged in the second round.
        for (PathCase row : base) {
            row.hook = h;
            // Without the suffix the two rounds would yield duplicate test names. The hooked rows
            // below have names of their own and need none.
            row.name += std::string("_") + path_hook_name(h);
            rows.push_back(row);
        }
    }
    // The PATH a hook sets is the one the removal, the clearing and the overrides act on.
    const std::vector<PathCase> hooked = {
        {"tool_on_the_hooks_path", false, false, false, "", PathHook::path_to_dir, true, true},
        {"hooks_path_removed", false, false, true, "", PathHook::path_to_dir, true, false},
        {"hooks_path_cleared", false, true, false, "", PathHook::path_to_dir, true, false},
        {"hooks_path_overridden", false, false, false, "/nonexistent/corvane",
         PathHook::path_to_dir, true, false},
        {"hooks_path_nowhere_overridden", false, false, false, "@", PathHook::path_nowhere, true,
         true},
        {"hooks_path_nowhere_removed", false, false, true, "", PathHook::path_nowhere, false, true},
        {"hooks_path_nowhere_hides_usr_bin", false, false, false, "", PathHook::path_nowhere, false,
         false}};
    rows.insert(rows.end(), hooked.begin(), hooked.end());
    return rows;
}

class ProgramSearch : public ProcessTest, public ::testing::WithParamInterface<PathCase> {
protected:
    // The base class is set up first; the tool is then placed in the temporary directory as a link
    // to the probe.
    void SetUp() override {
        ProcessTest::SetUp();
        // The process id makes it unlikely that a directory already on the caller's PATH holds a
        // program of this name, which would spoil the rows that expect no tool.
        tool = "corvane-env-tool-" + std::to_string(::getpid());
        std::filesystem::create_symlink(P, dir / tool);
    }
    // The directory isn't known when the table is built, so the rows hold "@" and the path is
    // filled in while the test runs.
    std::string expand(const std::string& s) const { return s == "@" ? dir.path : s; }
    TempDir dir;
    std::string tool;
};

// The program is searched along the PATH the program gets; a tool found runs and sees that very
// PATH.
TEST_P(ProgramSearch, FollowsThePathTheProgramGets) {
    const PathCase& c = GetParam();
    const char* own = std::getenv("PATH");
    // Copies the caller's PATH before ScopedVar replaces it. If PATH is unset, a plain one is used
    // so that "true" can still be found.
    const std::string callers = (c.caller_path_has_dir ? dir.path + ":" : std::string()) +
                                (own != nullptr ? own : "/usr/bin:/bin");
    ScopedVar path("PATH", callers);

    // Stays empty unless the hook sets PATH; the expected value below relies on that to tell the
    // two kinds of hook apart.
    std::string hook_path;
    if (c.hook == PathHook::path_to_dir)
        hook_path = dir.path;
    else if (c.hook == PathHook::path_nowhere)
        hook_path = "/nonexistent/corvane-hook";
    std::optional<corvane::preexec_func> hook;
    if (c.hook == PathHook::other_variable)
        hook.emplace([] { (void)::setenv("CORVANE_ENV_HOOK", "h", 1); });
    else if (c.hook != PathHook::none)
        hook.emplace([hook_path] { (void)::setenv("PATH", hook_path.c_str(), 1); });

    // The PATH the program gets.
    std::optional<std::string> expected_path = callers;
    if (!hook_path.empty())
        expected_path = hook_path;
    // An absent value stands for no PATH, which is not the same as an empty one.
    if (c.clear || c.remove_path)
        expected_path.reset();
    if (!c.override_path.empty())
        expected_path = expand(c.override_path);

    Env overrides;
    if (!c.override_path.empty())
        overrides["PATH"] = expand(c.override_path);
    std::vector<std::string> removals;
    if (c.remove_path)
        removals.push_back("PATH");
    // Neither name contains a slash, which is what makes the launch search PATH instead of taking
    // the name as a path.
    const std::string program = c.tool ? tool : "true";
    try {
        Popen p = with_options(
            [&](auto&&... opts) {
                // The tool is the probe under another name and prints PATH. The program "true"
                // ignores these arguments and prints nothing.
                return Popen(Args{program, "env", "PATH"}, corvane::env_clear{c.clear},
                             corvane::env_remove{removals}, corvane::environment{overrides},
                             corvane::output{corvane::PIPE}, std::forward<decltype(opts)>(opts)...);
            },
            hook);
        const std::string out = p.communicate().first.str();
        // Reaching this line means the program started, so a row that expected failure is caught
        // here and not in the handler.
        EXPECT_TRUE(c.found) << "started from " << out;
        // Being found is not enough: the tool must also report the PATH it was searched on, which
        // shows that the search and the environment agree.
        if (c.tool) {
            ASSERT_TRUE(expected_path.has_value());
            EXPECT_EQ(out, *expected_path);
        }
        EXPECT_EQ(p.retcode(), 0);
    } catch (const corvane::CalledProcessError& e) {
        // The mirror of the check above: a row that expected a start fails here and shows the
        // error.
        EXPECT_FALSE(c.found) << e.what();
        EXPECT_EQ(std::string(e.what()), std::string("execve failed : ") + std::strerror(ENOENT));
        EXPECT_EQ(e.step(), "execve");
        EXPECT_EQ(e.errno_value(), ENOENT);
        // The name as the caller gave it, not the last path that was tried.
        EXPECT_EQ(e.filename(), program);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramSearch, ::testing::ValuesIn(path_cases()),
                         case_name<PathCase>);

// ---------------------------------------------------------------------------------------------
// Names refused
// ---------------------------------------------------------------------------------------------

struct BadNameCase {
    const char* name;
    // Takes the hook flag so that one row covers a launch with a hook and one without.
    std::function<Popen(bool hook)> launch;
    // Names the call whose error text the exception must carry, though the refusal comes before a
    // child exists.
    const char* call; // "setenv" or "unsetenv"
    friend void PrintTo(const BadNameCase& row, std::ostream* os) { *os << row.name; }
};

// Nine bad inputs, without and with a hook, make eighteen tests.
class BadNames : public ProcessTest,
                 public ::testing::WithParamInterface<std::tuple<BadNameCase, bool>> {};

// Refused before anything starts, with the message setenv or unsetenv would give, on both paths.
TEST_P(BadNames, RefusedWithTheExactMessage) {
    const BadNameCase& c = std::get<0>(GetParam());
    const bool hook = std::get<1>(GetParam());
    try {
        Popen p = c.launch(hook);
        // ADD_FAILURE doesn't leave the function, so the child that should not exist is still
        // waited for.
        ADD_FAILURE() << "started, pid " << p.pid();
        (void)p.wait();
    } catch (const corvane::OSError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(c.call) + " failed : " + std::strerror(EINVAL));
        // The number is checked apart from the text, as callers may branch on it.
        EXPECT_EQ(e.errno_value(), EINVAL);
        EXPECT_EQ(e.filename(), "");
    }
}

// Extra options are forwarded in the order given. The hook is an argument of its own type, so its
// presence has to be chosen between two constructor calls.
template <typename... Opts>
Popen env_probe(bool hook, Opts&&... opts) {
    // The hook does nothing; its presence alone is what selects the other launch path.
    if (hook)
        return Popen({P.c_str(), "exit", "0"}, corvane::output{corvane::PIPE},
                     std::forward<Opts>(opts)..., corvane::preexec_func{[] {}});
    return Popen({P.c_str(), "exit", "0"}, corvane::output{corvane::PIPE},
                 std::forward<Opts>(opts)...);
}

INSTANTIATE_TEST_SUITE_P(Table, BadNames,
                         ::testing::
                             Combine(
                                 ::testing::Values(BadNameCase{"removed_name_with_equals",
                                                               [](bool hook) {
                                                                   return env_probe(
                                                                       hook,
                                                                       corvane::env_remove{"A=B"});
                                                               },
                                                               "unsetenv"},
                                                   BadNameCase{"removed_name_empty",
                                                               [](bool hook) {
                                                                   return env_probe(
                                                                       hook,
                                                                       corvane::env_remove{""});
                                                               },
                                                               "unsetenv"},
                                                   BadNameCase{"removed_name_with_nul",
                                                               [](bool hook) {
                                                                   // The length 3 is needed: built from the literal
                                                                   // alone, the string would stop at the NUL and become
                                                                   // "A", a valid name.
                                                                   return env_probe(
                                                                       hook,
                                                                       corvane::env_remove{
                                                                           std::vector<std::string>{
                                                                               std::string("A\0B",
                                                                                           3)}});
                                                               },
                                                               "unsetenv"},
                                                   BadNameCase{"bad_removal_beside_good_ones",
                                                               [](bool hook) {
                                                                   // The bad name sits between two good ones, so
                                                                   // checking just the first or the last entry would
                                                                   // miss it.
                                                                   return env_probe(
                                                                       hook, corvane::env_remove{
                                                                                 {"PATH", "X=Y",
                                                                                  "HOME"}});
                                                               },
                                                               "unsetenv"},
                                                   BadNameCase{"bad_removal_after_clear",
                                                               [](bool hook) {
                                                                   // Clearing leaves nothing to remove, yet the name
                                                                   // must still be checked.
                                                                   return env_probe(
                                                                       hook,
                                                                       corvane::env_clear{true},
                                                                       corvane::env_remove{"X="});
                                                               },
                                                               "unsetenv"},
                                                   BadNameCase{"deferred_bad_removal",
                                                               [](bool hook) {
                                                                   // The launch is split in two here. The exception may
                                                                   // come from either step, as both run inside the
                                                                   // caller's try block.
                                                                   Popen p = env_probe(
                                                                       hook,
                                                                       corvane::env_remove{"="},
                                                                       corvane::defer_spawn{true});
                                                                   p.start_process();
                                                                   return p;
                                                               },
                                                               "unsetenv"},
                                                   BadNameCase{"override_name_with_equals",
                                                               [](bool hook) {
                                                                   return env_probe(
                                                                       hook,
                                                                       corvane::environment{
                                                                           Env{{"A=B", "x"}}});
                                                               },
                                                               "setenv"},
                                                   BadNameCase{"override_name_empty",
                                                               [](bool hook) {
                                                                   return env_probe(
                                                                       hook, corvane::environment{
                                                                                 Env{{"", "x"}}});
                                                               },
                                                               "setenv"},
                                                   BadNameCase{"override_value_with_nul",
                                                               [](bool hook) {
                                                                   // Here the name is good and the value is bad. The
                                                                   // explicit length keeps the bytes after the NUL;
                                                                   // without it the value would be just "x".
                                                                   return env_probe(
                                                                       hook,
                                                                       corvane::env_clear{true},
                                                                       corvane::environment{Env{
                                                                           {"A", std::string("x\0y",
                                                                                             3)}}});
                                                               },
                                                               "setenv"}),
                                 ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<BadNameCase, bool>>& row) {
                             // The suffix keeps the two runs of a case apart, for example
                             // removed_name_empty and removed_name_empty_hook.
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "_hook" : "");
                         });

// The two spellings of a removal list mean the same.
class EnvRemove : public ProcessTest {};

TEST_F(EnvRemove, TakesBothSpellingsOfTheList) {
    ScopedVar a("CORVANE_ENV_A", "a");
    ScopedVar b("CORVANE_ENV_B", "b");
    // Form 0 lists the names directly and form 1 wraps them in a second pair of braces. Two
    // literals in nested braces could also be read as one std::string built from a pair of
    // iterators, so keep exactly two names here.
    for (int form = 0; form < 2; ++form) {
        Popen p = form == 0 ? Popen({P.c_str(), "environ"}, corvane::output{corvane::PIPE},
                                    corvane::env_remove{"CORVANE_ENV_A", "CORVANE_ENV_B"})
                            : Popen({P.c_str(), "environ"}, corvane::output{corvane::PIPE},
                                    corvane::env_remove{{"CORVANE_ENV_A", "CORVANE_ENV_B"}});
        std::string fault;
        const Env got = reported(p.communicate().first, fault);
        // The sum is zero just when both names are gone.
        EXPECT_EQ(got.count("CORVANE_ENV_A") + got.count("CORVANE_ENV_B"), 0u) << form;
        // Compared with the caller rather than with 1, so the check also holds when the tests run
        // without PATH. It shows that the list removed no more than it named.
        EXPECT_EQ(got.count("PATH"), environ_map().count("PATH")) << form;
    }
}

} // namespace
