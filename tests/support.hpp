// Shared helpers of the test suites: the probe child, descriptor listing, and a fixture that
// fails a test which leaks a descriptor or leaves a child uncollected.
#pragma once

#include <corvane.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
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

// The whole contents of a file; empty when it cannot be opened.
inline std::string read_file(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    (void)::close(fd);
    return out;
}

// Creates (or truncates) a file with exactly these bytes and mode, making its directories;
// throws when it cannot.
inline void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd == -1)
        throw std::runtime_error("cannot create " + path);
    int n = corvane::util::write_n(fd, data.data(), data.size());
    (void)::close(fd);
    if (n != static_cast<int>(data.size()) || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

// A fresh directory under /tmp (its real path), removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/corvane-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        char real[PATH_MAX];
        path = realpath(tmpl, real) != nullptr ? real : tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Names the instances of a parameterised test after their case's `name`.
template <typename T>
std::string case_name(const ::testing::TestParamInfo<T>& param) {
    return param.param.name;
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
