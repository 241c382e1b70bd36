// The header alone, as the first and only include: clang-tidy checks the header through this
// unit, and it compiles only if the header includes everything it uses.
#include <corvane.hpp>
