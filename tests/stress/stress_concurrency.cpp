// Many threads launching at once; launches racing other threads' allocator, unwinder and stdio
// use; long runs of launches with every option. Descriptors and children are checked after each
// case by the fixture.
#include "stress.hpp"

#include <sys/stat.h>

#include <random>
#include <stdexcept>

using namespace corvane;

namespace {

// Thread t of the mixed test seeds with this value plus t, the churn threads add 100 + t and the
// sequential test adds 200, so no two generators share a sequence. The draws repeat from run to
// run; only the interleaving of the threads differs.
constexpr unsigned seed_base = 20240501;

// A launched child whose result is checked later, so that several are alive at once.
struct Pending {
    // The handle is held by value, so clearing the vector of Pending destroys it. finish has to
    // have collected the child before that.
    Popen proc;
    int kind;
    std::string sent;     // input given to echo
    size_t spewed = 0;    // bytes asked of spew
    std::string out_path; // file kinds
    std::string err_path;
};

// Children between note_started and the end of finish. Kinds checked on the spot inside launch_one
// are not counted.
std::atomic<int> live{0};
std::atomic<int> peak{0};

// Raises peak to the new live count without a lock. If live becomes 5 while peak is 3, the
// exchange stores 5. If another thread stored 6 first, the exchange fails and reloads seen with 6,
// and since 5 is not above 6 the loop ends without lowering the peak.
void note_started() {
    int now = ++live;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

// The values run from 0 without gaps because the test draws a number from 0 to k_count - 1. A new
// kind goes before k_count and needs a case in launch_one, and one in finish too if it is put on
// the pending list. Without the launch case the default returns false and the final launch count
// falls short.
enum Kind {
    k_check_output,  // argument list through check_output
    k_echo,          // input, output and error pipes
    k_echo_merged,   // input pipe, error following output
    k_spew,          // both output streams
    k_missing,       // program that does not exist
    k_missing_cwd,   // directory that does not exist
    k_files,         // output and error to files
    k_exit_code,     // check_output of a failing command
    k_hook,          // the fork path, through a hook
    k_hook_missing,  // the fork path failing at execve
    k_stops_reading, // input the child never reads
    k_count
};

// Launches one child of the given kind; immediate kinds are checked here, the others are
// returned to be checked later.
bool launch_one(int kind, std::mt19937& rng, const std::string& dir, int serial,
                std::vector<Pending>& pending, stress::Failures& fail) {
    // The result says that the attempt ran its course without an unexpected exception, not that
    // its checks passed: a wrong message or output goes to fail and still returns true. The string
    // is kept in a local because the argument lists below take its c_str().
    const std::string probe = support::probe();
    const std::string tag = "kind " + std::to_string(kind) + " #" + std::to_string(serial) + ": ";
    // Both bounds are included, so sizes run from empty to 98304 bytes. The larger ones exceed the
    // 64 KiB a Linux pipe holds by default, so such an exchange cannot rest on the pipe buffering
    // everything.
    std::uniform_int_distribution<size_t> small(0, 96 * 1024);
    try {
        switch (kind) {
        case k_check_output: {
            // Covers arguments that are easily lost or split: an empty one, one with a space and
            // one of random bytes.
            std::vector<std::string> args{probe, "argv",      "x" + std::to_string(serial),
                                          "",    "two words", stress::random_payload(rng, 17)};
            // An argument ends at its first NUL byte, so a NUL in the payload would cut it short
            // in the child and make the comparison fail for no good reason.
            for (char& c : args[5])
                if (c == '\0')
                    c = '0';
            Buffer b = check_output(args);
            // The whole list is compared, program path and mode word included, so a dropped empty
            // argument or a changed order shows up.
            if (support::records(b) != args)
                fail.add(tag + "argv differs");
            return true;
        }
        case k_echo:
        case k_echo_merged: {
            // Braced initialisers run from left to right, so the child is already running when its
            // payload is drawn. The payload is not sent here; finish passes it to communicate,
            // which leaves the child waiting on its input and alive in the meantime.
            Pending p{
                kind == k_echo
                    ? Popen({probe.c_str(), "echo"}, input{PIPE}, output{PIPE}, error{PIPE})
                    : Popen({probe.c_str(), "echo"}, input{PIPE}, output{PIPE}, error{STDOUT}),
                kind,
                stress::random_payload(rng, small(rng)),
                0,
                "",
                ""};
            note_started();
            pending.push_back(std::move(p));
            return true;
        }
        case k_spew: {
            // Up to 196608 bytes on each of the two streams. Both pipes can fill while the child
            // waits in the pending list, and communicate then has to drain them together.
            size_t n = small(rng) * 2;
            // The temporary string behind c_str() lives until the end of this whole declaration,
            // which covers the Popen constructor.
            Pending p{Popen({probe.c_str(), "spew", std::to_string(n).c_str()}, output{PIPE},
                            error{PIPE}),
                      kind,
                      "",
                      n,
                      "",
                      ""};
            note_started();
            pending.push_back(std::move(p));
            return true;
        }
        case k_missing:
        case k_hook_missing: {
            // Both kinds must give the same text, whether or not a hook is present, so a caller
            // cannot tell the launch paths apart by their errors.
            const std::string want = stress::os_text("execve failed", ENOENT);
            try {
                if (kind == k_missing)
                    Popen({"/nonexistent/corvane-missing", "x"}, output{PIPE}, error{PIPE});
                else
                    Popen({"/nonexistent/corvane-missing"}, input{PIPE}, preexec_func([] {}));
                // Reached only when the constructor did not throw. The failure has to come out of
                // the constructor itself, not out of a later wait.
                fail.add(tag + "missing program launched");
            } catch (const CalledProcessError& e) {
                // One side is a std::string, so this compares the characters and not the pointers.
                if (e.what() != want)
                    fail.add(tag + "message '" + e.what() + "'");
            }
            return true;
        }
        // The program exists and only the directory is absent, so the message must name chdir and
        // not execve.
        case k_missing_cwd: {
            const std::string want = stress::os_text("chdir failed", ENOENT);
            try {
                Popen({probe.c_str(), "exit", "0"}, cwd{dir + "/absent"}, output{PIPE},
                      error{PIPE});
                fail.add(tag + "launched in a missing directory");
            } catch (const CalledProcessError& e) {
                if (e.what() != want)
                    fail.add(tag + "message '" + e.what() + "'");
            }
            return true;
        }
        case k_files: {
            size_t n = small(rng);
            // The serial number is unique across threads, so threads sharing the directory never
            // write to the same file. Launch 12 of thread 3 uses out300012 and err300012.
            std::string out = dir + "/out" + std::to_string(serial);
            std::string err = dir + "/err" + std::to_string(serial);
            Pending p{
                Popen({probe.c_str(), "spew", std::to_string(n).c_str()}, output{out}, error{err}),
                kind,
                "",
                n,
                out,
                err};
            note_started();
            pending.push_back(std::move(p));
            return true;
        }
        // A command that ran and failed throws the same exception type as a launch that failed, so
        // only the message tells the two apart.
        case k_exit_code: {
            try {
                (void)check_output({probe.c_str(), "exit", "9"});
                fail.add(tag + "no CalledProcessError for exit 9");
            } catch (const CalledProcessError& e) {
                if (std::string(e.what()) != "Command failed")
                    fail.add(tag + "message '" + e.what() + "'");
            }
            return true;
        }
        case k_stops_reading: {
            // The payload is at least 256 KiB, more than a default pipe takes in, so the write
            // cannot finish quietly into the buffer after the child has gone.
            Pending p{Popen({probe.c_str(), "exit", "0"}, input{PIPE}, output{PIPE}),
                      kind,
                      stress::random_payload(rng, 256 * 1024 + small(rng)),
                      0,
                      "",
                      ""};
            note_started();
            pending.push_back(std::move(p));
            return true;
        }
        case k_hook: {
            // The hook does nothing; its presence alone selects the path. Error is not piped, so
            // finish expects the second buffer to be empty. The payload is at most 24 KiB.
            Pending p{
                Popen({probe.c_str(), "echo"}, input{PIPE}, output{PIPE}, preexec_func([] {})),
                kind,
                stress::random_payload(rng, small(rng) / 4),
                0,
                "",
                ""};
            note_started();
            pending.push_back(std::move(p));
            return true;
        }
        default:
            return false;
        }
    } catch (const std::exception& e) {
        // Catches what the inner handlers do not expect. Control then falls to the return of
        // false, so the launch is missing from the count as well as listed as a failure.
        fail.add(tag + "unexpected exception: " + e.what());
    }
    return false;
}

// Collects one child and checks it by its kind. It is called once for each Pending, by the thread
// that launched it. A failed check is only recorded, so the remaining children are still
// collected.
void finish(Pending& p, stress::Failures& fail) {
    const std::string tag = "kind " + std::to_string(p.kind) + ": ";
    try {
        switch (p.kind) {
        case k_echo:
        case k_echo_merged:
        case k_hook: {
            auto res = p.proc.communicate(p.sent.data(), p.sent.size());
            // With error merged into output, anything the child wrote to its error stream would
            // appear here as extra bytes.
            if (support::text(res.first) != p.sent)
                fail.add(tag + "echo " +
                         stress::first_difference(support::text(res.first), p.sent));
            // Must hold for all three kinds: k_echo has an error pipe that stays silent, and the
            // other two have no separate error pipe.
            if (res.second.length != 0)
                fail.add(tag + "unexpected standard error");
            if (p.proc.retcode() != 0)
                fail.add(tag + "return code " + std::to_string(p.proc.retcode()));
            break;
        }
        case k_stops_reading: {
            // The input meets a closed pipe: no SIGPIPE death and no error.
            auto res = p.proc.communicate(p.sent.data(), p.sent.size());
            if (res.first.length != 0 || p.proc.retcode() != 0)
                fail.add(tag + "child that stops reading: return code " +
                         std::to_string(p.proc.retcode()));
            break;
        }
        case k_spew: {
            auto res = p.proc.communicate();
            std::string out = support::text(res.first);
            std::string err = support::text(res.second);
            // The two streams start from different letters, so output and error swapped by mistake
            // would be noticed even though their lengths are equal.
            std::string want_out = stress::spew_bytes(p.spewed, 'a');
            std::string want_err = stress::spew_bytes(p.spewed, 'A');
            if (out != want_out)
                fail.add(tag + "stdout " + stress::first_difference(out, want_out));
            if (err != want_err)
                fail.add(tag + "stderr " + stress::first_difference(err, want_err));
            if (p.proc.retcode() != 0)
                fail.add(tag + "return code " + std::to_string(p.proc.retcode()));
            break;
        }
        case k_files: {
            // There are no pipes to drain, so a plain wait is enough. The files are read only
            // after it, when the child has finished writing.
            int rc = p.proc.wait();
            if (rc != 0)
                fail.add(tag + "return code " + std::to_string(rc));
            std::string out = support::read_file(p.out_path);
            std::string err = support::read_file(p.err_path);
            if (out != stress::spew_bytes(p.spewed, 'a'))
                fail.add(tag + "file stdout " +
                         stress::first_difference(out, stress::spew_bytes(p.spewed, 'a')));
            if (err != stress::spew_bytes(p.spewed, 'A'))
                fail.add(tag + "file stderr " +
                         stress::first_difference(err, stress::spew_bytes(p.spewed, 'A')));
            (void)::unlink(p.out_path.c_str());
            (void)::unlink(p.err_path.c_str());
            break;
        }
        // The kinds checked inside launch_one are never put on the pending list, so they need no
        // case here.
        default:
            break;
        }
    } catch (const std::exception& e) {
        fail.add(tag + "unexpected exception: " + e.what());
        (void)p.proc.wait();
    }
    // Comes after the child was collected, also when the checks threw, which keeps live from
    // counting children that have ended.
    --live;
}

// mkdtemp writes the chosen name over the X characters, so the template has to be a writable array
// and not a string literal. If it fails, the cases work directly in /tmp.
std::string make_scratch_dir() {
    char templ[] = "/tmp/corvane-stress-XXXXXX";
    const char* d = ::mkdtemp(templ);
    return d != nullptr ? std::string(d) : std::string("/tmp");
}

} // namespace

class Concurrency : public stress::StressTest {};

// Eight threads each keep several children alive while launching more; every byte is checked.
TEST_F(Concurrency, EightThreadsOfMixedLaunches) {
    const int threads = 8;
    // Has to stay below 100000, or the serial numbers of neighbouring threads would overlap and
    // with them their file names.
    const int per_thread = stress::scaled(320);
    // Only pending kinds count towards this. With eight threads, at most 64 counted children are
    // alive at once.
    const size_t hold = 8; // children each thread keeps alive before collecting them
    const std::string dir = make_scratch_dir();
    std::printf("seed %u, %d launches per thread\n", seed_base, per_thread);
    stress::Failures fail;
    std::atomic<int> launched{0};
    // The counters are globals, so they are reset here; otherwise a repeated run in the same
    // process would start with the old peak.
    live = 0;
    peak = 0;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those locals go away.
        pool.emplace_back([&, t] {
            std::mt19937 rng(seed_base + static_cast<unsigned>(t));
            std::uniform_int_distribution<int> pick(0, k_count - 1);
            std::vector<Pending> pending;
            for (int i = 0; i < per_thread; ++i) {
                int kind = pick(rng);
                // The serial number joins thread and index: launch 17 of thread 2 is 200017, which
                // the failure messages then show.
                if (launch_one(kind, rng, dir, t * 100000 + i, pending, fail))
                    ++launched;
                if (pending.size() >= hold) {
                    // The whole batch is finished before anything is cleared, so while the first
                    // child is collected the other seven are still held.
                    for (Pending& p : pending)
                        finish(p, fail);
                    pending.clear();
                }
            }
            // Collects the fewer than eight children left when the loop ends between two batches.
            for (Pending& p : pending)
                finish(p, fail);
        });
    }
    // The joins come before the directory is removed and the totals are read: rmdir needs an empty
    // directory, and finish unlinks the files in the threads.
    for (std::thread& th : pool)
        th.join();
    (void)::rmdir(dir.c_str());

