// corvane: start and control child processes on POSIX systems.
//
// Header-only. Include <corvane.hpp>, construct a corvane::Popen from a command string or an
// argument list plus launch options, then wait, poll, kill or communicate with the child.
#ifndef CORVANE_HPP
#define CORVANE_HPP

// The library's version; the build system's project version is the same.
#define CORVANE_VERSION_MAJOR 0
#define CORVANE_VERSION_MINOR 2
#define CORVANE_VERSION_PATCH 0

#include <cassert>          // assert
#include <cerrno>           // errno, EINTR, ECHILD, EPIPE
#include <cstddef>          // size_t
#include <cstdint>          // uintptr_t
#include <cstdio>           // FILE, fdopen, fwrite, setvbuf, fclose
#include <cstring>          // strerror, strchr, memcpy
#include <exception>        // std::terminate
#include <future>           // std::async, std::future
#include <initializer_list> // std::initializer_list
#include <iterator>         // std::distance
#include <map>              // std::map
#include <memory>           // std::shared_ptr, std::unique_ptr
#include <new>              // std::bad_alloc
#include <stdexcept>        // std::runtime_error, std::logic_error
#include <string>           // std::string
#include <type_traits>      // std::decay_t, std::enable_if_t
#include <utility>          // std::pair, std::move
#include <vector>           // std::vector

#include <fcntl.h>   // open, fcntl, O_CLOEXEC, F_DUPFD_CLOEXEC
#include <limits.h>  // PATH_MAX
#include <pthread.h> // pthread_sigmask
#include <signal.h>  // sigset_t, sigprocmask, sigtimedwait, SIGPIPE
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h> // __fpending
#define CORVANE_HAVE_FPENDING 1
#endif
#include <sys/mman.h>  // mmap, munmap (capture blocks)
#include <sys/stat.h>  // mode bits
#include <sys/types.h> // pid_t
#include <sys/wait.h>  // waitpid, WNOHANG, WIFEXITED
#include <unistd.h>    // fork, pipe2, dup2, close, read, write, chdir, setsid, environ

#ifdef __linux__
#include <sched.h>       // clone, CLONE_VM, CLONE_VFORK
#include <sys/syscall.h> // SYS_* numbers for the child's raw system calls
#endif

// The launch without a pre-exec hook runs the child in the caller's memory (clone with CLONE_VM
// and CLONE_VFORK). ThreadSanitizer cannot follow a second thread of control that shares the
// parent's thread state, so builds under it always fork.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_TSAN 1
#endif
#endif

#if defined(__linux__) && !defined(CORVANE_TSAN) && !defined(CORVANE_NO_VFORK)
#define CORVANE_HAVE_VFORK_LAUNCH 1
#endif

namespace corvane {

// ==========================================================================
// Exceptions
// ==========================================================================

// A failed system call: the text, " : ", then strerror of the error number.
class OSError : public std::runtime_error {
public:
    OSError(const std::string& text, int err_no)
        : std::runtime_error(text + " : " + std::strerror(err_no)) {}
};

// A child that failed to start (its own report as message), or a failing command in
// check_output ("Command failed").
class CalledProcessError : public std::runtime_error {
public:
    explicit CalledProcessError(const std::string& message) : std::runtime_error(message) {}
};

// ==========================================================================
// Descriptor routines (corvane::util)
// ==========================================================================

namespace util {

// Sets or clears FD_CLOEXEC; examines neither fcntl call.
inline void set_clo_on_exec(int fd, bool set = true) {
    int flags = fcntl(fd, F_GETFD, 0);
    if (set)
        flags |= FD_CLOEXEC;
    else
        flags &= ~FD_CLOEXEC;
    (void)fcntl(fd, F_SETFD, flags);
}

// A pipe whose two ends are close-on-exec from the moment they exist, read end first.
// Throws OSError "pipe failure".
inline std::pair<int, int> pipe_cloexec() {
    int fds[2];
#if defined(__APPLE__)
    if (pipe(fds) == -1)
        throw OSError("pipe failure", errno);
    set_clo_on_exec(fds[0], true);
    set_clo_on_exec(fds[1], true);
#else
    // pipe2 sets the flag atomically: no window in which another thread's child inherits it.
    if (pipe2(fds, O_CLOEXEC) == -1)
        throw OSError("pipe failure", errno);
#endif
    return {fds[0], fds[1]};
}

// Reads until n bytes are in or end of file; returns the count placed, or -1 on failure.
// Interrupted reads are repeated.
inline int read_atmost_n(int fd, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, buf + done, n - done);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(done);
}

// Writes all n bytes; returns n, or -1 at the first failure. Interrupted writes are repeated.
inline int write_n(int fd, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, buf + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(n);
}

// Splits at every single delimiter character: consecutive delimiters give empty tokens, and the
// result is never empty. Quotes and backslashes mean nothing.
inline std::vector<std::string> split(const std::string& text, const std::string& delims) {
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find_first_of(delims, start);
        if (pos == std::string::npos) {
            tokens.emplace_back(text, start);
            return tokens;
        }
        tokens.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
}

// Blocks until the child changes state; returns waitpid's result and the status word.
// An interruption by a signal is not an end: waitpid is called again.
inline std::pair<int, int> wait_for_child_exit(int pid) {
    int status = 0;
    int ret;
    do {
        ret = waitpid(pid, &status, 0);
    } while (ret == -1 && errno == EINTR);
    return {ret, status};
}

// Reads fd to end of file into buf, growing it by 1.5 (new bytes zero); buf must hold at least
// two bytes. Returns the total, or -1 when the first read failed.
template <typename Container>
int read_all(int fd, Container& buf) {
    size_t cur_size = buf.size();
    size_t room = cur_size;
    size_t total = 0;
    for (;;) {
        int rd = read_atmost_n(fd, buf.data() + total, room);
        if (rd >= 0 && static_cast<size_t>(rd) == room) {
            size_t new_size = static_cast<size_t>(static_cast<double>(cur_size) * 1.5);
            room = new_size - cur_size;
            buf.resize(new_size);
            cur_size = new_size;
            total += static_cast<size_t>(rd);
            continue;
        }
        if (rd == -1)
            return total > 0 ? static_cast<int>(total) : -1;
        total += static_cast<size_t>(rd);
        return static_cast<int>(total);
    }
}

} // namespace util

// ==========================================================================
// Shared value types
// ==========================================================================

// Redirection kinds. PIPE asks for a new pipe; STDOUT, given to error, sends standard error
// wherever standard output goes.
enum IOTYPE : int {
    STDOUT = 1,
    STDERR = 2,
    PIPE = 3,
};

// A child's captured output: buf holds the bytes, length counts the valid ones at its start.
// After a capture buf extends at least one zero byte past the data.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t cap) { buf.resize(cap); }
    Buffer(const Buffer&) = default;
    Buffer(Buffer&& other) noexcept : buf(std::move(other.buf)), length(other.length) {
        other.length = 0;
    }
    Buffer& operator=(const Buffer&) = default;
    Buffer& operator=(Buffer&& other) noexcept {
        buf = std::move(other.buf);
        length = other.length;
        other.length = 0;
        return *this;
    }
    ~Buffer() = default;

    // Sizes buf to exactly cap bytes; added bytes are zero, length is unchanged.
    void add_cap(size_t cap) { buf.resize(cap); }

    std::vector<char> buf;
    size_t length = 0;
};

// Owner of the callable behind a preexec_func.
class preexec_holder {
public:
    virtual ~preexec_holder() = default;
    virtual void invoke() = 0;
};

namespace detail {
template <typename F>
class preexec_callable final : public preexec_holder {
public:
    explicit preexec_callable(F&& f) : fn(std::move(f)) {}
    explicit preexec_callable(const F& f) : fn(f) {}
    void invoke() override { fn(); }

private:
    F fn;
};
} // namespace detail

