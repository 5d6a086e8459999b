// The tests' switches (see TestSeams.h). This file alone is compiled with
// QF_TEST_SEAMS, and only when the tests are built.
#include "model/TestSeams.h"

#include <cstdlib>
#include <cstring>

const char* TestSeamValue(const char* variable) {
#ifdef QF_TEST_SEAMS
    if (variable != nullptr && std::strncmp(variable, "QF_TEST_", 8) == 0) return std::getenv(variable);
#else
    (void)variable;
#endif
    return nullptr;
}

bool TestSeamsBuiltIn() {
#ifdef QF_TEST_SEAMS
    return true;
#else
    return false;
#endif
}
