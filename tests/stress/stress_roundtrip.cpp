// Random argument lists and environment overrides reach the child exactly as given; malformed
// ones are refused before anything starts.
#include "stress.hpp"

#include <map>
#include <random>
#include <stdexcept>

// Four threads send random argument lists and environment overrides to a probe child and compare
// what it prints with what was sent. A round either submits one malformed input and expects an
// exception, or launches the probe to list its arguments and then, if there are overrides,
// launches it again to list its environment. The threads share the snapshot of the parent's
// environment, which they only read, the failure list and the atomic counters. The process
// environment is changed only before the threads start and after they are joined, because setenv
// and unsetenv must not run while another thread reads environ.
extern char** environ;

using namespace corvane;

namespace {

constexpr unsigned seed = 0x5eed2024;

// One argument: empty, blanks, quotes and shell characters, arbitrary bytes, or a long run.
std::string random_argument(std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 99);
    // Starts at 1 because a NUL would end a C string, and these arguments are meant to be valid.
    // The type is int, as the standard distribution does not accept char types.
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<size_t> len(0, 40);
    // Of 100 draws, about 10 are empty, 10 come from the table, 2 are long, 38 use the mix below
    // and 40 are arbitrary bytes.
    int k = kind(rng);
    if (k < 10)
        return "";
    if (k < 20) {
        static const char* const odd[] = {" ",   "  ",    "\t", "\n",  "'",  "\"", "\\", "\"'\"",
                                          "a b", "$HOME", "*",  "`x`", "--", "-c", "=",  "\r\n"};
        // The bound 15 is the last index of the 16 entries and must change with the table.
        return odd[std::uniform_int_distribution<size_t>(0, 15)(rng)];
    }
    if (k < 22) {
        // Long, but below the kernel's limit of one argument (128 KiB).
        size_t n = std::uniform_int_distribution<size_t>(10000, 100000)(rng);
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(byte(rng));
        return s;
    }
    static const char mix[] = " \t'\"\\$;|&<>(){}[]*?~#!%=:,.-_/abcXYZ019\xc3\xa9\xff\x01\x7f";
    std::string s(len(rng), '\0');
    // sizeof mix counts the terminating NUL, so the last usable index is sizeof mix - 2; one more
    // would put a NUL into the argument. Bytes are drawn singly, so the two-byte UTF-8 character
    // in the mix can arrive split.
    for (char& c : s)
        c = k < 60 ? mix[std::uniform_int_distribution<size_t>(0, sizeof mix - 2)(rng)]
                   : static_cast<char>(byte(rng));
    return s;
}

// A valid variable name; loader and sanitizer variables are left alone.
std::string random_name(std::mt19937& rng) {
    static const char first[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
    static const char rest[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789";
    std::string s(1, first[std::uniform_int_distribution<size_t>(0, sizeof first - 2)(rng)]);
    size_t n = std::uniform_int_distribution<size_t>(0, 12)(rng);
    for (size_t i = 0; i < n; ++i)
        s += rest[std::uniform_int_distribution<size_t>(0, sizeof rest - 2)(rng)];
    // A name is moved out of the way by a prefix instead of being drawn again: LD_x becomes
    // CVLD_x.
    for (const char* reserved : {"LD_", "ASAN", "TSAN", "UBSAN", "LSAN", "MALLOC", "GLIBC"})
        if (s.compare(0, std::strlen(reserved), reserved) == 0)
            return "CV" + s;
    return s;
}

std::string random_value(std::mt19937& rng) {
    std::string s = random_argument(rng);
    // With at most four overrides in a round, the cap keeps their values within 8000 bytes
    // altogether.
    if (s.size() > 2000)
        s.resize(2000);
    return s;
}

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Splits at the first equals sign, since a value may contain more of them: A=b=c gives A
        // and b=c.
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr)
            continue;
        env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), eq + 1);
    }
    return env;
}

// Names that this test sets in its own environment, so that overrides also replace entries.
const char* const inherited[] = {"CV_RT_ONE", "CV_RT_TWO", "CV_RT_THREE"};

