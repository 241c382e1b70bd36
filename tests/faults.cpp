// A program that puts the library into situations a test process cannot safely be put into
// itself: failing allocations, a tiny thread stack, a cancelled thread, a run under valgrind.
// Built plain (no sanitizer, whose own allocator and frames would change what is measured) and
// twice, as the tests are: as built, and with every launch forced onto fork. It reports what it
// saw as text on standard output, one fact a line, then "done"; a crash or std::terminate shows
// as a missing "done" and the signal's number as the return code.
//
//   faults capture FD STREAMS  communicate with STREAMS (2: output and error, 3: input too)
//                              piped while a child writes 20 MB to FD (1 or 2); every capture
//                              block of 64 KiB or more (and every allocation of 1 MiB or more)
//                              fails
//   faults small-stack HOOK    launch and wait from a thread with a 32 KiB stack; HOOK is
//                              "hook" (with a preexec_func) or "plain"
//   faults cancel-self         a thread cancels itself, then launches and waits
//   faults cancel-hook         a thread launches with a hook; the main thread cancels it while
//                              the hook runs in the child
//   faults alloc-countdown     builds a deferred handle with three pipes while the Nth
//                              allocation fails, for N = 1, 2, ... until it is built
//   faults exec-missing        launches /nonexistent/prog and reports what was raised
//   faults no-child-stack      after one launch, a thread that can map no child stack launches
//                              /nonexistent/prog, then a child that exits 7
//   faults stale-pass-fd WHICH passes a closed descriptor whose number the launch then gives to
//                              one of its own: "report-read", "report-write" (the report pipe's
//                              ends, in a process that never launched before), "input" or
//                              "output" (the parent's end of a stream pipe made after the option)
//   faults launch-countdown KIND
//                              launches while the Nth allocation fails, for N = 1 to 150: KIND
//                              "overrides" (environment overrides and an output pipe) or
//                              "hook-refuses" (a hook that throws, so the report has a message)
//
//   faults resume-after-write-error
//                              the first write of an exchange's input fails (ENOSPC); the
//                              caller then overwrites its input and resumes the exchange, which
//                              must still deliver the input it was first given
//
//   faults emit FD N DRAIN     (child role) reads standard input to its end when DRAIN is 1,
//                              then writes N bytes to FD
//   faults exit N              (child role) exits with status N
#include <corvane.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// ==========================================================================
// Injected failures
// ==========================================================================

