// The benchmark's child program.
//
//   writer N         N bytes to standard output, byte i being 'a' + i % 26, in writes of about
//                    1 MiB, as fast as a pipe takes them
//   writer tee       reads standard input to its end, then writes it to standard output and then
//                    to standard error
//   writer lines     copies standard input to standard output as it arrives (a terminal's
//                    reads give one line each), until its end
//   writer stamp MS  sleeps MS milliseconds, writes its CLOCK_MONOTONIC time in nanoseconds (text)
//                    to standard output and exits at once
//
// The pattern lets the benchmark check what it captured without keeping a second copy; the stamp
// lets it see how long after the child's last act a wait returns.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int tee() {
    std::vector<char> data;
    char buf[4096];
    for (;;) {
        ssize_t r = read(0, buf, sizeof buf);
        if (r > 0)
            data.insert(data.end(), buf, buf + r);
        else if (r == 0)
            break;
        else if (errno != EINTR)
            return 4;
    }
    return write_all(1, data.data(), data.size()) && write_all(2, data.data(), data.size()) ? 0 : 4;
}

int lines() {
    char buf[4096];
    for (;;) {
        ssize_t r = read(0, buf, sizeof buf);
        if (r > 0) {
            if (!write_all(1, buf, static_cast<size_t>(r)))
                return 4;
        } else if (r == 0) {
            return 0;
        } else if (errno != EINTR) {
            return 4;
        }
    }
}

[[noreturn]] void stamp(long ms) {
    timespec nap = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lld\n",
                          static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    // _exit: nothing of the C++ teardown between the stamp and the end.
    _exit(write_all(1, text, static_cast<size_t>(n)) ? 0 : 4);
}

int spew(unsigned long long left) {
    // A multiple of 26, so that every write starts at the pattern's beginning.
    std::vector<char> chunk(26 * 40960);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>('a' + i % 26);
    size_t offset = 0; // within the chunk, after a short write
    while (left > 0) {
        size_t want = chunk.size() - offset;
        if (want > left)
            want = static_cast<size_t>(left);
        ssize_t w = write(1, chunk.data() + offset, want);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return 4;
        }
        left -= static_cast<unsigned long long>(w);
        offset = (offset + static_cast<size_t>(w)) % chunk.size();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "tee") == 0)
        return tee();
    if (argc == 2 && std::strcmp(argv[1], "lines") == 0)
        return lines();
    if (argc == 3 && std::strcmp(argv[1], "stamp") == 0)
        stamp(std::strtol(argv[2], nullptr, 10));
    if (argc != 2)
        return 2;
    return spew(std::strtoull(argv[1], nullptr, 10));
}
