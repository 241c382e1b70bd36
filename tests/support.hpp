// Shared helpers of the test suites: the probe child, descriptor listing, and a fixture that
// fails a test which leaks a descriptor or leaves a child uncollected.
#pragma once

#include <corvane.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace support {

inline const char* probe() {
    return CORVANE_PROBE;
}

// The descriptors open in this process, ascending.
inline std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The valid bytes of a capture as a string.
inline std::string text(const corvane::Buffer& b) {
    return std::string(b.buf.data(), b.length);
}

// Splits NUL-terminated records (probe argv / environ).
inline std::vector<std::string> records(const corvane::Buffer& b) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < b.length; ++i) {
        if (b.buf[i] == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += b.buf[i];
        }
    }
    return out;
}

// Descriptors and children are checked at the end of every test that uses it.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { fds_before = open_fds(); }
    void TearDown() override {
        EXPECT_EQ(open_fds(), fds_before) << "the test leaked or closed a descriptor";
        int st = 0;
        errno = 0;
        pid_t left = waitpid(-1, &st, WNOHANG);
        EXPECT_EQ(left, -1) << "a child was left uncollected";
        EXPECT_EQ(errno, ECHILD);
    }
    std::vector<int> fds_before;
};

} // namespace support