// A hook that the child runs after its streams, descriptors and directory are set and before
// the new session and the environment. Move-only; an empty function does nothing. An OSError
// it throws becomes the launch's CalledProcessError with the same message.
class preexec_func {
public:
    preexec_func() = default;
    template <typename F,
              typename = std::enable_if_t<!std::is_same<std::decay_t<F>, preexec_func>::value>>
    preexec_func(F&& f) // NOLINT: implicit, so a lambda can be passed as the option
        : holder(new detail::preexec_callable<std::decay_t<F>>(std::forward<F>(f))) {}
    preexec_func(preexec_func&& other) noexcept : holder(std::move(other.holder)) {}
    preexec_func& operator=(preexec_func&& other) noexcept {
        std::unique_ptr<preexec_holder> old(std::move(holder));
        holder = std::move(other.holder);
        return *this; // the previous holder dies with old
    }
    preexec_func(const preexec_func&) = delete;
    preexec_func& operator=(const preexec_func&) = delete;
    ~preexec_func() = default;

    void operator()() {
        if (holder)
            holder->invoke();
    }

    std::unique_ptr<preexec_holder> holder;
};

// ==========================================================================
// Launch options
// ==========================================================================

// Program file to execute; it still receives the whole argument list.
struct executable {
    executable(std::string path) : value(std::move(path)) {} // NOLINT
    executable(const char* path) : value(path) {}            // NOLINT
    std::string value;
};

// Working directory of the child.
struct cwd {
    cwd(std::string dir) : value(std::move(dir)) {} // NOLINT
    cwd(const char* dir) : value(dir) {}            // NOLINT
    std::string value;
};

// Buffering of the parent's stdio handles: 0 and 1 unbuffered, otherwise fully buffered.
struct bufsize {
    bufsize(int size) : value(size) {} // NOLINT
    int value;
};

// Variables set in the child's environment on top of the inherited one.
struct environment {
    environment(std::map<std::string, std::string>&& vars) : value(std::move(vars)) {} // NOLINT
    environment(const std::map<std::string, std::string>& vars) : value(vars) {}       // NOLINT
    std::map<std::string, std::string> value;
};

// Build the handle without launching; start_process launches later.
struct defer_spawn {
    defer_spawn(bool v = true) : value(v) {} // NOLINT
    bool value;
};

// Run the command through /bin/sh -c.
struct shell {
    shell(bool v = true) : value(v) {} // NOLINT
    bool value;
};

// The child starts a new session (and process group); kill then signals the group.
struct session_leader {
    session_leader(bool v = true) : value(v) {} // NOLINT
    bool value;
};

// The child closes every inherited descriptor above 2.
struct close_fds {
    close_fds(bool v = true) : value(v) {} // NOLINT
    bool value;
};

namespace detail {
inline void close_fd(int& fd) noexcept {
    if (fd != -1) {
        (void)::close(fd);
        fd = -1;
    }
}

// Opens a redirection file close-on-exec; the child receives it through dup2.
inline int open_redirect(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC, 0640);
    if (fd == -1)
        throw OSError("File not found: ", errno);
    return fd;
}

// Base of the redirection options: owns its descriptors until the option is applied, so an
// option that never reaches a handle (another argument threw first) closes what it opened.
struct redirection {
    redirection() = default;
    redirection(const redirection&) = delete;
    redirection& operator=(const redirection&) = delete;
    redirection(redirection&& other) noexcept : read_fd(other.read_fd), write_fd(other.write_fd) {
        other.read_fd = other.write_fd = -1;
    }
    redirection& operator=(redirection&& other) noexcept {
        if (this != &other) {
            close_fd(read_fd);
            close_fd(write_fd);
            read_fd = other.read_fd;
            write_fd = other.write_fd;
            other.read_fd = other.write_fd = -1;
        }
        return *this;
    }
    ~redirection() {
        close_fd(read_fd);
        close_fd(write_fd);
    }
    void make_pipe() {
        std::pair<int, int> p = util::pipe_cloexec();
        read_fd = p.first;
        write_fd = p.second;
    }
    int read_fd = -1;
    int write_fd = -1;
};
} // namespace detail

// Standard input: input{PIPE} (the parent writes, see communicate) or input{"path"}.
struct input : detail::redirection {
    input(IOTYPE typ) { // NOLINT
        assert(typ == PIPE && "STDOUT/STDERR not allowed");
        (void)typ;
        make_pipe();
    }
    input(const char* path) { read_fd = detail::open_redirect(path, O_RDONLY); } // NOLINT
    input(const std::string& path) : input(path.c_str()) {}                      // NOLINT
};

// Standard output: output{PIPE} (captured by communicate) or output{"path"}, appended to the
// file, created with mode 0640. Throws OSError "File not found: " when the file cannot be opened.
struct output : detail::redirection {
    output(IOTYPE typ) { // NOLINT
        assert(typ == PIPE && "STDOUT/STDERR not allowed");
        (void)typ;
        make_pipe();
    }
    output(const char* path) { // NOLINT
        write_fd = detail::open_redirect(path, O_RDWR | O_CREAT | O_APPEND);
    }
    output(const std::string& path) : output(path.c_str()) {} // NOLINT
};

// Standard error: error{PIPE}, error{"path"}, or error{STDOUT} / error{true} to follow standard
// output, which must then have been redirected by an earlier output option.
struct error : detail::redirection {
    error(bool follow) : follow_output(follow) {} // NOLINT
    error(IOTYPE typ) {                           // NOLINT
        if (typ == STDOUT) {
            follow_output = true;
            return;
        }
        assert(typ == PIPE && "STDERR not allowed");
        make_pipe();
    }
    error(const char* path) { // NOLINT
        write_fd = detail::open_redirect(path, O_RDWR | O_CREAT | O_APPEND);
    }
    error(const std::string& path) : error(path.c_str()) {} // NOLINT
    error(error&& other) noexcept
        : detail::redirection(std::move(other)), follow_output(other.follow_output) {}

    bool follow_output = false;
};

class Popen;

// ==========================================================================
// Internals: stream set, communication, option deducer (corvane::detail)
// ==========================================================================

namespace detail {

class Streams;

// The exchange with a running child over its stream set.
class Communication {
public:
    explicit Communication(Streams* stream) : owner(stream) {}

    // Writes to the input without closing it; the count written, -1 when there is no input.
    int send(const char* msg, size_t length);
    int send(const std::vector<char>& msg) { return send(msg.data(), msg.size()); }

    // Feeds msg (may be null), closes the input, collects standard output and error to end of
    // file. Output first.
    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length);
    std::pair<Buffer, Buffer> communicate(const std::vector<char>& msg) {
        return communicate(msg.data(), msg.size());
    }
    std::pair<Buffer, Buffer> communicate_threaded(const char* msg, size_t length);

    Streams* owner;
    size_t output_capacity = 8192;
    size_t error_capacity = 8192;
};

using FileHandle = std::shared_ptr<FILE>;

// The parent's record of a child's three streams: six descriptors and the stdio handles on the
// parent's ends. Owns every descriptor it records: the child's ends until close_child_fds, the
// parent's ends raw until setup_comm_channels and through the handles afterwards.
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

    void setup_comm_channels();

    FILE* input() const { return in_file.get(); }
    FILE* output() const { return out_file.get(); }
    FILE* error() const { return err_file.get(); }
    void input(FILE* fp) { set_handle(in_file, fp, true); }
    void output(FILE* fp) { set_handle(out_file, fp, false); }
    void error(FILE* fp) { set_handle(err_file, fp, false); }

    void close_parent_fds() {
        if (stdin_wr != -1)
            (void)::close(stdin_wr);
        if (stdout_rd != -1)
            (void)::close(stdout_rd);
        if (stderr_rd != -1)
            (void)::close(stderr_rd);
    }

    // The parent's copies of the child's ends; a number shared by stdout and stderr is closed
    // once. The fields become -1: nothing else owns these numbers afterwards.
    void close_child_fds() {
        if (stdout_wr != -1)
            (void)::close(stdout_wr);
        if (stdin_rd != -1)
            (void)::close(stdin_rd);
        if (stderr_wr != -1 && stderr_wr != stdout_wr)
            (void)::close(stderr_wr);
        stdout_wr = stdin_rd = stderr_wr = -1;
    }

    // After a failed launch: the parent's pipe ends go, through their handles, so that each
    // number is closed exactly once.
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
    Communication comm;

