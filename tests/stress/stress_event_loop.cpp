// Operations under load: random exchanges cut by short deadlines and taken up again, alternately
// by another operation and by the blocking call, each byte-exact; and many children served by
// one poll loop at once.
#include "stress.hpp"

#include <poll.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// The exchange test uses this seed and the many-children test the next one up, so each repeats its
// own draws.
constexpr unsigned seed = 0x100b5eed;

// One poll over every unfinished operation, then a step of each; true when all have finished,
// false when a step threw TimeoutExpired (its operation then has ended).
bool run_loop(std::vector<Operation*>& ops, std::vector<bool>& expired) {
    // The poll set is built anew on each pass, because a step can change what an operation waits
    // for. expired needs one entry for each operation.
    for (;;) {
        std::vector<pollfd> fds;
        int timeout = -1;
        bool left = false;
        for (Operation* op : ops) {
            if (op == nullptr || op->done())
                continue;
            left = true;
            for (const Interest& i : op->interests())
                fds.push_back({i.fd, i.events, 0});
            const int t = op->poll_timeout();
            // Keeps the shortest wait, where -1 means no limit: -1, 40 and 15 give 15.
            if (t != -1 && (timeout == -1 || t < timeout))
                timeout = t;
        }
        if (!left)
            return true;
        (void)::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
        // Each unfinished operation is stepped, whether or not its descriptors were ready, so one
        // whose deadline has passed gets to notice it.
        for (size_t i = 0; i < ops.size(); ++i) {
            if (ops[i] == nullptr || ops[i]->done())
                continue;
            try {
                (void)ops[i]->step();
            } catch (const TimeoutExpired&) {
                // The entry is nulled so that later passes skip it while the others go on. Callers
                // learn of the expiry from this flag.
                expired[i] = true;
                ops[i] = nullptr;
            }
        }
    }
}

class EventLoopStress : public stress::StressTest {};

TEST_F(EventLoopStress, ExchangesCutByDeadlinesGoOnByteExact) {
    const int rounds = stress::scaled(60);
    std::printf("seed 0x%x, %d rounds\n", seed, rounds);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> size(0, size_t{1} << 20);
    long cuts = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::string data = stress::random_payload(rng, size(rng));
        // relay answers in chunks with pauses, so that short deadlines fall mid-exchange.
        Popen p({support::probe(), "relay", "1"}, input{PIPE}, output{PIPE}, error{PIPE});
        // Between 200 and 3199 microseconds, drawn once a round and used anew for each attempt.
        const auto limit = std::chrono::microseconds(200 + rng() % 3000);
        std::pair<Buffer, Buffer> res;
        bool first = true;
        for (;;) {
            // About one in three continuations takes the blocking call. The first attempt never
            // does, since it has to hand over the data.
            if (!first && rng() % 3 == 0) {
                try {
                    res = p.communicate(nullptr, 0, limit); // the blocking call goes on
                    break;
                } catch (const TimeoutExpired&) {
                    ++cuts;
                    continue;
                }
            }
            // Only the first attempt passes the payload. Later ones pass nothing and must still
            // carry on with what is left of it.
            Operation op =
                first ? begin_communicate(p, data, limit) : begin_communicate(p, {}, limit);
            first = false;
            std::vector<Operation*> ops{&op};
            std::vector<bool> expired{false};
            // The loop also comes back normally after an expiry, so the flag has to be checked
            // before the result is taken.
            if (run_loop(ops, expired) && !expired[0]) {
                res = op.result();
                break;
            }
            ++cuts;
        }
        // The last attempt's result must hold the bytes read before the cuts too. The length is
        // compared first because it prints briefly on failure.
        ASSERT_EQ(res.first.length, data.size()) << "round " << r;
        ASSERT_TRUE(support::text(res.first) == data) << "round " << r;
        ASSERT_TRUE(support::text(res.second) == data) << "round " << r;
        ASSERT_EQ(p.retcode(), 0);
    }
    stress::total("deadline cuts", cuts);
}

TEST_F(EventLoopStress, ManyChildrenInOneLoop) {
    const int batches = stress::scaled(8);
    constexpr int n = 64;
    std::mt19937 rng(seed + 1);
    for (int b = 0; b < batches; ++b) {
        std::vector<Popen> handles;
        std::vector<std::string> inputs;
        handles.reserve(n);
        for (int i = 0; i < n; ++i) {
            // Drawn for the exit children as well, which do not use it, so that inputs[k] belongs
            // to child k.
            inputs.push_back(stress::random_payload(rng, rng() % 200000));
            // Of 64 children, 16 only exit, 16 are streamed and 32 are exchanged. The exit codes
            // run from 3 to 63 and so fit the 8 bits of an exit status.
            if (i % 4 == 3)
                handles.emplace_back(
                    std::vector<std::string>{support::probe(), "exit", std::to_string(i)});
            else
                handles.emplace_back(std::vector<std::string>{support::probe(), "echo"},
                                     input{PIPE}, output{PIPE});
        }
        // Sized in advance, so the callbacks can append to their own element through the reference
        // while k is captured by value.
        std::vector<std::string> streamed(n);
        std::vector<Operation> ops;
        for (int i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            if (i % 4 == 3)
                ops.push_back(begin_wait(handles[k]));
            else if (i % 4 == 2)
                ops.push_back(begin_stream(
                    handles[k], [&streamed, k](std::string_view v) { streamed[k] += v; }, Sink(),
                    inputs[k]));
            else
                ops.push_back(begin_communicate(handles[k], inputs[k]));
        }
        // Pointers are taken only once ops is complete, since a growing vector may move its
        // elements.
        std::vector<Operation*> all;
        for (Operation& op : ops)
            all.push_back(&op);
        std::vector<bool> expired(all.size(), false);
        ASSERT_TRUE(run_loop(all, expired));
        for (int i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            if (i % 4 == 3) {
                // Each child exits with its own index, so a status credited to the wrong handle
                // shows up.
                EXPECT_EQ(ops[k].returncode(), i);
            } else if (i % 4 == 2) {
                EXPECT_TRUE(streamed[k] == inputs[k]) << "child " << i;
            } else {
                EXPECT_TRUE(support::text(ops[k].result().first) == inputs[k]) << "child " << i;
            }
        }
    }
    stress::total("children", static_cast<long>(batches) * n);
}

} // namespace
