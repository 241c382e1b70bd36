// Standard streams from and to files: input{"file"} reads one, output{"file"} and error{"file"}
// append to theirs (creating them with mode 0640), and error{STDOUT} sends standard error
// wherever standard output goes.
#include <corvane.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    // Through a string stream: g++ at -O2 sees a null dereference that cannot happen in the
    // inlined istreambuf_iterator loop, which -Wnull-dereference turns into an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main() {
    using namespace corvane;
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path() / "corvane-example-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::cerr << "redirect: cannot make a directory under " << fs::temp_directory_path()
                  << '\n';
        return 1;
    }
    const fs::path dir = tmpl;
    int status = 1;
    try {
        const fs::path in = dir / "in.txt";
        const fs::path out = dir / "out.txt";
        const fs::path err = dir / "err.txt";
        const fs::path both = dir / "both.txt";
        std::ofstream(in) << "hello\nworld\n";

        // Each stream to its own file; the files are opened when the options are made.
        Popen upper({"sh", "-c", "tr a-z A-Z; echo 'tr is done' >&2"}, input{in.string()},
                    output{out.string()}, error{err.string()});
        const int upper_code = upper.wait();

        // Both streams into one file, twice: output files are appended to, never truncated.
        // error{STDOUT} must come after the output option it follows.
        for (int run = 1; run <= 2; ++run) {
            Popen p({"sh", "-c", "echo \"run $0: output\"; echo \"run $0: error\" >&2",
                     run == 1 ? "1" : "2"},
                    output{both.string()}, error{STDOUT});
            (void)p.wait();
        }

        std::cout << "out.txt:\n" << read_file(out) << "err.txt:\n" << read_file(err);
        std::cout << "both.txt:\n" << read_file(both);
        const bool right = upper_code == 0 && read_file(out) == "HELLO\nWORLD\n" &&
                           read_file(err) == "tr is done\n" &&
                           read_file(both) == "run 1: output\nrun 1: error\n"
                                              "run 2: output\nrun 2: error\n";
        status = right ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "redirect: " << e.what() << '\n';
    }
    fs::remove_all(dir, ec);
    return status;
}
