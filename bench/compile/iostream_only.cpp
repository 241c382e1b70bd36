// The yardstick: a unit that includes only <iostream> and prints.
#include <iostream>

int main() {
    std::cout << "hello\n";
    return 0;
}