    std::printf("children alive at once (peak): %d\n", peak.load());
    stress::total("launches", launched.load());
    RecordProperty("peak_concurrent_children", peak.load());
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
    // Equal only if no launch ended in an unexpected exception.
    EXPECT_EQ(launched.load(), threads * per_thread);
    EXPECT_GE(peak.load(), threads); // the threads really overlapped
}

class ForkSafety : public stress::StressTest {};

// Launches from one thread while others hold the allocator, the unwinder and stdio's locks in
// turn: a child forked while one of them is taken must not wait for it.
TEST_F(ForkSafety, LaunchesWhileOtherThreadsAllocateThrowAndPrint) {
    const int launches = stress::scaled(1200);
    std::atomic<bool> stop{false};
    std::atomic<long> churn{0};
    // One stream shared by the three churn threads, so its lock is contended as well as held.
    FILE* shared = std::fopen("/dev/null", "w");
    // Checked before any thread starts. ASSERT returns from the test, and destroying a vector of
    // joinable threads would end the process.
    ASSERT_NE(shared, nullptr);
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t) {
        busy.emplace_back([&, t] {
            std::mt19937 rng(seed_base + 100 + static_cast<unsigned>(t));
            std::uniform_int_distribution<size_t> size(1, 1 << 16);
            while (!stop.load()) {
                // Declared inside the loop, so each round frees its 16 blocks of 1 to 65536 bytes
                // and the allocator sees both allocation and release.
                std::vector<std::unique_ptr<char[]>> blocks;
                for (int i = 0; i < 16; ++i)
                    blocks.emplace_back(new char[size(rng)]);
                try {
                    throw std::runtime_error("churn " + std::to_string(t));
                } catch (const std::runtime_error& e) {
                    if (e.what()[0] != 'c')
                        std::abort();
                }
                // Opening and closing a stream makes stdio update its own list of streams, a
                // different lock from that of the shared stream.
                if (FILE* f = std::fopen("/dev/null", "w")) {
                    std::fprintf(f, "%d %zu\n", t, blocks.size());
                    std::fclose(f);
                }
                std::fprintf(shared, "%d churn\n", t);
                // With 16 blocks the condition holds in every round; a different block count could
                // turn the flush off.
                if (blocks.size() % 4 == 0)
                    (void)std::fflush(nullptr); // takes every stream's lock in turn
                ++churn;
            }
        });
    }

    const std::string probe = support::probe();
    const std::string missing = stress::os_text("execve failed", ENOENT);
    const std::string no_dir = stress::os_text("chdir failed", ENOENT);
    stress::Failures fail;
    for (int i = 0; i < launches; ++i) {
        const std::string tag = "launch " + std::to_string(i) + ": ";
        try {
            // The seven cases take turns, so launches with a hook, without one and failing ones
            // follow each other all the time the churn runs.
            switch (i % 7) {
            case 0: {
                Buffer b = check_output({probe.c_str(), "argv", "fork safety"});
                if (support::records(b) != std::vector<std::string>{probe, "argv", "fork safety"})
                    fail.add(tag + "argv differs");
                break;
            }
            case 1: {
                Buffer b = check_output({probe.c_str(), "argv", "hooked"}, preexec_func([] {}));
                if (support::records(b) != std::vector<std::string>{probe, "argv", "hooked"})
                    fail.add(tag + "argv differs");
                break;
            }
            // Remainder 2 is a missing program without a hook, 3 the same with a hook, and 4 a
            // missing directory with a hook. Launch 9 is of the first sort, launch 11 of the last.
            case 2:
            case 3:
            case 4: {
                try {
                    if (i % 7 == 2)
                        Popen({"/nonexistent/corvane-missing"}, output{PIPE});
                    else if (i % 7 == 3)
                        Popen({"/nonexistent/corvane-missing"}, preexec_func([] {}));
                    else
                        Popen({probe.c_str(), "exit", "0"}, cwd{"/nonexistent/dir"},
                              preexec_func([] {}));
                    fail.add(tag + "a failing launch started");
                } catch (const CalledProcessError& e) {
                    // Both strings are const and live outside the loop, so the reference binds to
                    // one of them without a copy.
                    const std::string& want = i % 7 == 4 ? no_dir : missing;
                    if (e.what() != want)
                        fail.add(tag + "message '" + e.what() + "'");
                }
                break;
            }
            case 5: {
#ifndef CORVANE_STRESS_ASAN
                // The hook's exception is allocated, unwound and reported in the forked copy;
                // the C library's allocator and unwinder stay usable after a threaded fork.
                try {
                    // The hook throws in the child, yet the constructor has to throw in the
                    // parent, with the hook's own text and error number in the message.
                    Popen({probe.c_str(), "exit", "0"},
                          preexec_func([] { throw OSError("hook refused", EPERM); }));
                    fail.add(tag + "a refusing hook let the launch start");
                } catch (const CalledProcessError& e) {
                    if (e.what() != stress::os_text("hook refused", EPERM))
                        fail.add(tag + "message '" + e.what() + "'");
                }
#else
                // AddressSanitizer's allocator is not usable in a copy forked while another
                // thread holds one of its locks, so here the hook allocates nothing.
                Popen p({probe.c_str(), "exit", "5"}, preexec_func([] {}));
                if (p.wait() != 5)
                    fail.add(tag + "return code " + std::to_string(p.retcode()));
#endif
                break;
            }
            default: {
                // No hook and no pipes. The exit code differs from 0, so a status that was lost
                // and read as zero would be noticed.
                Popen p({probe.c_str(), "exit", "4"});
                if (p.wait() != 4)
                    fail.add(tag + "return code " + std::to_string(p.retcode()));
                break;
            }
            }
        } catch (const std::exception& e) {
            // Caught for each launch, so that one failure neither ends the loop nor skips the stop
            // and the joins below.
            fail.add(tag + "unexpected exception: " + e.what());
        }
    }
    // The churn threads end only on this flag, so it is set before the joins. The shared stream is
    // closed after them because the threads write to it until they end.
    stop = true;
    for (std::thread& th : busy)
        th.join();
    std::fclose(shared);
    std::printf("churn rounds in other threads: %ld\n", churn.load());
    stress::total("launches", launches);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
    // Without a single churn round the launches would have raced nothing and the test would prove
    // nothing.
    EXPECT_GT(churn.load(), 0);
}

