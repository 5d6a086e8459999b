// Silences standard output for a scope: code under measurement that prints a
// log line per call would otherwise drown the benchmark's own table.
#pragma once

class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};