// Shared by all threads, hence atomic. A launch is counted just before it is tried, so one that
// throws is included; malformed inputs are not counted as launches.
struct Counters {
    std::atomic<long> lists{0};
    std::atomic<long> overrides{0};
    std::atomic<long> refused{0};
    std::atomic<long> launches{0};
};

void one_round(std::mt19937& rng, const std::map<std::string, std::string>& base, int serial,
               stress::Failures& fail, Counters& count) {
    const std::string probe = support::probe();
    const std::string tag = "case " + std::to_string(serial) + ": ";
    std::uniform_int_distribution<int> percent(0, 99);

    // Malformed input, refused before any launch.
    int bad = percent(rng);
    if (bad < 5) {
        std::vector<std::string> args{probe, "argv", random_argument(rng)};
        // An empty argument becomes a single NUL. The vector of strings is needed here, as a plain
        // C string could not carry the byte.
        args.back().insert(args.back().size() / 2, 1, '\0');
        try {
            (void)check_output(args);
            fail.add(tag + "an argument with a NUL byte was accepted");
        } catch (const std::invalid_argument&) {
            ++count.refused;
        }
        return;
    }
    if (bad < 10) {
        std::string name = random_name(rng);
        std::string value = random_value(rng);
        // bad is 5 to 9 here, so the remainders are 1, 2, 3, 0 and 1: every case is reached, the
        // equals sign twice as often.
        switch (bad % 4) {
        case 0:
            name.clear();
            break;
        case 1:
            name.insert(name.size() / 2, 1, '=');
            break;
        case 2:
            name.insert(name.size() / 2, 1, '\0');
            break;
        default:
            value.insert(value.size() / 2, 1, '\0');
            break;
        }
        try {
            (void)check_output({probe.c_str(), "environ"}, environment{{{name, value}}});
            fail.add(tag + "a malformed environment entry was accepted");
        } catch (const OSError& e) {
            // All four kinds must give this one message, including a NUL in the value, which
            // setenv could not notice because it would see only a shorter string.
            if (e.what() != stress::os_text("setenv failed", EINVAL))
                fail.add(tag + "message '" + e.what() + "'");
            ++count.refused;
        }
        return;
    }

    std::vector<std::string> args;
    size_t n = std::uniform_int_distribution<size_t>(0, 8)(rng);
    for (size_t i = 0; i < n; ++i)
        args.push_back(random_argument(rng));
    std::map<std::string, std::string> env;
    size_t n_env = std::uniform_int_distribution<size_t>(0, 4)(rng);
    for (size_t i = 0; i < n_env; ++i) {
        std::string name = percent(rng) < 30
                               ? inherited[std::uniform_int_distribution<size_t>(0, 2)(rng)]
                               : random_name(rng);
        // A name drawn twice keeps the later value, so env may hold fewer than n_env entries; the
        // counter and the checks use its real size.
        env[name] = random_value(rng);
    }
    std::vector<std::string> want{probe, "argv"};
    want.insert(want.end(), args.begin(), args.end());
    ++count.lists;
    count.overrides += static_cast<long>(env.size());

    // The argument list, through the vector and the initializer_list constructors, with and
    // without a hook (the fork path). The forked copy must not allocate to apply the overrides:
    // AddressSanitizer's allocator is not usable in a copy forked while another thread holds one
    // of its locks, so this also runs with hooks and overrides under it.
    const bool hook = percent(rng) < 25;
    ++count.launches;
    try {
        Buffer got;
        std::vector<std::string> cmd = want;
        if (n <= 3 && percent(rng) < 50) {
            // These pointers stay valid because args is not changed again in this round.
            const char* a[3] = {n > 0 ? args[0].c_str() : nullptr,
                                n > 1 ? args[1].c_str() : nullptr,
                                n > 2 ? args[2].c_str() : nullptr};
            // The length of an initializer_list is fixed where it is written, so each n from 0 to
            // 3 needs its own call below.
            auto launch = [&](std::initializer_list<const char*> list) {
                return hook ? Popen(list, output{PIPE},
                                    environment{std::map<std::string, std::string>(env)},
                                    preexec_func([] {}))
                            : Popen(list, output{PIPE},
                                    environment{std::map<std::string, std::string>(env)});
            };
            Popen p = n == 0   ? launch({probe.c_str(), "argv"})
                      : n == 1 ? launch({probe.c_str(), "argv", a[0]})
                      : n == 2 ? launch({probe.c_str(), "argv", a[0], a[1]})
                               : launch({probe.c_str(), "argv", a[0], a[1], a[2]});
            got = p.communicate().first;
        } else if (hook) {
            got = check_output(cmd, environment{std::map<std::string, std::string>(env)},
                               preexec_func([] {}));
        } else {
            Popen p(cmd, output{PIPE}, environment{std::map<std::string, std::string>(env)});
            got = p.communicate().first;
        }
        // Comparing whole vectors also catches a lost, added or reordered argument. The probe
        // reports its own path and the word argv too, which is why want begins with them.
        if (support::records(got) != want)
            fail.add(tag + "argument list differs (" + std::to_string(n) + " arguments)");
    } catch (const std::exception& e) {
        fail.add(tag + "unexpected exception: " + e.what());
        return;
    }

    // The environment the child sees: the inherited one with the overrides applied, once each.
    if (env.empty())
        return;
    ++count.launches;
    try {
        Buffer got = hook ? check_output({probe.c_str(), "environ"},
                                         environment{std::map<std::string, std::string>(env)},
                                         preexec_func([] {}))
                          : check_output({probe.c_str(), "environ"},
                                         environment{std::map<std::string, std::string>(env)});
        std::map<std::string, std::string> expected = base;
        for (const auto& kv : env)
            expected[kv.first] = kv.second;
        std::vector<std::string> entries = support::records(got);
        std::map<std::string, std::string> seen;
        for (const std::string& e : entries) {
            size_t eq = e.find('=');
            seen.emplace(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
        }
        // The map alone would hide a name listed twice, since emplace keeps the first, so the
        // number of entries must match as well. With 30 inherited names, overriding CV_RT_ONE and
        // adding one new name must give 31 entries.
        if (seen != expected || entries.size() != expected.size())
            fail.add(tag + "environment differs (" + std::to_string(env.size()) + " overrides, " +
                     std::to_string(entries.size()) + " entries, want " +
                     std::to_string(expected.size()) + ")");
    } catch (const std::exception& e) {
        fail.add(tag + "unexpected exception: " + e.what());
    }
}

} // namespace