class SequentialOptions : public stress::StressTest {};

// Long runs of launches with every option in use: the descriptor set is the same after each one.
TEST_F(SequentialOptions, AllOptionsCombinedKeepDescriptorsStable) {
    const int rounds = stress::scaled(600);
    const std::string probe = support::probe();
    const std::string dir = make_scratch_dir();
    const std::string file = dir + "/captured";
    // Taken once before the first launch and used for all rounds, so a descriptor leaked in one
    // round is reported again in each later one.
    const std::vector<int> before = support::open_fds();
    std::mt19937 rng(seed_base + 200);
    stress::Failures fail;

    for (int i = 0; i < rounds; ++i) {
        const std::string tag = "round " + std::to_string(i) + ": ";
        try {
            switch (i % 6) {
            case 0: {
                // The first list item is only the name the child sees; executable decides what
                // runs. With defer_spawn the constructor starts nothing, so start_process has to
                // come before communicate.
                Popen p({"ignored-name", "fds"}, executable{probe}, input{PIPE}, output{PIPE},
                        error{PIPE}, cwd{dir}, environment{{{"CV_OPT", "x"}}}, bufsize{4096},
                        close_fds{true}, session_leader{true}, defer_spawn{true});
                p.start_process();
                auto res = p.communicate();
                // The three pipes must appear as 0, 1 and 2, with no other descriptor left open in
                // the child.
                if (support::text(res.first) != "0 1 2\n")
                    fail.add(tag + "descriptors in the child: " + support::text(res.first));
                break;
            }
            case 1: {
                // The shell takes the item after the script as $0, so the script replaces the
                // shell with the probe without having to quote its path.
                Popen p({"exec \"$0\" cwd", probe.c_str()}, shell{true}, cwd{dir}, output{PIPE},
                        error{STDOUT}, close_fds{true}, preexec_func([] {}), bufsize{1});
                auto res = p.communicate();
                if (support::text(res.first) != dir + "\n")
                    fail.add(tag + "cwd: " + support::text(res.first));
                break;
            }
            case 2: {
                (void)::unlink(file.c_str());
                // The file was unlinked just before, so its text must come from this round and not
                // from an earlier one that wrote the same value. Output and error name the same
                // file.
                Popen p({probe.c_str(), "env", "CV_OPT"}, environment{{{"CV_OPT", "value 1"}}},
                        preexec_func([] {}), output{file}, error{file}, session_leader{true},
                        close_fds{true}, input{"/dev/null"});
                if (p.wait() != 0 || support::read_file(file) != "value 1")
                    fail.add(tag + "environment through a file: " + support::read_file(file));
                break;
            }
            case 3: {
                Popen p({"any-name", "ids"}, executable{probe}, session_leader{true}, output{PIPE},
                        error{PIPE}, close_fds{true}, input{"/dev/null"});
                auto res = p.communicate();
                // A session leader's process, group and session ids are all its own pid, so the
                // three numbers printed must be equal to it.
                std::string want = std::to_string(p.pid());
                if (support::text(res.first) != want + " " + want + " " + want + "\n")
                    fail.add(tag + "ids: " + support::text(res.first));
                break;
            }
            case 4: {
                // Multiplication and remainder bind before the addition: round 4 gives 1 + 388 =
                // 389 bytes. The size is never zero.
                std::string data =
                    stress::random_payload(rng, 1 + static_cast<size_t>(i) * 97 % 200000);
                Popen p({probe.c_str(), "echo"}, input{PIPE}, output{PIPE}, error{PIPE},
                        bufsize{65536}, preexec_func([] {}), environment{{{"CV_OPT", "y"}}},
                        cwd{dir}, close_fds{true}, session_leader{true});
                auto res = p.communicate(data.data(), data.size());
                if (support::text(res.first) != data)
                    fail.add(tag + "echo " +
                             stress::first_difference(support::text(res.first), data));
                break;
            }
            default: {
                // A command given as one string is split at each single space or tab, so the two
                // spaces between a and b yield an empty argument. The probe's own path must
                // therefore contain neither.
                Popen p(probe + " argv a  b\tc", output{PIPE}, error{PIPE}, input{PIPE},
                        close_fds{true}, cwd{dir}, bufsize{0});
                auto res = p.communicate();
                if (support::records(res.first) !=
                    std::vector<std::string>{probe, "argv", "a", "", "b", "c"})
                    fail.add(tag + "split command differs");
                break;
            }
            }
        } catch (const std::exception& e) {
            fail.add(tag + "unexpected exception: " + e.what());
        }
        // Each handle is local to its case block and already destroyed here, so this sees what
        // remains after the destructor. The lists are compared by descriptor number, which also
        // catches a changed set of the same size.
        std::vector<int> now = support::open_fds();
        if (now != before)
            fail.add(tag + "descriptor count " + std::to_string(now.size()) + ", was " +
                     std::to_string(before.size()));
    }
    (void)::unlink(file.c_str());
    (void)::rmdir(dir.c_str());
    stress::total("launches", rounds);
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
}
