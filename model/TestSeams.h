// The switches the tests set through the environment (the names all begin
// with "QF_TEST_": a held job, a stalled write, slowed renames, another
// update address). They exist only in a test build: a build made with the
// tests (QF_TEST_SEAMS, given to TestSeams.cpp alone) reads them; the program
// as shipped reads none of them, whatever its environment holds, since an
// environment variable is no safe switch for a desktop program.
#pragma once

// The value of the seam `variable` in a test build; null otherwise, and
// null when it is not set. Every reader of a seam asks here. Any thread.
const char* TestSeamValue(const char* variable);

// Whether this build reads the seams at all.
bool TestSeamsBuiltIn();
