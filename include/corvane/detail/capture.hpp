// corvane/detail/capture.hpp: where a child's output lands while it is read (capture blocks
// that grow without copying), deadlines, and the state an exchange keeps between calls. Above
// the options (Buffer); below the stream set that drives it.
#ifndef CORVANE_DETAIL_CAPTURE_HPP
#define CORVANE_DETAIL_CAPTURE_HPP

#include <corvane/options.hpp>

#include <chrono>    // std::chrono::steady_clock
#include <cstddef>   // size_t
#include <exception> // std::exception_ptr
// std::function alone: all of <functional> (searchers, unordered_map, tuple) would be a quarter
// of everything a caller's unit includes from the library.
#if defined(__GLIBCXX__) && __has_include(<bits/std_function.h>)
#include <bits/std_function.h> // std::function
#else
#include <functional> // std::function
#endif
#include <string>      // std::string
#include <string_view> // std::string_view
#include <vector>      // std::vector

#include <sys/types.h> // ssize_t

CORVANE_NAMESPACE_BEGIN

/// Receives a child's output as it arrives: each chunk in the order it was read, then one empty
/// view at the end of the stream.
/// A view is valid only during the call. See Popen::stream and lines.
using Sink = std::function<void(std::string_view)>;

namespace detail {

// Huge pages for the capture's large areas: one fault per 2 MiB instead of one per 4 KiB is most
// of what separates a capture from the pipe's own speed. Only advice: where transparent huge
// pages are off it changes nothing.
constexpr size_t capture_huge_page = size_t{2} << 20;

// From this size every allocator we know serves a vector with a mapping of its own (32 MiB is
// glibc's highest heap threshold), so its pages are fresh.
constexpr size_t capture_own_mapping = size_t{32} << 20;

// Gathers one stream's bytes as they arrive. They go straight into the result's own vector as
// far as its capacity goes: `initial` bytes, or, when the caller expects about `expected` bytes,
// the size the result would have for them, reserved once the stream outgrows `initial`; a
// stream of about that size is then read once and never copied. The rest of a longer stream is
// gathered in blocks mapped from the system and assembled once at the end, so the output is
// neither copied at each growth nor zero-filled before it is overwritten; a stream that ends far
// shorter than expected is moved to a vector of its own size, so that the reservation is given
// back. The result's vector ends with the size that growth by 1.5 from `initial` reaches (the
// first size above the data), so at least one zero byte follows the data.
class Capture {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    Capture(Capture&& other) noexcept { take(other); }
    Capture& operator=(Capture&& other) noexcept;
    ~Capture() { release(); }

    void start(size_t initial_size, size_t expected_size = 0);

    // One read of what fd holds now (blocking until something comes when there is nothing):
    // the count, 0 at end of file, -1 on failure with errno. Throws std::bad_alloc when no block
    // can be mapped.
    ssize_t read_once(int fd);

    // Appends n bytes already read (a terminal's or a reading call's leftover). Throws
    // std::bad_alloc when no block can be mapped.
    void append(const char* data, size_t n);

    size_t size() const noexcept { return total; }

    // A copy of everything gathered so far.
    std::string text() const;

    // The result; the capture is empty afterwards.
    Buffer finish();

private:
    struct Block {
        char* data;
        size_t size;
        size_t used;
    };

    // The size that growth by 1.5 from `initial` reaches first above `length`.
    static size_t grown_size(size_t initial, size_t length);

    // Makes room in the result's vector for the next read, within what it holds reserved: false
    // when there is none. The vector is zero-filled a piece at a time, just ahead of the reads,
    // so that each piece is still in the cache when the read fills it.
    bool grow_head();
    // Appends n bytes at `from` to `to`, whose capacity holds them, a piece at a time. With
    // `release` the whole pages of `from` are given back to the system as they are copied (the
    // caller drops it afterwards), so that the bytes are held twice by at most one piece.
    static void append_releasing(std::vector<char>& to, char* from, size_t n, bool release);
    void add_block(int fd);
    void release() noexcept;
    void take(Capture& other) noexcept;

    Buffer b;
    std::vector<Block> blocks;
    size_t initial = 2;
    size_t expected = 0; // a size hint not yet acted on
    size_t head = 0;     // bytes in b.buf
    size_t total = 0;
    size_t next_size = size_t{64} * 1024;
};

// A point in time after which a wait gives up; unbounded when default-constructed.
class Deadline {
public:
    Deadline() = default;
    static Deadline after(std::chrono::nanoseconds timeout) {
        Deadline d;
        d.bounded = true;
        d.at = std::chrono::steady_clock::now() + timeout;
        return d;
    }
    bool passed() const { return bounded && std::chrono::steady_clock::now() >= at; }
    // What is left, in whole milliseconds rounded up, for poll; -1 when unbounded.
    int poll_ms() const {
        if (!bounded)
            return -1;
        auto left = at - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return 0;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        return ms > 86400000 ? 86400000 : static_cast<int>(ms);
    }
    std::chrono::nanoseconds left() const {
        if (!bounded)
            return std::chrono::nanoseconds::max();
        auto d = at - std::chrono::steady_clock::now();
        return d < std::chrono::steady_clock::duration::zero()
                   ? std::chrono::nanoseconds::zero()
                   : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    }

private:
    bool bounded = false;
    std::chrono::steady_clock::time_point at{};
};

// What one exchange with a child has done so far. An exchange interrupted by its deadline keeps
// it here, so that the next call goes on where it stopped.
struct Exchange {
    bool started = false;
    bool input_open = false;
    bool out_open = false;
    bool err_open = false;
    // The input still to write: first the bytes the exchange keeps itself, `held` from
    // `held_done` on (what stdio held for the input, and the unwritten rest of an interrupted
    // exchange), then the caller's, `in_len` bytes at `in_data` from `in_done` on. Positions in
    // held are offsets, never pointers: a move of the handle moves held's bytes, which a short
    // string keeps inside itself.
    std::string held;
    size_t held_done = 0;
    const char* in_data = nullptr;
    size_t in_len = 0;
    size_t in_done = 0;
    Capture out;
    Capture err;
    int out_errno = 0; // a failure of the first read
    int err_errno = 0;
    bool single = false;        // one stream only: its handle is released at the end
    std::exception_ptr failure; // a capture that could not keep its bytes (no memory)
    std::vector<char> chunk;    // read buffer of a streamed exchange

    size_t input_left() const noexcept { return held.size() - held_done + in_len - in_done; }
};

} // namespace detail

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/capture.ipp>
#endif

#endif // CORVANE_DETAIL_CAPTURE_HPP
