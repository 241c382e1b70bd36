// Runs commands in another working directory and with variables added to their environment. The
// caller's own directory and environment stay as they are.
#include <corvane.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

int main() {
    using namespace corvane;
    std::error_code ec;
    // A fresh directory of our own; its real path, since the temporary directory may be a link.
    std::string tmpl = (fs::temp_directory_path() / "corvane-example-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::cerr << "environment: cannot make a directory under " << fs::temp_directory_path()
                  << '\n';
        return 1;
    }
    const fs::path dir = fs::canonical(tmpl);
    int status = 1;
    try {
        Buffer where = check_output("pwd", cwd{dir.string()});
        const std::string child_dir(where.buf.data(), where.length);
        std::cout << "pwd in the child: " << child_dir;

        // The variables are set on top of everything the child inherits.
        Buffer greeting = check_output({"sh", "-c", "echo \"$GREETING, $NAME\""},
                                       environment{{{"GREETING", "Hello"}, {"NAME", "corvane"}}});
        const std::string text(greeting.buf.data(), greeting.length);
        std::cout << "sh with two variables: " << text;

        // Both at once: a script run from the directory sees a variable of its own.
        Buffer both = check_output({"sh", "-c", "echo \"$MODE in $(pwd)\""}, cwd{dir.string()},
                                   environment{{{"MODE", "testing"}}});
        std::cout << "sh with both: " << std::string(both.buf.data(), both.length);

        const bool right = child_dir == dir.string() + "\n" && text == "Hello, corvane\n" &&
                           std::getenv("GREETING") == nullptr && fs::current_path() != dir;
        status = right ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "environment: " << e.what() << '\n';
    }
    fs::remove_all(dir, ec);
    return status;
}
