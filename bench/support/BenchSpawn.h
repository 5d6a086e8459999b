// Peers of a benchmark that are other programs (cp, cat, wc, the Python
// tools): run one to its end, its standard output thrown away, and find the
// source tree's tools from the benchmark binary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs argv[0] (looked up on PATH) with argv; true when it exited with 0.
bool RunPeerProgram(const std::vector<std::string>& argv);

// tests/tools/<name> of the source tree: under QF_SOURCE_DIR when set, else
// found from the binary (out/<tree>/bench/<binary>); "" when not there.
std::string SourceToolPath(const std::string& name);

namespace benchmark {
class State;
}

// The disk's own write rate as a peer: each iteration runs `dd` writing
// `mib` MiB of zeros to path and flushing them (conv=fdatasync), then
// removes the file outside the timing. Returns the last iteration's
// seconds; an error skips the benchmark.
double TimeDdWrite(benchmark::State& state, const std::string& path, uint64_t mib);
