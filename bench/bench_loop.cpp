// communicate driven by the caller's poll loop (begin_communicate and step) against the blocking
// communicate, side by side in one run; with Asio present, async_communicate on an io_context as
// well.
//
//   bench_loop [--brief] [--rounds N] [--mib M]
//
// Two cases: M MiB (64 by default) through cat, as throughput, and 100 bytes through cat, as the
// wall time of the whole exchange from launch to collection. Methods run in turns, in an order
// that changes each round; each figure is the median over the rounds and each ratio is to the
// blocking call of the same case. Nothing here asserts on a figure; the program fails only when a
// result is wrong.
#include <corvane.hpp>

#if __has_include(<asio.hpp>)
#include <asio/io_context.hpp>
#include <corvane/asio.hpp>
#define CORVANE_BENCH_ASIO 1
#endif

#include "harness.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvane;

using harness::median;
using harness::now_us;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_loop: wrong result: %s\n", what.c_str());
    std::exit(1);
}

// The caller's loop: poll on the operation's descriptors, then a step.
std::pair<Buffer, Buffer> loop_communicate(Popen& p, std::string_view data) {
    Operation op = begin_communicate(p, data);
    for (;;) {
        pollfd fds[4];
        nfds_t n = 0;
        for (const Interest& i : op.interests())
            fds[n++] = {i.fd, i.events, 0};
        (void)::poll(fds, n, op.poll_timeout());
        if (op.step())
            return op.result();
    }
}

// Each method gets the input as a string of its own, made before the clock starts, which it may
// move from: the adapter takes its input by value, and a caller that moves it in pays no copy.
using Exchange = std::function<std::pair<Buffer, Buffer>(Popen&, std::string&)>;

struct Method {
    const char* name;
    Exchange run;
    std::vector<double> samples;
};

double one_run(const Exchange& run, const std::string& data) {
    std::string own = data;
    const double t0 = now_us();
    Popen p({"cat"}, input{PIPE}, output{PIPE});
    std::pair<Buffer, Buffer> res = run(p, own);
    const double t = now_us() - t0;
    if (res.first.length != data.size() ||
        std::memcmp(res.first.buf.data(), data.data(), data.size()) != 0 || p.retcode() != 0)
        fail("cat did not give back its input");
    return t;
}

void run_case(const char* title, const std::string& data, int rounds, bool throughput) {
    std::vector<Method> methods = {
        {"blocking communicate(data) (base)",
         [](Popen& p, std::string& d) { return p.communicate(d); },
         {}},
        {"begin_communicate(data) + step() in a poll loop",
         [](Popen& p, std::string& d) { return loop_communicate(p, d); },
         {}},
#ifdef CORVANE_BENCH_ASIO
        {"async_communicate(io, std::move(data)) on an io_context",
         [](Popen& p, std::string& d) {
             asio::io_context io;
             std::pair<Buffer, Buffer> out;
             async_communicate(io, p, std::move(d),
                               [&](std::exception_ptr e, std::pair<Buffer, Buffer> res) {
                                   if (e)
                                       std::rethrow_exception(e);
                                   out = std::move(res);
                               });
             io.run();
             return out;
         },
         {}},
#endif
    };
    unsigned seed = 12345;
    std::vector<size_t> order(methods.size());
    for (int r = 0; r < rounds + 1; ++r) {
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        for (size_t i = order.size(); i > 1; --i) {
            seed = seed * 1103515245u + 12345u;
            std::swap(order[i - 1], order[(seed >> 16) % i]);
        }
        for (size_t i : order) {
            const double t = one_run(methods[i].run, data);
            if (r > 0) // the first round warms up
                methods[i].samples.push_back(t);
        }
    }
    std::printf("\n%s\n", title);
    const double base = median(methods[0].samples);
    for (const Method& m : methods) {
        const double v = median(m.samples);
        if (throughput) {
            const double mibs = static_cast<double>(data.size()) / (1 << 20) / (v / 1e6);
            const double base_mibs = static_cast<double>(data.size()) / (1 << 20) / (base / 1e6);
            std::printf("  %-58s %10.1f MiB/s  %6.3fx\n", m.name, mibs, mibs / base_mibs);
        } else {
            std::printf("  %-58s %10.1f us     %6.3fx\n", m.name, v, v / base);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    bool brief = false;
    int rounds = 0;
    size_t mib = 64;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--brief")
            brief = true;
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--mib" && i + 1 < argc)
            mib = std::strtoul(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: bench_loop [--brief] [--rounds N] [--mib M]\n");
            return 2;
        }
    }
    if (brief)
        mib = 2;
    std::string big(mib << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    const std::string title = std::to_string(mib) + " MiB through cat (throughput, ratio: higher "
                                                    "is better)";
    run_case(title.c_str(), big, rounds > 0 ? rounds : brief ? 2 : 15, true);
    run_case("100 bytes through cat, launch to collection (ratio: lower is better)",
             std::string(100, 'x'),
             rounds > 0 ? rounds
             : brief    ? 5
                        : 200,
             false);
    return 0;
}
