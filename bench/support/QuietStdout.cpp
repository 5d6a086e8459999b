// Scoped silence of standard output (see QuietStdout.h).
#include "support/QuietStdout.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

QuietStdout::QuietStdout() {
    // Text printed earlier must reach the real output before descriptor 1 is redirected.
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 1);
        ::close(null);
    }
}

QuietStdout::~QuietStdout() {
    // Flushed while still redirected, or silenced text would appear after the restore.
    std::fflush(stdout);
    if (saved_ >= 0) {
        ::dup2(saved_, 1);
        ::close(saved_);
    }
}
