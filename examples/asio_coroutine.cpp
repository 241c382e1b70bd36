// A C++20 coroutine on an Asio io_context: it awaits an exchange with tr and the end of a shell
// that exits with 3, while the io_context's thread stays free for other work. Failures arrive
// as the blocking calls throw them. Built when standalone Asio is installed (libasio-dev).
#include <corvane.hpp>
#include <corvane/asio.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <utility>

int main() {
    using namespace corvane;
    asio::io_context io;
    int status = 1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                Popen tr({"tr", "a-z", "A-Z"}, input{PIPE}, output{PIPE});
                std::pair<Buffer, Buffer> res =
                    co_await async_communicate(tr, "hello, asio\n", asio::use_awaitable);
                const std::string upper(res.first.buf.data(), res.first.length);
                std::cout << upper;

                Popen sh("exit 3", shell{true});
                const int code = co_await async_wait(sh, asio::use_awaitable);
                std::cout << "the shell returned " << code << '\n';
                status = upper == "HELLO, ASIO\n" && code == 3 ? 0 : 1;
            } catch (const std::exception& e) {
                std::cerr << "asio_coroutine: " << e.what() << '\n';
            }
        },
        asio::detached);
    io.run();
    return status;
}
