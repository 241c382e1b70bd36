// Runs a program on a pseudo-terminal so that it behaves as it does for a person: grep
// --color=auto colours its matches only when its output is a terminal. The same command through a
// pipe gives plain text. A terminal turns each newline into "\r\n" on the way out (its output
// processing), and its size is set before the program starts.
#include <corvane.hpp>

#include <exception>
#include <iostream>
#include <string>

namespace {

// The bytes with the escape character and the carriage return made visible.
std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\x1b')
            out += "\\e";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

} // namespace

int main() {
    using namespace corvane;
    try {
        // grep colours only for a terminal whose TERM is not "dumb"; it reads its input from a
        // pipe here, and only its output is on the terminal.
        const std::string lines = "red\ngreen\nblue\n";
        CompletedProcess tty = run({"grep", "--color=auto", "e"}, input_text{lines}, output{PTY},
                                   terminal_size{24, 80}, environment{{{"TERM", "xterm"}}});
        CompletedProcess piped = run({"grep", "--color=auto", "e"}, input_text{lines}, output{PIPE},
                                     environment{{{"TERM", "xterm"}}});
        std::cout << "on a terminal: " << visible(tty.output) << '\n';
        std::cout << "through a pipe: " << visible(piped.output) << '\n';

        // The terminal's size, as a program asks for it at its start.
        Buffer size = check_output({"stty", "size"}, input{PTY}, terminal_size{40, 132});
        std::cout << "stty size: " << size.str();

        const bool coloured = tty.output.find("\x1b[") != std::string::npos &&
                              tty.output.find("\r\n") != std::string::npos;
        const bool plain = piped.output == lines;
        return coloured && plain && size.str() == "40 132\n" ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "terminal_colour: " << e.what() << '\n';
        return 1;
    }
}