namespace {

// Allocations of at least this many bytes fail while set (0: none).
std::atomic<size_t> fail_new_from{0};
// Anonymous private mappings of at least this many bytes fail while set (0: none). Thread
// stacks (MAP_STACK) are spared.
std::atomic<size_t> fail_map_from{0};
// Counts allocations down while above zero; the one that brings it to zero fails.
std::atomic<long> fail_new_countdown{0};
// Anonymous stack mappings (MAP_STACK) fail while set.
std::atomic<bool> fail_stack_map{false};
// The next write to this descriptor fails with ENOSPC, once (-1: none).
std::atomic<int> fail_write_fd{-1};

void* allocate(size_t size) {
    if (fail_new_countdown.load() > 0 && fail_new_countdown.fetch_sub(1) == 1)
        throw std::bad_alloc();
    size_t from = fail_new_from.load();
    if (from != 0 && size >= from)
        throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

// Takes the place of the C library's mmap for this program; the call itself goes to the kernel.
extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    size_t from = fail_map_from.load();
    if (from != 0 && len >= from && fd == -1 && (flags & MAP_ANONYMOUS) != 0 &&
        (flags & MAP_STACK) == 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    if (fail_stack_map.load() && fd == -1 && (flags & MAP_ANONYMOUS) != 0 &&
        (flags & MAP_STACK) != 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}

// Takes the place of the C library's write for this program; the call itself goes to the kernel.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    int expected = fd;
    if (fd != -1 && fail_write_fd.compare_exchange_strong(expected, -1)) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<ssize_t>(::syscall(SYS_write, fd, buf, n));
}

namespace {

using namespace corvane;

// ==========================================================================
// Reporting
// ==========================================================================

void say(const std::string& line) {
    std::string out = line + "\n";
    (void)util::write_n(1, out.data(), out.size());
}

std::vector<int> open_fds() {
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

std::string fd_list(const std::vector<int>& fds) {
    std::string s;
    for (int fd : fds)
        s += (s.empty() ? "" : " ") + std::to_string(fd);
    return s;
}

// "fds kept", or the descriptors that appeared or went missing.
std::string fds_report(const std::vector<int>& before) {
    std::vector<int> after = open_fds();
    if (after == before)
        return "fds kept";
    return "fds changed: before [" + fd_list(before) + "] after [" + fd_list(after) + "]";
}

std::string children_report() {
    int st = 0;
    errno = 0;
    pid_t left = ::waitpid(-1, &st, WNOHANG);
    if (left == -1 && errno == ECHILD)
        return "no child left";
    return "child left uncollected (waitpid: " + std::to_string(left) + ")";
}

int thread_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "/proc/self/exe";
    return std::string(buf, static_cast<size_t>(n));
}

// ==========================================================================
// Child roles
// ==========================================================================

int emit(int fd, size_t n, bool drain) {
    char buf[65536];
    if (drain) {
        while (::read(0, buf, sizeof buf) > 0) {
        }
    }
    std::memset(buf, 'x', sizeof buf);
    while (n > 0) {
        size_t len = std::min(n, sizeof buf);
        if (util::write_n(fd, buf, len) != static_cast<int>(len))
            return 4;
        n -= len;
    }
    return 0;
}

// ==========================================================================
// Scenarios
// ==========================================================================

// One stream's capture cannot get memory while the other stream is idle: the failure must
// reach the caller without waiting for an end of file that the blocked child never sends.
int capture(int big_fd, int streams) {
    const size_t total = 20u << 20;
    std::vector<int> before = open_fds();
    {
        std::string caught = "nothing raised";
        int code = -1;
        int threads = -1;
        {
            std::vector<std::string> cmd = {self_path(), "emit", std::to_string(big_fd),
                                            std::to_string(total), streams == 3 ? "1" : "0"};
            auto exchange = [&](Popen& p) {
                const char msg[] = "some input";
                fail_map_from = 64 * 1024;
                fail_new_from = 1 << 20;
                try {
                    (void)p.communicate(streams == 3 ? msg : nullptr,
                                        streams == 3 ? sizeof msg - 1 : 0);
                } catch (const std::bad_alloc&) {
                    caught = "bad_alloc";
                } catch (const std::exception& e) {
                    caught = std::string("other exception: ") + e.what();
                }
                fail_map_from = 0;
                fail_new_from = 0;
                code = p.wait();
                // A joined thread can stay listed for a moment; one left running keeps this
                // loop (and the test) going until the timeout.
                while ((threads = thread_count()) > 1)
                    (void)::usleep(1000);
            };
            if (streams == 3) {
                Popen p(cmd, input{PIPE}, output{PIPE}, error{PIPE});
                exchange(p);
            } else {
                Popen p(cmd, output{PIPE}, error{PIPE});
                exchange(p);
            }
        }
        say("caught " + caught);
        say("wait " + std::to_string(code));
        say("threads " + std::to_string(threads));
    }
    say(fds_report(before));
    say(children_report());
    return 0;
}

struct StackRun {
    bool hook;
    int code = -1;
    std::string error;
};

void* small_stack_body(void* arg) {
    StackRun* run = static_cast<StackRun*>(arg);
    try {
        std::vector<std::string> cmd = {self_path(), "exit", "7"};
        if (run->hook) {
            Popen p(cmd, preexec_func{[] {}});
            run->code = p.wait();
        } else {
            Popen p(cmd);
            run->code = p.wait();
        }
    } catch (const std::exception& e) {
        run->error = e.what();
    }
    return nullptr;
}

// The launch must fit in the stack of a thread made small on purpose: 32 KiB, of which the C
// library also keeps its thread data.
int small_stack(bool hook) {
    StackRun run;
    run.hook = hook;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, 32 * 1024);
    if (rc != 0) {
        say("pthread_attr_setstacksize: " + std::string(std::strerror(rc)));
        return 1;
    }
    pthread_t t;
    rc = pthread_create(&t, &attr, small_stack_body, &run);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        say("pthread_create: " + std::string(std::strerror(rc)));
        return 1;
    }
    (void)pthread_join(t, nullptr);
    if (!run.error.empty())
        say("raised " + run.error);
    say("wait " + std::to_string(run.code));
    say(children_report());
    return 0;
}

// What a cancelled launching thread leaves behind: its child's pid (written before the wait)
// and how far it got.
struct CancelRun {
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> returned{false};
    int notify_wr = -1;
    int go_rd = -1;
    int go_wr = -1;
};

void* cancel_self_body(void* arg) {
    CancelRun* run = static_cast<CancelRun*>(arg);
    (void)pthread_cancel(pthread_self());
    // No redirection to a file, whose open would be a point of cancellation before the launch;
    // the pipe makes one inside it (the parent closes the child's end).
    Popen p(std::vector<std::string>{self_path(), "exit", "0"}, output{PIPE});
    run->pid = p.pid();
    (void)p.wait();
    run->returned = true;
    return nullptr;
}

void* cancel_hook_body(void* arg) {
    CancelRun* run = static_cast<CancelRun*>(arg);
    const int notify_wr = run->notify_wr;
    const int go_rd = run->go_rd;
    const int go_wr = run->go_wr;
    // The hook tells the main thread that the child exists, then holds the launch until the
    // cancel has been sent, so that the cancel finds the parent inside the launch.
    Popen p(std::vector<std::string>{self_path(), "exit", "0"},
            preexec_func{[notify_wr, go_rd, go_wr] {
                // Without its own copy of the writing end, the child is released by the end of
                // file should the parent die first.
                (void)::close(go_wr);
                char c = 'r';
                (void)::write(notify_wr, &c, 1);
                (void)::read(go_rd, &c, 1);
            }});
    run->pid = p.pid();
    (void)p.wait();
    run->returned = true;
    return nullptr;
}

// A pending cancel must act at a point of cancellation after the launch (the wait), not end the
// process from inside the launch.
int cancel(bool from_hook) {
    CancelRun run;
    int notify[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (from_hook) {
        if (::pipe2(notify, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            say("pipe2: " + std::string(std::strerror(errno)));
            return 1;
        }
        run.notify_wr = notify[1];
        run.go_rd = go[0];
        run.go_wr = go[1];
    }
    pthread_t t;
    int rc = pthread_create(&t, nullptr, from_hook ? cancel_hook_body : cancel_self_body, &run);
    if (rc != 0) {
        say("pthread_create: " + std::string(std::strerror(rc)));
        return 1;
    }
    if (from_hook) {
        char c;
        if (::read(notify[0], &c, 1) != 1) {
            say("the hook never ran");
        }
        (void)pthread_cancel(t);
        (void)::write(go[1], &c, 1);
    }
    void* result = nullptr;
    (void)pthread_join(t, &result);
    say(result == PTHREAD_CANCELED ? "thread cancelled" : "thread not cancelled");
    say(run.returned ? "wait returned" : "wait did not return");
    pid_t pid = run.pid;
    if (pid > 0) {
        int st = 0;
        pid_t got;
        do {
            got = ::waitpid(pid, &st, 0);
        } while (got == -1 && errno == EINTR);
        say(got == pid ? "child reaped, status " + std::to_string(st) : "child not found");
    } else {
        say("no pid recorded");
    }
    for (int fd : {notify[0], notify[1], go[0], go[1]})
        if (fd != -1)
            (void)::close(fd);
    say(children_report());
    return 0;
}

// Every allocation of the construction fails in turn; each attempt either raises bad_alloc or
// builds the handle, and leaves the descriptors as they were.
int alloc_countdown() {
    for (long n = 1; n < 1000; ++n) {
        std::vector<int> before = open_fds();
        std::string outcome;
        try {
            fail_new_countdown = n;
            Popen p({"/bin/true"}, input{PIPE}, output{PIPE}, error{PIPE}, defer_spawn{true});
            fail_new_countdown = 0;
            outcome = "built";
        } catch (const std::bad_alloc&) {
            fail_new_countdown = 0;
            outcome = "bad_alloc";
        } catch (const std::exception& e) {
            fail_new_countdown = 0;
            outcome = std::string("other exception: ") + e.what();
        }
        say("allocation " + std::to_string(n) + ": " + outcome + ", " + fds_report(before));
        if (outcome != "bad_alloc")
            return 0;
    }
    say("never built");
    return 0;
}

int exec_missing() {
    try {
        Popen p({"/nonexistent/prog"});
        say("launched, wait " + std::to_string(p.wait()));
    } catch (const CalledProcessError& e) {
        say(std::string("CalledProcessError: ") + e.what());
    } catch (const std::exception& e) {
        say(std::string("other exception: ") + e.what());
    }
    say(children_report());
    return 0;
}

// What a launch raised, as one line.
template <typename Launch>
std::string outcome_of(Launch&& launch) {
    try {
        return launch();
    } catch (const CalledProcessError& e) {
        return std::string("CalledProcessError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
}

void* no_child_stack_body(void* arg) {
    std::vector<std::string>* said = static_cast<std::vector<std::string>*>(arg);
    // This thread has launched nothing yet: its child stack would be mapped now.
    fail_stack_map = true;
    said->push_back(outcome_of([] {
        Popen p({"/nonexistent/prog"});
        return "launched, wait " + std::to_string(p.wait());
    }));
    said->push_back(outcome_of([] {
        Popen p(std::vector<std::string>{self_path(), "exit", "7"});
        return "wait " + std::to_string(p.wait());
    }));
    fail_stack_map = false;
    return nullptr;
}

// A thread without a stack for a shared-memory child falls back to fork; the fork must report
// a failed step as any other launch does, also once an earlier launch proved the memory shared.
int no_child_stack() {
    {
        Popen p(std::vector<std::string>{self_path(), "exit", "0"});
        say("first launch, wait " + std::to_string(p.wait()));
    }
    std::vector<int> before = open_fds();
    std::vector<std::string> said;
    pthread_t t;
    int rc = pthread_create(&t, nullptr, no_child_stack_body, &said);
    if (rc != 0) {
        say("pthread_create: " + std::string(std::strerror(rc)));
        return 1;
    }
    (void)pthread_join(t, nullptr);
    for (const std::string& line : said)
        say(line);
    say(fds_report(before));
    say(children_report());
    return 0;
}

// The caller passes a descriptor it has already closed; the launch then opens one of its own
// that may take the freed number. The two numbers below are the lowest free ones, which the
// next pipe takes (read end, then write end).
int stale_pass_fd(const std::string& which) {
    int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (low == -1 || next == -1) {
        say("open: " + std::string(std::strerror(errno)));
        return 1;
    }
    (void)::close(low);
    (void)::close(next);
    std::vector<int> before = open_fds();
    const std::vector<std::string> cmd = {self_path(), "exit", "0"};
    say(outcome_of([&] {
        std::unique_ptr<Popen> p;
        if (which == "report-read")
            p = std::make_unique<Popen>(cmd, pass_fds{{low}});
        else if (which == "report-write")
            p = std::make_unique<Popen>(cmd, pass_fds{{next}});
        else if (which == "input")
            p = std::make_unique<Popen>(cmd, pass_fds{{next}}, input{PIPE});
        else if (which == "output")
            p = std::make_unique<Popen>(cmd, pass_fds{{low}}, output{PIPE});
        else
            return std::string("unknown case");
        return "launched, wait " + std::to_string(p->wait());
    }));
    say(fds_report(before));
    say(children_report());
    return 0;
}

// Every allocation of a launch fails in turn; each attempt either raises bad_alloc or ends as
// the same launch without the fault does, and leaves no descriptor and no child behind.
int launch_countdown(const std::string& kind) {
    // A small environment of known size, so that 150 allocations cover the whole launch.
    (void)::clearenv();
    (void)::setenv("PATH", "/usr/bin:/bin", 1);
    (void)::setenv("CORVANE_FAULTS_ENTRY", "a value too long for any short string buffer", 1);
    const std::string self = self_path();
    // Copying it allocates nothing, so the hook in the forked child does not meet the countdown.
    static const std::runtime_error refusal("the hook refuses to go on");
    for (long n = 1; n <= 150; ++n) {
        std::vector<int> before = open_fds();
        std::string outcome;
        try {
            fail_new_countdown = n;
            if (kind == "hook-refuses") {
                Popen p({self.c_str(), "exit", "0"}, preexec_func{[] { throw refusal; }});
                fail_new_countdown = 0;
                outcome = "launched, wait " + std::to_string(p.wait());
            } else {
                Popen p({self.c_str(), "exit", "0"},
                        environment{{{"CORVANE_FAULTS_A", "an override longer than a short string"},
                                     {"PATH", "/bin:/usr/bin"}}},
                        output{PIPE});
                fail_new_countdown = 0;
                outcome = "wait " + std::to_string(p.wait());
            }
        } catch (const std::bad_alloc&) {
            fail_new_countdown = 0;
            outcome = "bad_alloc";
        } catch (const CalledProcessError& e) {
            fail_new_countdown = 0;
            outcome = std::string("CalledProcessError: ") + e.what();
        } catch (const std::exception& e) {
            fail_new_countdown = 0;
            outcome = std::string("other exception: ") + e.what();
        }
        say("allocation " + std::to_string(n) + ": " + outcome + ", " + fds_report(before) + ", " +
            children_report());
    }
    return 0;
}

// An exchange that a write failure interrupted goes on with what it was given, not with the
// caller's bytes as they are when it resumes.
int resume_after_write_error() {
    std::string input(size_t{256} * 1024, '\0');
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>('a' + i % 26);
    const std::string expected = input;
    Popen p({"/bin/cat"}, corvane::input{PIPE}, output{PIPE});
    fail_write_fd = fileno(p.input());
    try {
        (void)p.communicate(input);
        say("no error");
    } catch (const OSError& e) {
        say(std::string("OSError: ") + e.what());
    }
    std::fill(input.begin(), input.end(), 'X');
    const std::string out = p.communicate().first.str();
    size_t at = 0;
    while (at < out.size() && at < expected.size() && out[at] == expected[at])
        ++at;
    if (out == expected)
        say("input delivered");
    else
        say("input changed at byte " + std::to_string(at) + " of " + std::to_string(out.size()));
    say("wait " + std::to_string(p.wait()));
    return 0;
}

// The scenarios; each reports on standard output.
int run(const std::string& mode, int argc, char** argv) {
    // A test that times out is killed; this copy and, through its closed pipes, its child go
    // with it instead of hanging on.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mode == "capture" && argc > 3)
        return capture(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "small-stack" && argc > 2)
        return small_stack(std::string(argv[2]) == "hook");
    if (mode == "cancel-self")
        return cancel(false);
    if (mode == "cancel-hook")
        return cancel(true);
    if (mode == "alloc-countdown")
        return alloc_countdown();
    if (mode == "exec-missing")
        return exec_missing();
    if (mode == "no-child-stack")
        return no_child_stack();
    if (mode == "stale-pass-fd" && argc > 2)
        return stale_pass_fd(argv[2]);
    if (mode == "resume-after-write-error")
        return resume_after_write_error();
    if (mode == "launch-countdown" && argc > 2)
        return launch_countdown(argv[2]);
    say("unknown mode");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // The child roles share the caller's standard output and say nothing.
    if (mode == "exit" && argc > 2)
        return std::atoi(argv[2]);
    if (mode == "emit" && argc > 4)
        return emit(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10),
                    std::string(argv[4]) == "1");
    int rc = run(mode, argc, argv);
    if (rc == 0)
        say("done");
    return rc;
}
