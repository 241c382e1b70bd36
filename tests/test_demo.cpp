// The demonstration program run end to end in a scratch directory holding a copy of its script:
// its result lines, the out.txt it creates and appends to, and how it reports a failed run.
#include "support.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

namespace {

using support::read_file;
using support::write_file;

using namespace corvane;

size_t lines(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

struct DemoRun {
    int status;
    std::string out;
    std::string err;
};

class Demo : public support::ProcessTest {
protected:
    void SetUp() override {
#ifndef CORVANE_DEMO_BIN
        GTEST_SKIP() << "the demo is not built";
#else
        char tmpl[] = "/tmp/corvane-demo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out_txt = dir + "/out.txt";
        script = dir + "/script.sh";
        ASSERT_NO_THROW(write_file(script, read_file(CORVANE_DEMO_DIR "/script.sh"), 0755));
        support::ProcessTest::SetUp();
#endif
    }
    void TearDown() override {
        if (dir.empty())
            return;
        support::ProcessTest::TearDown();
        (void)nftw(
            dir.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }

    // Runs the demo in dir under the given file-creation mask (set in the child only).
    DemoRun run(mode_t mask = 022) {
#ifdef CORVANE_DEMO_BIN
        Popen p({CORVANE_DEMO_BIN}, cwd{dir}, input{"/dev/null"}, output{PIPE}, error{PIPE},
                preexec_func{[mask] { (void)::umask(mask); }});
        // The script inherits the demo's standard error, so this also ends when the script does.
        std::pair<Buffer, Buffer> res = p.communicate();
        return DemoRun{p.retcode(), support::text(res.first), support::text(res.second)};
#else
        (void)mask;
        return DemoRun{-1, "", ""};
#endif
    }

    // The demo does not wait for its script: out.txt is read once it holds `count` lines, or
    // after a generous bound, whichever comes first.
    std::string out_txt_with_lines(size_t count) {
        std::string content;
        for (int i = 0; i < 3000; ++i) {
            content = read_file(out_txt);
            if (!content.empty() && lines(content) >= count && content.back() == '\n')
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return content;
    }

    std::string dir, out_txt, script;
};

class DemoUmask : public Demo, public ::testing::WithParamInterface<mode_t> {};

TEST_P(DemoUmask, PrintsTheCaptureAndCreatesOutTxt) {
    const mode_t mask = GetParam();
    DemoRun r = run(mask);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Hello\n :: 6\n");
    EXPECT_EQ(r.err, "");

    struct stat st {};
    ASSERT_EQ(::stat(out_txt.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);

    // The script's output goes to out.txt, never to the demo's standard output.
    const std::string content = out_txt_with_lines(1);
    EXPECT_EQ(lines(content), 1u) << content;
    EXPECT_GT(content.size(), 1u);
    EXPECT_EQ(r.out.find(content), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoUmask, ::testing::Values(mode_t{022}, mode_t{077}, mode_t{0}),
                         [](const ::testing::TestParamInfo<mode_t>& param_info) {
                             return "Umask0" + std::to_string(param_info.param >> 3) +
                                    std::to_string(param_info.param & 7);
                         });

// Each run appends: what was there stays, mode included, and the script's line follows.
TEST_F(Demo, AppendsToAnExistingOutTxt) {
    ASSERT_NO_THROW(write_file(out_txt, "earlier\n", 0600));

    DemoRun first = run();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "Hello\n :: 6\n");
    const std::string after_first = out_txt_with_lines(2);
    EXPECT_EQ(after_first.compare(0, 8, "earlier\n"), 0) << after_first;
    EXPECT_EQ(lines(after_first), 2u) << after_first;

    DemoRun second = run();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "Hello\n :: 6\n");
    const std::string after_second = out_txt_with_lines(3);
    EXPECT_EQ(after_second.compare(0, after_first.size(), after_first), 0) << after_second;
    EXPECT_EQ(lines(after_second), 3u) << after_second;

    struct stat st {};
    ASSERT_EQ(::stat(out_txt.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ---- failed runs ----

enum class Break { NoScript, ScriptNotExecutable, OutTxtIsDirectory };

struct FailureCase {
    const char* name;
    Break what;
    const char* text; // the message is text + strerror(err_no)
    int err_no;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoFailure : public Demo, public ::testing::WithParamInterface<FailureCase> {};

// A failed run says why on standard error, prints no result line and exits non-zero.
TEST_P(DemoFailure, ReportsAndExitsNonZero) {
    const FailureCase& c = GetParam();
    switch (c.what) {
    case Break::NoScript:
        ASSERT_EQ(::unlink(script.c_str()), 0);
        break;
    case Break::ScriptNotExecutable:
        ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
        break;
    case Break::OutTxtIsDirectory:
        ASSERT_EQ(::mkdir(out_txt.c_str(), 0755), 0);
        break;
    }
    DemoRun r = run();
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string message = std::string(c.text) + std::strerror(c.err_no);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoFailure,
    ::testing::Values(
        FailureCase{"NoScript", Break::NoScript, "execve failed : ", ENOENT},
        FailureCase{"ScriptNotExecutable", Break::ScriptNotExecutable, "execve failed : ", EACCES},
        FailureCase{"OutTxtIsDirectory", Break::OutTxtIsDirectory, "File not found:  : ", EISDIR}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
        return std::string(param_info.param.name);
    });

} // namespace
