// The benchmark's producer: writes N bytes to standard output as fast as a pipe takes them.
//
//   writer N     N bytes, byte i being 'a' + i % 26, in writes of about 1 MiB
//
// The pattern lets the benchmark check what it captured without keeping a second copy.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    unsigned long long left = std::strtoull(argv[1], nullptr, 10);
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
