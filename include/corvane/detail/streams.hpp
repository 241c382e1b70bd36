// corvane/detail/streams.hpp: the parent's side of a child's three streams (the pipe ends and
// their stdio handles, each with one owner) and the exchange over them: send, communicate and
// stream on one poll loop in the calling thread. Above the capture layer and the terminal
// record; below the launch.
#ifndef CORVANE_DETAIL_STREAMS_HPP
#define CORVANE_DETAIL_STREAMS_HPP

#include <corvane/detail/capture.hpp>
#include <corvane/detail/terminal.hpp>

#include <cstdio>      // FILE
#include <memory>      // std::shared_ptr
#include <string>      // std::string
#include <string_view> // std::string_view
#include <utility>     // std::pair
#include <vector>      // std::vector

#include <poll.h>      // struct pollfd
#include <sys/types.h> // ssize_t

CORVANE_NAMESPACE_BEGIN

namespace detail {

class Streams;
class NonBlockingInput;

// The exchange with a running child over its stream set.
class Communication {
public:
    explicit Communication(Streams* stream) : owner(stream) {}

    // Writes to the input without closing it; the count written, -1 when there is no input.
    ssize_t send(const char* msg, size_t length);
    ssize_t send(const std::vector<char>& msg) { return send(msg.data(), msg.size()); }

    // Feeds msg (may be null), closes the input, collects standard output and error to end of
    // file. Output first.
    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length);
    std::pair<Buffer, Buffer> communicate(const std::vector<char>& msg) {
        return communicate(msg.data(), msg.size());
    }
    // Two or three streams: the same on one poll loop in the calling thread.
    std::pair<Buffer, Buffer> communicate_threaded(const char* msg, size_t length);

    // The exchange until the deadline: true with the result when every stream has ended, false
    // when the deadline passed first (the exchange then goes on at the next call).
    bool communicate_until(const char* msg, size_t length, const Deadline& deadline,
                           std::pair<Buffer, Buffer>& result);

    // The same with each chunk handed to a sink as it arrives instead of being kept.
    bool stream_until(std::string_view input, const Sink& on_output, const Sink& on_error,
                      const Deadline& deadline);

    // The same exchange driven by the caller's loop: begin it (or go on with an interrupted one),
    // then call step_exchange whenever a stream may be ready. step_exchange never waits: it does
    // what the streams allow now, and is true once every stream has ended.
    void begin_stepped(const char* msg, size_t length, bool capture_all) {
        begin_exchange(msg, length, capture_all);
    }
    bool step_exchange(const Sink* sinks);
    // The parent's ends the exchange still waits on, at most three: each descriptor, the poll
    // events it waits for, and its stream (0 input, 1 output, 2 error). Returns the count.
    size_t pending_streams(int* fds, short* events, int* which) const;
    // Ends a stepped exchange before its streams did: kept to go on later (communicate), or
    // dropped (stream).
    void interrupt_stepped(bool keep) {
        if (keep)
            suspend_exchange();
        else
            ex = Exchange();
    }
    std::pair<Buffer, Buffer> finish_stepped() { return finish_exchange(ex.single); }

    // Whether an exchange interrupted by its deadline waits to go on.
    bool interrupted() const noexcept { return ex.started; }
    // What an interrupted exchange has gathered so far.
    std::string output_so_far() const { return ex.out.text(); }
    std::string error_so_far() const { return ex.err.text(); }

    Streams* owner;
    size_t output_capacity = 8192;
    size_t error_capacity = 8192;
    // Standard output read ahead by the reading calls and not yet handed out: the next read,
    // exchange or stream begins with it.
    std::string unread;
    // Whether the last byte sent to a terminal's input ended no line (its end of input then
    // takes two end-of-input characters).
    bool line_open = false;

private:
    friend class Streams;
    void begin_exchange(const char* msg, size_t length, bool capture_all);
    bool run_exchange(const Deadline& deadline, const Sink* sinks);
    size_t watched(struct pollfd* fds, int* which) const;
    void serve(const struct pollfd* fds, const int* which, size_t n, NonBlockingInput& nb,
               const Sink* sinks);
    bool all_ended();
    bool write_some(NonBlockingInput& nb);
    bool read_some(int which, const Sink* sink);
    void close_input();
    void suspend_exchange();
    std::pair<Buffer, Buffer> finish_exchange(bool single);