private:
    friend class ArgumentDeducer;
    void set_handle(FileHandle& handle, FILE* fp, bool writer);
    // Closes the parent's ends while no handle owns them yet (an option threw, or the handle was
    // never set up).
    void close_unwrapped() {
        if (wrapped)
            return;
        wrapped = true;
        close_fd(stdin_wr);
        close_fd(stdout_rd);
        close_fd(stderr_rd);
    }
    bool wrapped = false;
};

// Applies one launch option to the handle under construction.
class ArgumentDeducer {
public:
    explicit ArgumentDeducer(Popen* popen) : target(popen) {}
    void set_option(executable&& exe);
    void set_option(cwd&& dir);
    void set_option(bufsize&& bsiz);
    void set_option(environment&& env);
    void set_option(defer_spawn&& defer);
    void set_option(shell&& sh);
    void set_option(session_leader&& sleader);
    void set_option(close_fds&& cfds);
    void set_option(input&& inp);
    void set_option(output&& out);
    void set_option(error&& err);
    void set_option(preexec_func&& prefunc);

private:
    Popen* target;
};

struct LaunchPlan;
class Child;

} // namespace detail

// ==========================================================================
// The process handle
// ==========================================================================

// One child process. Constructing it launches the child unless defer_spawn is given. The
// constructors throw CalledProcessError (the child's report) or OSError, and the C string
// "Set output before redirecting error to output". Destroying a handle never waits for,
// signals or collects its child.
class Popen {
public:
    template <typename... Args>
    Popen(const std::string& cmd_args, Args&&... args) : command_text(cmd_args), from_string(true) {
        arg_list = util::split(cmd_args, " \t");
        init_args(std::forward<Args>(args)...);
        finish_construction();
    }

    template <typename... Args>
    Popen(std::initializer_list<const char*> cmd_args, Args&&... args) {
        arg_list.reserve(cmd_args.size());
        for (const char* arg : cmd_args)
            arg_list.emplace_back(arg);
        init_args(std::forward<Args>(args)...);
        finish_construction();
    }

    // Arguments given as strings; one holding a NUL byte throws std::invalid_argument.
    template <typename... Args>
    Popen(std::vector<std::string> cmd_args, Args&&... args) : arg_list(std::move(cmd_args)) {
        for (size_t i = 0; i < arg_list.size(); ++i)
            if (arg_list[i].find('\0') != std::string::npos)
                throw std::invalid_argument("corvane: argument " + std::to_string(i) +
                                            " contains a NUL byte");
        init_args(std::forward<Args>(args)...);
        finish_construction();
    }

    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;
    Popen(Popen&& other) noexcept;
    Popen& operator=(Popen&&) = delete;
    ~Popen() = default;

    // Launches a deferred handle. Throws CalledProcessError or OSError; a second call throws
    // std::logic_error.
    void start_process();

    // Waits for the child's end: its exit status, or the signal that ended it, or 255.
    // 0 when nothing was started or the child was already collected. Throws OSError.
    int wait();

    // Asks once without blocking: the return code, or 0 while the child runs. Throws OSError.
    int poll();

    // Sends sig to the child, or to its process group with session_leader. Sends nothing when
    // no child was started or it has already been collected (its pid may belong to another).
    void kill(int sig);

    int pid() const noexcept { return child_pid; }

    // The return code last recorded by wait or poll, -1 when none.
    int retcode() const noexcept { return exit_code; }

    // The parent's stdio handles on the child's pipes; null when not connected.
    FILE* input() const noexcept { return stream_set.input(); }
    FILE* output() const noexcept { return stream_set.output(); }
    FILE* error() const noexcept { return stream_set.error(); }

    // Feeds msg to standard input (may be null), closes it, collects standard output and
    // standard error, then waits for the child. Output first.
    std::pair<Buffer, Buffer> communicate(const char* msg, size_t length);
    std::pair<Buffer, Buffer> communicate(const std::vector<char>& msg) {
        return communicate(msg.data(), msg.size());
    }
    std::pair<Buffer, Buffer> communicate() { return communicate(nullptr, 0); }

    // Writes to the child's standard input without closing it; the count written, -1 when the
    // input is not a pipe. A child that stopped reading ends it early, without SIGPIPE.
    int send(const char* msg, size_t length) { return stream_set.comm.send(msg, length); }
    int send(const std::vector<char>& msg) { return stream_set.comm.send(msg); }

private:
    friend class detail::ArgumentDeducer;
    friend class detail::Child;

    template <typename F, typename... Args>
    void init_args(F&& first, Args&&... rest) {
        static_assert(!std::is_lvalue_reference<F>::value,
                      "corvane: pass launch options as temporaries or with std::move");
        detail::ArgumentDeducer argd(this);
        argd.set_option(std::forward<F>(first));
        init_args(std::forward<Args>(rest)...);
    }
    void init_args() { populate_c_argv(); }

    void finish_construction() {
        if (arg_list.empty() && exe_path.empty())
            throw std::invalid_argument("corvane: empty argument list and no executable");
        stream_set.setup_comm_channels();
        if (!defer_start)
            execute_process();
    }

    void populate_c_argv() {
        c_argv.clear();
        c_argv.reserve(arg_list.size() + 1);
        for (std::string& arg : arg_list)
            c_argv.push_back(&arg[0]);
        c_argv.push_back(nullptr);
    }

    void execute_process();
    void launch();
    void record_status(int status);

    detail::Streams stream_set;
    bool defer_start = false;
    bool close_all_fds = false;
    bool has_preexec = false;
    bool use_shell = false;
    bool new_session = false;
    std::string exe_path;
    std::string work_dir;
    std::map<std::string, std::string> env_overrides;
    preexec_func preexec;
    std::string command_text;
    std::vector<std::string> arg_list;
    std::vector<char*> c_argv;
    bool child_started = false;
    int child_pid = -1;
    int exit_code = -1;
    bool from_string = false;  // the shell receives command_text whole
    bool child_reaped = false; // the pid is no longer ours to signal
};

// ==========================================================================
// Out-of-line bodies: stream set and options
// ==========================================================================

