// corvane/detail/terminal.hpp: a handle's pseudo-terminal. The options that shape it (size,
// echo, raw mode), and the record that owns its two sides: the caller's side (the master) for
// the handle's lifetime, the child's side until the launch has handed it over. Above the
// options; below the settings record, which holds one.
#ifndef CORVANE_DETAIL_TERMINAL_HPP
#define CORVANE_DETAIL_TERMINAL_HPP

#include <corvane/options.hpp>

#include <utility> // std::pair

CORVANE_NAMESPACE_BEGIN

/// The window size of the child's terminal, set before the program starts (so that its first
/// output already fits); Popen::resize_terminal changes it later.
/// Sizes outside 0 to 65535 throw std::invalid_argument; without a stream on PTY the handle's
/// constructor throws std::invalid_argument.
struct terminal_size {
    /// rows lines of cols columns.
    terminal_size(int rows_, int cols_) : rows(rows_), cols(cols_) {} // NOLINT
    /// Lines.
    int rows;
    /// Columns.
    int cols;
};

/// Whether the terminal echoes what the child is sent (it does by default, as a terminal does):
/// terminal_echo{false} keeps sent input out of the output.
struct terminal_echo {
    /// Echo on unless v is false.
    terminal_echo(bool v = true) : value(v) {} // NOLINT
    /// Whether the terminal echoes input.
    bool value;
};

/// Raw mode (cfmakeraw): no echo, no line editing, no signal characters, no output processing
/// (a newline stays `\n`, not `\r\n`), bytes pass both ways unchanged. A raw terminal has no
/// end-of-input character: closing the input then sends nothing.
struct terminal_raw {
    /// Raw unless v is false.
    terminal_raw(bool v = true) : value(v) {} // NOLINT
    /// Whether the terminal is raw.
    bool value;
};

namespace detail {

// The streams of a handle that sit on its terminal, as bits.
constexpr unsigned terminal_in = 1, terminal_out = 2, terminal_err = 4;

// A handle's pseudo-terminal. Opened when the first PTY option is taken; each stream on it gets
// copies of its own (every copy close-on-exec, above 2), so that each has exactly one owner and
// closing one stream's end closes nothing of another's. The child's side goes once the child
// holds its copies: a parent that kept one would never see the end of the output.
class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    Terminal(Terminal&& other) noexcept
        : master(other.master), slave(other.slave), streams(other.streams),
          size_given(other.size_given), rows(other.rows), cols(other.cols), echo(other.echo),
          raw(other.raw) {
        other.master = other.slave = -1;
        other.streams = 0;
    }
    Terminal& operator=(Terminal&&) = delete;
    ~Terminal() {
        close_fd(slave);
        close_fd(master);
    }

    // Opens the terminal unless it is open. Throws OSError `posix_openpt failed`,
    // `unlockpt failed`, `open failed` (the child's side).
    void open();
    // A new copy of the child's side and one of the caller's side for one stream, in that order.
    // Throws OSError `dup failed`; nothing is left open then.
    std::pair<int, int> stream_ends();
    // Before the launch: the size and the modes the options asked for. Throws OSError
    // `ioctl failed`, `tcsetattr failed`.
    void prepare();
    // Once the child holds its copies.
    void close_child_side() noexcept { close_fd(slave); }
    // Sets the window size; the kernel sends SIGWINCH to the foreground group when it changes.
    void resize(int new_rows, int new_cols);

    // The child's descriptor (0, 1 or 2) that becomes its controlling terminal; -1 for none.
    int controlling_stream() const noexcept {
        return (streams & terminal_in)    ? 0
               : (streams & terminal_out) ? 1
               : (streams & terminal_err) ? 2
                                          : -1;
    }

    int master = -1; // the caller's side, kept for resize_terminal and terminal_fd
    int slave = -1;  // the child's side, until the launch
    unsigned streams = 0;
    bool size_given = false;
    int rows = 0;
    int cols = 0;
    bool echo = true;
    bool raw = false;
};

// Checks a window size; throws std::invalid_argument naming `who`.
void check_terminal_size(const char* who, int rows, int cols);

// Sends the terminal's end-of-input character (twice after a partial line: the first only ends
// the line) on the caller's side fd, when the terminal is in canonical mode with one set.
void send_terminal_eof(int fd, bool line_open);

} // namespace detail

CORVANE_NAMESPACE_END

#ifndef CORVANE_COMPILED_LIB
#include <corvane/impl/terminal.ipp>
#endif

#endif // CORVANE_DETAIL_TERMINAL_HPP