    Exchange ex;
};

// An exchange that a deadline interrupted goes on with the input it was first given: more input
// (an empty one is none) throws std::invalid_argument.
void refuse_resumed_input(const char* msg, size_t length);

using FileHandle = std::shared_ptr<FILE>;

// The parent's record of a child's three streams: six descriptors and the stdio handles on the
// parent's ends. Every descriptor has exactly one owner at every moment:
// - a child end is owned by its field until close_child_fds closes it (a number that standard
//   output and standard error share counts once);
// - a parent end is owned by its field until its stdio handle exists, then by the handle. The
//   field keeps the number (a forked child closes it), and raw_owned tells which ends are still
//   the fields' own.
// Every close goes through close_fd, which closes and forgets in one step.
class Streams {
public:
    Streams() : comm(this) {}
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
    Streams(Streams&& other) noexcept;
    Streams& operator=(Streams&&) = delete;
    ~Streams() {
        close_child_fds();
        close_unwrapped();
        err_file.reset();
        out_file.reset();
        in_file.reset();
    }

    // Wraps the parent's ends in stdio handles with the configured buffering. Throws
    // std::bad_alloc; every end has its owner also then.
    void setup_comm_channels();

    FILE* input() const { return in_file.get(); }
    FILE* output() const { return out_file.get(); }
    FILE* error() const { return err_file.get(); }
    void input(FILE* fp) { set_handle(in_file, fp, true); }
    void output(FILE* fp) { set_handle(out_file, fp, false); }
    void error(FILE* fp) { set_handle(err_file, fp, false); }

    // In a forked child: the parent's ends are not the child's to keep.
    void close_parent_fds() {
        close_fd(stdin_wr);
        close_fd(stdout_rd);
        close_fd(stderr_rd);
    }

    // The parent's copies of the child's ends, once the child has its own.
    void close_child_fds() {
        if (stderr_wr == stdout_wr)
            stderr_wr = -1; // one number, closed once below
        close_fd(stdin_rd);
        close_fd(stdout_wr);
        close_fd(stderr_wr);
    }

    // After a failed launch: the parent's pipe ends go, each exactly once.
    void cleanup_fds() {
        close_unwrapped();
        in_file.reset();
        out_file.reset();
        err_file.reset();
    }

    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length) {
        return comm.communicate(msg, length);
    }

    FileHandle in_file;
    FileHandle out_file;
    FileHandle err_file;
    int buffer_size = 0;
    int stdin_wr = -1;
    int stdin_rd = -1;
    int stdout_wr = -1;
    int stdout_rd = -1;
    int stderr_wr = -1;
    int stderr_rd = -1;
    unsigned terminal_ends = 0; // the streams on a terminal (terminal_in, _out, _err bits)
    Communication comm;

private:
    friend class ArgumentDeducer;
    static constexpr unsigned in_end = 1, out_end = 2, err_end = 4;
    // The handle owns fp and the buffer (new[], freed after the close) from here on.
    void set_handle(FileHandle& handle, FILE* fp, bool writer, char* buffer = nullptr);
    void wrap(int& fd, unsigned end, FileHandle& handle, const char* mode, bool writer);
    // Closes the parent's ends that no handle owns (an option threw, the handle was never set
    // up, or wrapping stopped part-way).
    void close_unwrapped() {
        if (raw_owned & in_end)
            close_fd(stdin_wr);
        if (raw_owned & out_end)
            close_fd(stdout_rd);
        if (raw_owned & err_end)
            close_fd(stderr_rd);
        raw_owned = 0;
    }
    unsigned raw_owned = in_end | out_end | err_end;
};

// Applies one launch option to the handle under construction.

} // namespace detail

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/streams.ipp>
#endif

#endif // CORVANE_DETAIL_STREAMS_HPP