namespace detail {

inline Streams::Streams(Streams&& other) noexcept
    : in_file(std::move(other.in_file)), out_file(std::move(other.out_file)),
      err_file(std::move(other.err_file)), buffer_size(other.buffer_size), stdin_wr(other.stdin_wr),
      stdin_rd(other.stdin_rd), stdout_wr(other.stdout_wr), stdout_rd(other.stdout_rd),
      stderr_wr(other.stderr_wr), stderr_rd(other.stderr_rd), comm(this), wrapped(other.wrapped) {
    comm.output_capacity = other.comm.output_capacity;
    comm.error_capacity = other.comm.error_capacity;
    other.stdin_wr = other.stdin_rd = other.stdout_wr = -1;
    other.stdout_rd = other.stderr_wr = other.stderr_rd = -1;
    other.wrapped = true;
}

// Blocks SIGPIPE in the calling thread while the parent writes to a child that may have stopped
// reading, and discards the one this thread's write raised, so that the write fails with EPIPE
// instead of ending the caller's process. No handler is installed; the disposition is untouched.
class SigpipeGuard {
public:
    SigpipeGuard() noexcept {
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        (void)sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        (void)pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (broke && !was_pending) {
            sigset_t pending;
            sigemptyset(&pending);
            (void)sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const struct timespec zero = {0, 0};
                while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    bool broke = false; // set when a write failed with EPIPE

private:
    sigset_t pipe_set;
    sigset_t old_mask;
    bool was_pending = false;
};

// Closes an input handle; buffered bytes are flushed under the SIGPIPE guard.
inline void close_writer(FILE* fp) {
#ifdef CORVANE_HAVE_FPENDING
    const bool pending = __fpending(fp) > 0;
#else
    const bool pending = true;
#endif
    if (pending) {
        SigpipeGuard guard;
        guard.broke = true;
        (void)std::fclose(fp);
        return;
    }
    (void)std::fclose(fp);
}

inline void Streams::set_handle(FileHandle& handle, FILE* fp, bool writer) {
    if (fp == nullptr) {
        handle.reset();
        return;
    }
    // If the control block cannot be allocated, shared_ptr itself closes the stream before the
    // failure passes on.
    if (writer)
        handle.reset(fp, close_writer);
    else
        handle.reset(fp, [](FILE* f) { (void)std::fclose(f); });
}

inline void Streams::setup_comm_channels() {
    // From here on the handles own the parent's ends. A failing fdopen leaves the stream
    // unconnected, and its descriptor is closed rather than left without an owner.
    wrapped = true;
    if (stdin_wr != -1) {
        FILE* fp = fdopen(stdin_wr, "wb");
        if (fp == nullptr)
            (void)::close(stdin_wr);
        input(fp);
    }
    if (stdout_rd != -1) {
        FILE* fp = fdopen(stdout_rd, "rb");
        if (fp == nullptr)
            (void)::close(stdout_rd);
        output(fp);
    }
    if (stderr_rd != -1) {
        FILE* fp = fdopen(stderr_rd, "rb");
        if (fp == nullptr)
            (void)::close(stderr_rd);
        error(fp);
    }
    for (FILE* fp : {input(), output(), error()}) {
        if (fp == nullptr)
            continue;
        if (buffer_size == 0 || buffer_size == 1)
            (void)std::setvbuf(fp, nullptr, _IONBF, 1024);
        else
            (void)std::setvbuf(fp, nullptr, _IOFBF, static_cast<size_t>(buffer_size));
    }
}

} // namespace detail

// ==========================================================================
// Capture and exchange
// ==========================================================================

namespace detail {

// Huge pages for the capture's large areas: one fault per 2 MiB instead of one per 4 KiB is most
// of what separates a capture from the pipe's own speed. Only advice: where transparent huge
// pages are off it changes nothing.
constexpr size_t capture_huge_page = size_t{2} << 20;

// Faults the whole pages of an area in with one call (Linux 5.14), far cheaper than a fault per
// page where huge pages are off. Used only on memory that is about to be written (but for the
// unfilled rest of a last block); an older kernel refuses and the pages come one fault at a time.
inline void prefault(char* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t misalign = reinterpret_cast<uintptr_t>(data) % page;
    const size_t lead = misalign == 0 ? 0 : page - misalign;
    if (size > lead + page)
        (void)::madvise(data + lead, (size - lead) / page * page, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

// A block of `size` bytes from the system, null when there is no memory. A multiple of 2 MiB is
// aligned to and advised for huge pages. The block is faulted in whole: at most the rest of the
// last block (under 4 MiB) is touched without being filled.
inline char* map_capture_block(size_t size) {
#ifdef MADV_HUGEPAGE
    if (size % capture_huge_page == 0) {
        const size_t span = size + capture_huge_page;
        void* mem =
            ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return nullptr;
        char* start = static_cast<char*>(mem);
        const size_t misalign = reinterpret_cast<uintptr_t>(start) % capture_huge_page;
        const size_t lead = misalign == 0 ? 0 : capture_huge_page - misalign;
        if (lead > 0)
            (void)::munmap(start, lead);
        (void)::munmap(start + lead + size, span - lead - size);
        (void)::madvise(start + lead, size, MADV_HUGEPAGE);
        prefault(start + lead, size);
        return start + lead;
    }
#endif
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    prefault(static_cast<char*>(mem), size);
    return static_cast<char*>(mem);
}

// The assembled result gets the same advice, but only from a size that every allocator we know
// serves with a mapping of its own (32 MiB is glibc's highest heap threshold), so that no advice
// outlives the buffer in a heap the caller shares.
inline void advise_huge(char* data, size_t size) {
#ifdef MADV_HUGEPAGE
    if (size < (size_t{32} << 20))
        return;
    const size_t misalign = reinterpret_cast<uintptr_t>(data) % capture_huge_page;
    const size_t lead = misalign == 0 ? 0 : capture_huge_page - misalign;
    const size_t span = (size - lead) / capture_huge_page * capture_huge_page;
    (void)::madvise(data + lead, span, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// A stream still going after its first block gets a pipe of 1 MiB, so that the writer fills
// more per wake-up. Only ever grown; a refusal (the user's pipe quota, an older kernel) leaves
// the pipe as it was.
inline void widen_pipe(int fd) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
    const int wide = 1 << 20;
    int now = ::fcntl(fd, F_GETPIPE_SZ);
    if (now != -1 && now < wide)
        (void)::fcntl(fd, F_SETPIPE_SZ, wide);
#else
    (void)fd;
#endif
}

// Reads fd to end of file into b. The first `initial` bytes go straight into buf; a longer
// stream is gathered in blocks mapped from the system and assembled once at the end, so the
// output is neither copied at each growth nor zero-filled before it is overwritten. buf ends
// with the size that growth by 1.5 from `initial` reaches (the first size above the data), so at
// least one zero byte follows the data. Returns the byte count, or -1 when the first read failed.
inline long long capture(int fd, Buffer& b, size_t initial) {
    b.add_cap(initial);
    size_t head = 0;
    while (head < initial) {
        ssize_t r = ::read(fd, b.buf.data() + head, initial - head);
        if (r == 0) {
            b.length = head;
            return static_cast<long long>(head);
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        head += static_cast<size_t>(r);
    }

    struct Block {
        char* data;
        size_t size;
        size_t used;
    };
    struct Blocks {
        std::vector<Block> list;
        ~Blocks() {
            for (Block& blk : list)
                if (blk.data != nullptr)
                    (void)::munmap(blk.data, blk.size);
        }
    } blocks;

    size_t total = head;
    size_t next_size = 64 * 1024;
    const size_t max_block = 4 * 1024 * 1024; // bounds the memory held twice during assembly
    bool eof = false;
    while (!eof) {
        if (blocks.list.size() == 1)
            widen_pipe(fd);
        blocks.list.push_back(Block{nullptr, next_size, 0});
        Block& blk = blocks.list.back();
        blk.data = map_capture_block(next_size);
        if (blk.data == nullptr)
            throw std::bad_alloc();
        while (blk.used < blk.size) {
            ssize_t r = ::read(fd, blk.data + blk.used, blk.size - blk.used);
            if (r == 0) {
                eof = true;
                break;
            }
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                eof = true; // a later failure keeps what was read, as read_all does
                break;
            }
            blk.used += static_cast<size_t>(r);
            total += static_cast<size_t>(r);
        }
        if (next_size < max_block)
            next_size *= 2;
    }

    size_t final_size = initial < 2 ? 2 : initial;
    while (final_size <= total)
        final_size = static_cast<size_t>(static_cast<double>(final_size) * 1.5);

    std::vector<char> out;
    out.reserve(final_size);
    advise_huge(out.data(), final_size);
    out.insert(out.end(), b.buf.data(), b.buf.data() + head);
    // Each part of the result is faulted in just before its block is copied and unmapped, so
    // that the memory held twice stays near one block.
    for (Block& blk : blocks.list) {
        prefault(out.data() + out.size(), blk.used);
        out.insert(out.end(), blk.data, blk.data + blk.used);
        (void)::munmap(blk.data, blk.size);
        blk.data = nullptr;
    }
    prefault(out.data() + out.size(), final_size - out.size());
    out.resize(final_size);
    b.buf.swap(out);
    b.length = total;
    return static_cast<long long>(total);
}

// Writes msg to the input handle's descriptor, past the stdio buffer: a buffered handle whose
// flush is interrupted drops the bytes it held while reporting them written, so stdio only
// flushes what the caller left in it. An interrupted write goes on with the rest; a child that
// stopped reading ends it quietly (EPIPE). Returns the count written; `err` is 0, or the errno
// of the failure that ended it early.
inline size_t write_past_stdio(FILE* fp, const char* msg, size_t length, SigpipeGuard& guard,
                               int& err) {
    err = 0;
    size_t done = 0;
    if (std::fflush(fp) == EOF && errno != EINTR) {
        err = errno;
    } else {
        std::clearerr(fp);
        const int fd = fileno(fp);
        while (done < length) {
            ssize_t n = ::write(fd, msg + done, length - done);
            if (n >= 0) {
                done += static_cast<size_t>(n);
            } else if (errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    if (err == EPIPE)
        guard.broke = true;
    return done;
}

// The exchange's write: anything but a closed pipe is "fwrite error".
inline void write_input(FILE* fp, const char* msg, size_t length, SigpipeGuard& guard) {
    int err;
    (void)write_past_stdio(fp, msg, length, guard, err);
    if (err != 0 && err != EPIPE && err != EINVAL)
        throw OSError("fwrite error", err);
}

inline int Communication::send(const char* msg, size_t length) {
    FILE* fp = owner->input();
    if (fp == nullptr)
        return -1;
    SigpipeGuard guard;
    int err;
    return static_cast<int>(write_past_stdio(fp, msg, length, guard, err));
}

inline std::pair<Buffer, Buffer> Communication::communicate(const char* msg, size_t length) {
    int absent =
        (owner->input() == nullptr) + (owner->output() == nullptr) + (owner->error() == nullptr);
    if (absent < 2)
        return communicate_threaded(msg, length);

    Buffer obuf;
    Buffer ebuf;
    if (FILE* in = owner->input()) {
        if (msg != nullptr) {
            SigpipeGuard guard;
            write_input(in, msg, length, guard);
        }
        owner->in_file.reset(); // a flush of what the caller buffered is guarded by the closer
    } else if (FILE* out = owner->output()) {
        long long n = capture(fileno(out), obuf, output_capacity);
        if (n == -1)
            throw OSError("read to obuf failed", errno);
        obuf.length = static_cast<size_t>(n);
        owner->out_file.reset();
    } else if (FILE* err = owner->error()) {
        long long n = capture(fileno(err), ebuf, error_capacity);
        if (n == -1)
            throw OSError("read to ebuf failed", errno);
        ebuf.length = static_cast<size_t>(n);
        owner->err_file.reset();
    }
    return std::pair<Buffer, Buffer>(std::move(obuf), std::move(ebuf));
}

inline std::pair<Buffer, Buffer> Communication::communicate_threaded(const char* msg,
                                                                     size_t length) {
    Buffer obuf;
    Buffer ebuf;
    // Declared after the buffers: on every way out the tasks are waited for (a future from
    // std::async joins in its destructor) before the buffers they write into go away.
    std::future<long long> out_task;
    std::future<long long> err_task;
    try {
        if (FILE* out = owner->output()) {
            int fd = fileno(out);
            size_t cap = output_capacity;
            out_task =
                std::async(std::launch::async, [fd, cap, &obuf] { return capture(fd, obuf, cap); });
        }
        if (FILE* err = owner->error()) {
            int fd = fileno(err);
            size_t cap = error_capacity;
            err_task =
                std::async(std::launch::async, [fd, cap, &ebuf] { return capture(fd, ebuf, cap); });
        }
        if (FILE* in = owner->input()) {
            if (msg != nullptr) {
                SigpipeGuard guard;
                write_input(in, msg, length, guard);
            }
            owner->in_file.reset();
        }
    } catch (...) {
        // The child sees the end of its input before the readers are waited for, so a child
        // that reads all its input before finishing its output cannot hold the wait forever.
        owner->in_file.reset();
        // A stream whose reader never started (no thread to be had) is closed as well: a child
        // blocked writing to it would keep the started reader from its end of file.
        if (!out_task.valid())
            owner->out_file.reset();
        if (!err_task.valid())
            owner->err_file.reset();
        throw;
    }
    if (out_task.valid()) {
        long long n = out_task.get();
        obuf.length = n < 0 ? 0 : static_cast<size_t>(n);
    }
    if (err_task.valid()) {
        long long n = err_task.get();
        ebuf.length = n < 0 ? 0 : static_cast<size_t>(n);
    }
    return std::pair<Buffer, Buffer>(std::move(obuf), std::move(ebuf));
}

// ---- options ----

inline void ArgumentDeducer::set_option(executable&& exe) {
    target->exe_path = std::move(exe.value);
}
inline void ArgumentDeducer::set_option(cwd&& dir) {
    target->work_dir = std::move(dir.value);
}
inline void ArgumentDeducer::set_option(bufsize&& bsiz) {
    target->stream_set.buffer_size = bsiz.value;
}
inline void ArgumentDeducer::set_option(environment&& env) {
    target->env_overrides = std::move(env.value);
}
inline void ArgumentDeducer::set_option(defer_spawn&& defer) {
    target->defer_start = defer.value;
}
inline void ArgumentDeducer::set_option(shell&& sh) {
    target->use_shell = sh.value;
}
inline void ArgumentDeducer::set_option(session_leader&& sleader) {
    target->new_session = sleader.value;
}
inline void ArgumentDeducer::set_option(close_fds&& cfds) {
    target->close_all_fds = cfds.value;
}

// A later redirection of the same stream replaces an earlier one; the replaced descriptor is
// closed unless another stream still uses it.
inline void replace_fd(int& field, int& incoming, int keep_a, int keep_b) {
    if (incoming == -1)
        return;
    if (field != -1 && field != incoming && field != keep_a && field != keep_b)
        (void)::close(field);
    field = incoming;
    incoming = -1; // the stream set owns it now
}

inline void ArgumentDeducer::set_option(input&& inp) {
    Streams& s = target->stream_set;
    replace_fd(s.stdin_rd, inp.read_fd, -1, -1);
    replace_fd(s.stdin_wr, inp.write_fd, -1, -1);
}

inline void ArgumentDeducer::set_option(output&& out) {
    Streams& s = target->stream_set;
    replace_fd(s.stdout_wr, out.write_fd, s.stderr_wr, -1);
    replace_fd(s.stdout_rd, out.read_fd, -1, -1);
}

inline void ArgumentDeducer::set_option(error&& err) {
    Streams& s = target->stream_set;
    if (err.follow_output) {
        if (s.stdout_wr == -1)
            throw "Set output before redirecting error to output";
        if (s.stderr_wr != -1 && s.stderr_wr != s.stdout_wr)
            (void)::close(s.stderr_wr);
        s.stderr_wr = s.stdout_wr;
        return;
    }
    replace_fd(s.stderr_wr, err.write_fd, s.stdout_wr, -1);
    replace_fd(s.stderr_rd, err.read_fd, -1, -1);
}

inline void ArgumentDeducer::set_option(preexec_func&& prefunc) {
    target->preexec = std::move(prefunc);
    target->has_preexec = true;
}

// ==========================================================================
// Child side
// ==========================================================================
//
// Everything the child reads is prepared by the parent before the launch: the argument vector,
// the candidate paths of the search, the environment with the overrides applied, the directory,
// the descriptors. Without a hook the child runs in the parent's memory (the parent suspended
// until the exec) on a stack of its own: it makes raw system calls only and writes nothing but
// its own stack, the plan's failure fields and the scratch vector prepared for a script's shell.
// With a hook it is a forked copy. The known exceptions to "system calls only" are there: the
// caller's hook, setenv when the hook changed the environment, and the failure report of a hook
// that threw (its message). A failure travels over the close-on-exec report pipe. Either way a
// failed child ends with _exit(1): exit would run the caller's atexit handlers and flush stdio
// buffers copied at the fork.

// Steps whose failure the child reports; the parent turns (step, errno) into the message.
enum ChildStep : int {
    step_none = 0,
    step_dup = 1,
    step_dup2 = 2,
    step_sysconf = 3,
    step_chdir = 4,
    step_hook = 5,
    step_setsid = 6,
    step_execve = 7,
};

inline const char* step_text(int step) {
    switch (step) {
    case step_dup:
        return "dup failed";
    case step_dup2:
        return "dup2 failed";
    case step_sysconf:
        return "sysconf failed";
    case step_chdir:
        return "chdir failed";
    case step_setsid:
        return "setsid failed";
    default:
        return "execve failed";
    }
}

// What a launch derives for the child beyond the handle's own fields (which the child reads
// through its handle pointer).
struct LaunchPlan {
    long open_max = -1; // fallback bound where close_range is missing
    int open_max_errno = 0;
    char* const* envp = nullptr;
    const char* const* candidates = nullptr;
    size_t n_candidates = 0;
    bool search = false;         // the name had no slash: the candidates come from PATH
    char** shell_argv = nullptr; // {"/bin/sh", <candidate>, argv[1]..., null} for ENOEXEC
    bool reset_signals = false;
    bool handlers_cleared = false; // the kernel already reset them (CLONE_CLEAR_SIGHAND)
    sigset_t old_mask;
    // fork path only: the environment the hook started with, to tell whether it changed it
    const std::map<std::string, std::string>* env_overrides = nullptr;
    char** environ_seen = nullptr;
    char* const* environ_entries = nullptr;
    size_t n_environ_entries = 0;
    // written by the child on failure
    volatile int fail_step = step_none;
    volatile int fail_errno = 0;
};

// Raw system calls for the child. In the shared-memory child they bypass the C library's
// wrappers (and any sanitizer's interceptors); errno is the only thing they write outside the
// child's stack, and the parent saves and restores it around the launch.
namespace sys {
#ifdef __linux__
inline long close(int fd) {
    return ::syscall(SYS_close, fd);
}
inline long dup2(int fd, int target) {
    return ::syscall(SYS_dup3, fd, target, 0);
}
inline long dup_above(int fd, int lowest) {
    return ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, lowest);
}
inline long getfd(int fd) {
    return ::syscall(SYS_fcntl, fd, F_GETFD, 0);
}
inline long setfd(int fd, long flags) {
    return ::syscall(SYS_fcntl, fd, F_SETFD, flags);
}
inline long chdir(const char* dir) {
    return ::syscall(SYS_chdir, dir);
}
inline long setsid() {
    return ::syscall(SYS_setsid);
}
inline long execve(const char* path, char* const* argv, char* const* envp) {
    return ::syscall(SYS_execve, path, argv, envp);
}
inline long write(int fd, const void* buf, size_t n) {
    return ::syscall(SYS_write, fd, buf, n);
}
inline long close_range(unsigned lo, unsigned hi) {
#ifdef SYS_close_range
    return ::syscall(SYS_close_range, lo, hi, 0);
#else
    (void)lo;
    (void)hi;
    errno = ENOSYS;
    return -1;
#endif
}
[[noreturn]] inline void exit_failed() {
    for (;;)
        (void)::syscall(SYS_exit_group, 1);
}
#else
inline long close(int fd) {
    return ::close(fd);
}
inline long dup2(int fd, int target) {
    return ::dup2(fd, target);
}
inline long dup_above(int fd, int lowest) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
}
inline long getfd(int fd) {
    return ::fcntl(fd, F_GETFD, 0);
}
inline long setfd(int fd, long flags) {
    return ::fcntl(fd, F_SETFD, static_cast<int>(flags));
}
inline long chdir(const char* dir) {
    return ::chdir(dir);
}
inline long setsid() {
    return ::setsid();
}
inline long execve(const char* path, char* const* argv, char* const* envp) {
    return ::execve(path, argv, envp);
}
inline long write(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}
inline long close_range(unsigned, unsigned) {
    errno = ENOSYS;
    return -1;
}
[[noreturn]] inline void exit_failed() {
    ::_exit(1);
}
#endif
} // namespace sys

#ifdef __linux__
// The kernel's own sigaction layout: the handler comes first on every architecture we build for,
// and the rest is zero when a signal is set back to its default.
struct kernel_sigaction {
    uintptr_t handler;
    unsigned long flags;
    uintptr_t restorer;
    unsigned long mask[2];
};

// Handlers of the caller must not run in the child: each handled signal goes back to its
// default (ignored signals stay ignored, as exec would leave them).
inline void reset_signal_handlers() {
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        kernel_sigaction current{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, 8) != 0)
            continue;
        if (current.handler == 0 || current.handler == 1) // SIG_DFL, SIG_IGN
            continue;
        kernel_sigaction dfl{};
        (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    }
}

inline void restore_signal_mask(const sigset_t& mask) {
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, 8);
}
#endif

// Whether environ is still the array, with the same entries, that the parent saw at the launch.
inline bool environ_unchanged(const LaunchPlan& pl) {
    if (environ != pl.environ_seen)
        return false;
    for (size_t i = 0; i < pl.n_environ_entries; ++i)
        if (environ[i] != pl.environ_entries[i])
            return false;
    return environ == nullptr || environ[pl.n_environ_entries] == nullptr;
}

class Child {
public:
    Child(Popen* p, int write_fd, LaunchPlan* launch_plan)
        : process_handle(p), report_fd(write_fd), plan(launch_plan) {}

    // Never returns: becomes the program, or reports its failure and exits with status 1.
    [[noreturn]] void execute_child();

    // The steps up to the exec; returns the failing step, errno left as the failure set it.
    int prepare_and_exec(bool run_hook);

    Popen* process_handle;
    int report_fd;
    LaunchPlan* plan;

private:
    int exec_program(char* const* envp);
};

inline int Child::exec_program(char* const* envp) {
    const LaunchPlan& pl = *plan;
    if (pl.n_candidates == 0) {
        errno = ENOENT; // an empty name names no file
        return step_execve;
    }
    bool got_eacces = false;
    for (size_t i = 0; i < pl.n_candidates; ++i) {
        const char* path = pl.candidates[i];
        (void)sys::execve(path, process_handle->c_argv.data(), envp);
        if (errno == ENOEXEC) {
            // A file without a recognised header is run as a shell script, as execvp does.
            pl.shell_argv[1] = const_cast<char*>(path);
            (void)sys::execve("/bin/sh", pl.shell_argv, envp);
        }
        if (!pl.search)
            return step_execve;
        switch (errno) {
        case EACCES:
            got_eacces = true;
            break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case EHOSTUNREACH:
        case ETIMEDOUT:
            break;
        default:
            return step_execve;
        }
    }
    if (got_eacces)
        errno = EACCES;
    return step_execve;
}

inline int Child::prepare_and_exec(bool run_hook) {
    const LaunchPlan& pl = *plan;
    const Popen& h = *process_handle;
    const int src[3] = {h.stream_set.stdin_rd, h.stream_set.stdout_wr, h.stream_set.stderr_wr};
    int fds[3] = {src[0], src[1], src[2]}; // the child's own copies; the handle stays unchanged

    // A child end sitting on a low number that another stream is about to take is moved above
    // 2 first, so that placing one stream never overwrites another's source.
    for (int t = 0; t < 3; ++t) {
        if (fds[t] != -1 && fds[t] <= 2 && fds[t] != t) {
            long moved = sys::dup_above(fds[t], 3);
            if (moved == -1)
                return step_dup;
            fds[t] = static_cast<int>(moved);
        }
    }
    for (int t = 0; t < 3; ++t) {
        int fd = fds[t];
        if (fd == -1)
            continue;
        if (fd == t) {
            long flags = sys::getfd(fd);
            if (flags != -1)
                (void)sys::setfd(fd, flags & ~static_cast<long>(FD_CLOEXEC));
            continue;
        }
        if (sys::dup2(fd, t) == -1)
            return step_dup2;
    }
    for (int t = 0; t < 3; ++t) {
        int fd = fds[t];
        if (fd > 2 && (t == 0 || fd != fds[t - 1]) && (t < 2 || fd != fds[0]))
            (void)sys::close(fd);
        // A pipe end that was moved away from a low number must not stay there as a stream the
        // caller never gave the child (its own descriptor at that number was closed).
        int orig = src[t];
        if (orig != -1 && orig <= 2 && orig != t && src[orig] == -1)
            (void)sys::close(orig);
    }

    if (h.close_all_fds) {
        bool done;
        if (report_fd == -1) {
            done = sys::close_range(3, ~0U) == 0;
        } else {
            unsigned rep = static_cast<unsigned>(report_fd);
            done = (rep <= 3 || sys::close_range(3, rep - 1) == 0) &&
                   sys::close_range(rep + 1, ~0U) == 0;
        }
        if (!done) {
            if (pl.open_max == -1) {
                errno = pl.open_max_errno;
                return step_sysconf;
            }
            for (long fd = 3; fd < pl.open_max; ++fd)
                if (fd != report_fd)
                    (void)sys::close(static_cast<int>(fd));
        }
    }

    if (!h.work_dir.empty() && sys::chdir(h.work_dir.c_str()) == -1)
        return step_chdir;

    if (run_hook)
        process_handle->preexec(); // exceptions are handled by execute_child

    if (h.new_session && sys::setsid() == -1)
        return step_setsid;

    char* const* envp = pl.envp;
    if (run_hook && pl.env_overrides != nullptr && !environ_unchanged(pl)) {
        // The hook changed its environment: the program sees the overrides on top of what the
        // hook left. Only then does the child allocate (setenv), the hook having already run
        // the caller's code in this copy.
        for (const auto& kv : *pl.env_overrides)
            (void)::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        envp = environ;
    }

#ifdef __linux__
    if (pl.reset_signals) {
        if (!pl.handlers_cleared)
            reset_signal_handlers();
        restore_signal_mask(pl.old_mask);
    }
#endif
    return exec_program(envp);
}

// Report on the pipe: step and errno as two ints, then, for a hook's failure, its message.
inline void write_report(int fd, int step, int err, const char* msg, size_t len) {
    int head[2] = {step, err};
    char buf[sizeof head + 1024];
    std::memcpy(buf, head, sizeof head);
    if (len > 1024)
        len = 1024; // the parent reads no more than 1024 bytes of message
    if (len > 0)
        std::memcpy(buf + sizeof head, msg, len);
    size_t total = sizeof head + len;
    size_t done = 0;
    while (done < total) {
        long r = sys::write(fd, buf + done, total - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing more can be told
        }
        done += static_cast<size_t>(r);
    }
}

inline void Child::execute_child() {
    int step = step_none;
    try {
        step = prepare_and_exec(true);
    } catch (const OSError& e) {
        const char* what = e.what();
        write_report(report_fd, step_hook, 0, what, std::strlen(what));
        ::_exit(1);
    } catch (const std::exception& e) {
        // Any other failure of the hook is still a failure to start, reported as such.
        const char* what = e.what();
        write_report(report_fd, step_hook, 0, what, std::strlen(what));
        ::_exit(1);
    } catch (...) {
        const char text[] = "preexec_func raised an unknown exception";
        write_report(report_fd, step_hook, 0, text, sizeof text - 1);
        ::_exit(1);
    }
    int err = errno;
    write_report(report_fd, step, err, nullptr, 0);
    ::_exit(1);
}

#ifdef CORVANE_HAVE_VFORK_LAUNCH
// Entry of the shared-memory child: the failure goes into the plan, read by the parent once the
// kernel resumes it at the child's exec or exit.
inline int vfork_child_entry(void* arg) {
    Child* child = static_cast<Child*>(arg);
    int step = child->prepare_and_exec(false);
    child->plan->fail_errno = errno;
    child->plan->fail_step = step;
    sys::exit_failed();
}

#if defined(__x86_64__) && defined(SYS_clone3)
#define CORVANE_HAVE_CLONE3 1
// struct clone_args of <linux/sched.h>, first version (64 bytes).
struct clone3_args {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
};
constexpr uint64_t clone_clear_sighand = 0x100000000ULL; // CLONE_CLEAR_SIGHAND, Linux 5.5

// clone3 whose child starts in fn(arg) on the stack named in args and never returns into this
// function. With CLONE_CLEAR_SIGHAND the kernel sets every handled signal back to its default
// as it makes the child, which spares the child a query of each of the 64 signals. Returns the
// pid, or -errno (ENOSYS from kernels or seccomp filters without clone3).
inline long clone3_launch(clone3_args* args, int (*fn)(void*), void* arg) {
    long ret;
    // The child keeps the parent's registers, so fn and arg cross the call in r12 and r13.
    __asm__ volatile(
        "movq %[fn], %%r12\n\t"
        "movq %[arg], %%r13\n\t"
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "movl %[exit_nr], %%eax\n\t"
        "movl $1, %%edi\n\t"
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(ret)
        : "0"(static_cast<long>(SYS_clone3)), "D"(args),
          "S"(sizeof(clone3_args)), [fn] "r"(fn), [arg] "r"(arg), [exit_nr] "i"(SYS_exit_group)
        : "rcx", "r11", "r12", "r13", "memory", "cc");
    return ret;
}
#endif
#endif

// Candidate paths of the program, in the order execvp tries them.
inline std::vector<std::string> search_candidates(const std::string& name,
                                                  const std::map<std::string, std::string>& env,
                                                  bool& search) {
    std::vector<std::string> out;
    search = false;
    if (name.empty())
        return out;
    if (name.find('/') != std::string::npos) {
        out.push_back(name);
        return out;
    }
    search = true;
    std::string path;
    auto it = env.find("PATH");
    if (it != env.end()) {
        path = it->second;
    } else if (const char* p = ::getenv("PATH")) {
        path = p;
    } else {
        path = "/bin:/usr/bin";
    }
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        size_t end = colon == std::string::npos ? path.size() : colon;
        if (end == start)
            out.push_back(name); // an empty entry is the current directory
        else
            out.push_back(path.substr(start, end - start) + "/" + name);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return out;
}

} // namespace detail

// ==========================================================================
// Process handle bodies
// ==========================================================================

inline Popen::Popen(Popen&& other) noexcept
    : stream_set(std::move(other.stream_set)), defer_start(other.defer_start),
      close_all_fds(other.close_all_fds), has_preexec(other.has_preexec),
      use_shell(other.use_shell), new_session(other.new_session),
      exe_path(std::move(other.exe_path)), work_dir(std::move(other.work_dir)),
      env_overrides(std::move(other.env_overrides)), preexec(std::move(other.preexec)),
      command_text(std::move(other.command_text)), arg_list(std::move(other.arg_list)),
      c_argv(std::move(other.c_argv)), child_started(other.child_started),
      child_pid(other.child_pid), exit_code(other.exit_code), from_string(other.from_string),
      child_reaped(other.child_reaped) {
    other.child_started = false;
    other.child_pid = -1;
    other.c_argv.clear();
}

inline void Popen::start_process() {
    assert(defer_start && "start_process on a handle that was not deferred");
    if (child_started)
        throw std::logic_error("corvane: start_process: the child was already started");
    execute_process();
}

inline void Popen::execute_process() {
    // Only CalledProcessError and OSError leave a launch; anything else (exhausted memory) ends
    // the program.
    try {
        launch();
    } catch (const CalledProcessError&) {
        throw;
    } catch (const OSError&) {
        throw;
    } catch (...) {
        std::terminate();
    }
}

inline void Popen::launch() {
    if (use_shell) {
        if (from_string) {
            // The shell gets the caller's command line whole, as its script.
            std::string script = command_text;
            arg_list.clear();
            arg_list.push_back("/bin/sh");
            arg_list.push_back("-c");
            arg_list.push_back(std::move(script));
        } else {
            arg_list.insert(arg_list.begin(), {"/bin/sh", "-c"});
        }
        use_shell = false; // applied once, also if the launch is retried
        populate_c_argv();
    }
    if (exe_path.empty() && !arg_list.empty())
        exe_path = arg_list[0];

    // Names that setenv would refuse are refused here, before anything is started.
    for (const auto& kv : env_overrides) {
        if (kv.first.empty() || kv.first.find('=') != std::string::npos ||
            kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos)
            throw OSError("setenv failed", EINVAL);
    }

    // Everything the child reads is built here.
    detail::LaunchPlan plan;
    if (close_all_fds) {
        errno = 0;
        plan.open_max = ::sysconf(_SC_OPEN_MAX);
        plan.open_max_errno = errno != 0 ? errno : EINVAL;
    }

    std::vector<std::string> cand = detail::search_candidates(exe_path, env_overrides, plan.search);
    std::vector<const char*> cand_ptrs;
    cand_ptrs.reserve(cand.size());
    for (const std::string& c : cand)
        cand_ptrs.push_back(c.c_str());
    plan.candidates = cand_ptrs.data();
    plan.n_candidates = cand_ptrs.size();

    std::vector<char*> shell_argv;
    shell_argv.reserve(c_argv.size() + 2);
    shell_argv.push_back(const_cast<char*>("/bin/sh"));
    shell_argv.push_back(nullptr);
    for (size_t i = 1; i + 1 < c_argv.size(); ++i)
        shell_argv.push_back(c_argv[i]);
    shell_argv.push_back(nullptr);
    plan.shell_argv = shell_argv.data();

    bool use_fork = has_preexec;
#ifndef CORVANE_HAVE_VFORK_LAUNCH
    use_fork = true;
#endif

    // The environment the program sees: the caller's with the overrides applied in place or
    // appended in key order, as setenv would leave it. It is built here on both paths, so that
    // a forked child allocates nothing (an allocator may be locked by another thread at the
    // fork); only a hook that changes the environment makes the child apply the overrides.
    std::vector<std::string> env_store;
    std::vector<char*> env_ptrs;
    std::vector<char*> environ_snapshot;
    plan.envp = environ;
    if (!env_overrides.empty()) {
        if (use_fork) {
            plan.env_overrides = &env_overrides;
            plan.environ_seen = environ;
            for (char** e = environ; e != nullptr && *e != nullptr; ++e)
                environ_snapshot.push_back(*e);
            plan.environ_entries = environ_snapshot.data();
            plan.n_environ_entries = environ_snapshot.size();
        }
        {
            std::vector<bool> used(env_overrides.size(), false);
            for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
                const char* eq = std::strchr(*e, '=');
                std::string key = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : *e;
                auto it = env_overrides.find(key);
                if (it != env_overrides.end()) {
                    size_t idx = static_cast<size_t>(std::distance(env_overrides.begin(), it));
                    if (!used[idx]) {
                        used[idx] = true;
                        env_store.push_back(key + "=" + it->second);
                        continue;
                    }
                }
                env_store.emplace_back(*e);
            }
            size_t idx = 0;
            for (const auto& kv : env_overrides) {
                if (!used[idx])
                    env_store.push_back(kv.first + "=" + kv.second);
                ++idx;
            }
            env_ptrs.reserve(env_store.size() + 1);
            for (std::string& s : env_store)
                env_ptrs.push_back(&s[0]);
            env_ptrs.push_back(nullptr);
            plan.envp = env_ptrs.data();
        }
    }

    int saved_errno = errno;
    int fail_step = detail::step_none;
    int fail_errno = 0;
    std::string hook_message;

    if (!use_fork) {
#ifdef CORVANE_HAVE_VFORK_LAUNCH
        // All signals stay blocked in this thread until the child has exec'd, so that no
        // handler of the caller runs on the child's stack in shared memory. Handled signals go
        // back to their default in the child (made so by clone3, else reset by the child), and
        // the child restores the mask just before the exec.
        sigset_t all;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_BLOCK, &all, &plan.old_mask);
        plan.reset_signals = true;
        detail::Child child(this, -1, &plan);
        alignas(64) char child_stack[32 * 1024];
        int pid = -1;
        int clone_errno = 0;
#ifdef CORVANE_HAVE_CLONE3
        detail::clone3_args args{};
        args.flags = CLONE_VM | CLONE_VFORK | detail::clone_clear_sighand;
        args.exit_signal = SIGCHLD;
        args.stack = reinterpret_cast<uintptr_t>(child_stack);
        args.stack_size = sizeof child_stack;
        plan.handlers_cleared = true;
        long cloned = detail::clone3_launch(&args, detail::vfork_child_entry, &child);
        if (cloned > 0)
            pid = static_cast<int>(cloned);
        else
            plan.handlers_cleared = false; // refused: the child below resets them itself
#endif
        if (pid == -1) {
            pid = ::clone(detail::vfork_child_entry, child_stack + sizeof child_stack,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
            clone_errno = errno;
        }
        (void)pthread_sigmask(SIG_SETMASK, &plan.old_mask, nullptr);
        if (pid == -1)
            throw OSError("fork failed", clone_errno);
        child_pid = pid;
        child_started = true;
        stream_set.close_child_fds();
        fail_step = plan.fail_step;
        fail_errno = plan.fail_errno;
#endif
    } else {
        std::pair<int, int> report = util::pipe_cloexec();
        pid_t pid = ::fork();
        if (pid == -1) {
            int fork_errno = errno;
            (void)::close(report.first);
            (void)::close(report.second);
            throw OSError("fork failed", fork_errno);
        }
        if (pid == 0) {
            stream_set.close_parent_fds();
            (void)::close(report.first);
            detail::Child child(this, report.second, &plan);
            child.execute_child();
        }
        child_pid = pid;
        child_started = true;
        (void)::close(report.second);
        stream_set.close_child_fds();

        char buf[2 * sizeof(int) + 1024];
        int n = util::read_atmost_n(report.first, buf, sizeof buf);
        (void)::close(report.first);
        if (n != 0) {
            if (n >= static_cast<int>(2 * sizeof(int))) {
                int head[2];
                std::memcpy(head, buf, sizeof head);
                fail_step = head[0];
                fail_errno = head[1];
                hook_message.assign(buf + sizeof head, static_cast<size_t>(n) - sizeof head);
            } else {
                fail_step = detail::step_hook; // an unreadable report: its text is empty
            }
        }
    }
    errno = saved_errno;

    if (fail_step != detail::step_none) {
        try {
            wait();
            std::string message;
            if (fail_step == detail::step_hook)
                message = hook_message;
            else
                message = OSError(detail::step_text(fail_step), fail_errno).what();
            throw CalledProcessError(message);
        } catch (const std::exception&) {
            stream_set.cleanup_fds();
            throw;
        }
    }
}

inline void Popen::record_status(int status) {
    child_reaped = true;
    if (WIFEXITED(status))
        exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit_code = WTERMSIG(status);
    else
        exit_code = 255;
}

inline int Popen::wait() {
    if (!child_started)
        return 0;
    std::pair<int, int> res = util::wait_for_child_exit(child_pid);
    if (res.first == -1) {
        if (errno == ECHILD) {
            child_reaped = true;
            return 0;
        }
        throw OSError("waitpid failed", errno);
    }
    record_status(res.second);
    return exit_code;
}

inline int Popen::poll() {
    if (!child_started)
        return 0;
    int status = 0;
    int ret;
    do {
        ret = ::waitpid(child_pid, &status, WNOHANG);
    } while (ret == -1 && errno == EINTR);
    if (ret == child_pid) {
        record_status(status);
        return exit_code;
    }
    if (ret == -1) {
        if (errno == ECHILD) {
            child_reaped = true;
            if (exit_code != -1)
                return exit_code;
            exit_code = 0;
            return 0;
        }
        throw OSError("waitpid failed", errno);
    }
    exit_code = 0;
    return 0;
}

inline void Popen::kill(int sig) {
    if (!child_started || child_reaped)
        return;
    if (new_session)
        (void)::killpg(child_pid, sig);
    else
        (void)::kill(child_pid, sig);
}

inline std::pair<Buffer, Buffer> Popen::communicate(const char* msg, size_t length) {
    if (!child_started)
        throw std::logic_error("corvane: communicate: the deferred child was never started");
    std::pair<Buffer, Buffer> res = stream_set.communicate(msg, length);
    (void)wait();
    return res;
}

// ==========================================================================
// Output capture
// ==========================================================================

namespace detail {

template <typename Command, typename... Args>
Buffer check_output_impl(Command&& command, Args&&... args) {
    Popen p(std::forward<Command>(command), output{PIPE}, std::forward<Args>(args)...);
    std::pair<Buffer, Buffer> res = p.communicate(nullptr, 0);
    if (p.poll() != 0)
        throw CalledProcessError("Command failed");
    return std::move(res.first);
}

// An entry for a sequence of handles; it leaves them as they are.
inline void pipeline_impl(std::vector<Popen>& cmds) {
    (void)cmds;
}

} // namespace detail

// Runs the command (split at blanks and tabs, no shell) and returns its standard output. Further
// launch options may follow. Throws CalledProcessError "Command failed" on a non-zero return
// code, or the launch's own CalledProcessError when the program cannot be started.
template <typename... Args>
Buffer check_output(const std::string& command, Args&&... args) {
    return detail::check_output_impl(command, std::forward<Args>(args)...);
}

template <typename... Args>
Buffer check_output(std::initializer_list<const char*> command, Args&&... args) {
    return detail::check_output_impl(command, std::forward<Args>(args)...);
}

template <typename... Args>
Buffer check_output(std::vector<std::string> command, Args&&... args) {
    return detail::check_output_impl(std::move(command), std::forward<Args>(args)...);
}

} // namespace corvane

#endif // CORVANE_HPP