class RoundTrip : public stress::StressTest {};

TEST_F(RoundTrip, RandomArgumentsAndEnvironmentsArriveExactly) {
    const int threads = 4;
    const int per_thread = stress::scaled(800);
    std::printf("seed 0x%x (thread t uses seed + t), %d cases per thread\n", seed, per_thread);
    // Set before the snapshot is taken, so that base contains them and replacing one does not
    // raise the expected count.
    for (const char* name : inherited)
        ASSERT_EQ(::setenv(name, "inherited value", 1), 0);
    const std::map<std::string, std::string> base = current_environment();
    stress::Failures fail;
    Counters count;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while threads run; the rest is
        // captured by reference and outlives them through the joins.
        pool.emplace_back([&, t] {
            std::mt19937 rng(seed + static_cast<unsigned>(t));
            // The case number tells the thread and the round: 200005 is round 5 of thread 2.
            // Numbers stay distinct while per_thread is at most 100000.
            for (int i = 0; i < per_thread; ++i)
                one_round(rng, base, t * 100000 + i, fail, count);
        });
    }
    for (std::thread& th : pool)
        th.join();
    for (const char* name : inherited)
        (void)::unsetenv(name);
    std::printf("argument lists: %ld, environment overrides: %ld, malformed inputs refused: %ld\n",
                count.lists.load(), count.overrides.load(), count.refused.load());
    stress::total("launches", count.launches.load());
    RecordProperty("argument_lists", static_cast<int>(count.lists.load()));
    RecordProperty("malformed_refused", static_cast<int>(count.refused.load()));
    EXPECT_EQ(fail.total(), 0u) << fail.summary();
    // Guards against a run that never tried a malformed input; about one round in ten should.
    EXPECT_GT(count.refused.load(), 0);
}
