// A main for the libFuzzer harnesses (tests/fuzz/*Fuzz.cpp) built with the
// normal compiler and its sanitizers, so that `make test` compiles every
// harness and runs it for a few seconds: none rots between the long
// libFuzzer runs of scripts/fuzz.sh.
//
//   fuzz_replay_<Name>Fuzz [--corpus DIR]... [--dict FILE] [--seconds S] [--runs N]
//
// Order: the harness's own seeds (LLVMFuzzerInitialize with
// QF_FUZZ_WRITE_SEEDS pointed at a scratch folder) and every file of the
// --corpus folders, each run once as it is; then mutated copies of them
// (bit flips, byte changes, cuts, repeats, splices, dictionary tokens) from a
// fixed random seed, until S seconds (default 3) or N runs (default 100,000)
// are spent, whichever comes first. An input that fails (a sanitizer report,
// an abort from FUZZ_CHECK, a crash) is written to "fuzz-failure-<Name>" in
// the working folder before the process dies, and its path printed, so
// `fuzz_<Name>Fuzz <file>` in out/fuzz replays it under libFuzzer.
//
// The readers' own output is discarded while the inputs run. Like the test
// main, the run's per-user folders point into a fresh
// temporary folder and the update check at a closed local port.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// From the sanitizers' runtime; absent (null) in a build without sanitizers,
// where the signal handlers alone save the failing input.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run and where it goes when the run dies; read by the
// death handlers, so plain memory set before each run.
const Bytes* gCurrent = nullptr;
char gFailurePath[4096] = {};

void SaveCurrentInput() {
    if (!gCurrent || !gFailurePath[0]) return;
    const int fd = ::open(gFailurePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < gCurrent->size()) {
        const ssize_t n = ::write(fd, gCurrent->data() + done, gCurrent->size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    const char note[] = "fuzz replay: the failing input is in ";
    [[maybe_unused]] ssize_t ignored = ::write(2, note, sizeof note - 1);
    ignored = ::write(2, gFailurePath, std::strlen(gFailurePath));
    ignored = ::write(2, "\n", 1);
}

void OnFatalSignal(int signal) {
    SaveCurrentInput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void AddFolder(const fs::path& folder, std::vector<Bytes>& seeds) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());  // the same order on every machine
    for (const fs::path& file : files) seeds.push_back(ReadFile(file));
}

// A libFuzzer dictionary: one token a line, `"text"` or `name="text"`, with
// \\, \" and \xNN escapes; '#' lines are comments.
std::vector<Bytes> ReadDictionary(const std::string& path) {
    std::vector<Bytes> tokens;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t open = line.find('"');
        const size_t close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        Bytes token;
        for (size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                if (line[i + 1] == 'x' && i + 3 < close) {
                    token.push_back(static_cast<uint8_t>(std::strtoul(line.substr(i + 2, 2).c_str(), nullptr, 16)));
                    i += 3;
                } else {
                    token.push_back(static_cast<uint8_t>(line[++i]));
                }
            } else {
                token.push_back(static_cast<uint8_t>(line[i]));
            }
        }
        if (!token.empty()) tokens.push_back(std::move(token));
    }
    return tokens;
}

// One to four random changes of a copy of one seed.
Bytes Mutate(const std::vector<Bytes>& seeds, const std::vector<Bytes>& tokens, std::mt19937_64& random) {
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(random() % n); };
    Bytes out = seeds[pick(seeds.size())];
    const int changes = 1 + static_cast<int>(pick(4));
    for (int k = 0; k < changes; ++k) {
        const size_t at = pick(out.size() + 1);
        switch (pick(tokens.empty() ? 6 : 7)) {
        case 0:  // flip a bit
            if (!out.empty()) out[pick(out.size())] ^= static_cast<uint8_t>(1u << pick(8));
            break;
        case 1: {  // set a byte to an interesting value
            static const uint8_t kValues[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '\t', '\n', '\r', '"', '\\', '0', '9', '-', '.'};
            if (!out.empty()) out[pick(out.size())] = kValues[pick(std::size(kValues))];
            break;
        }
        case 2:  // cut the tail
            out.resize(at);
            break;
        case 3:  // erase a run
            if (at < out.size()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                                           out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + 1 + pick(16))));
            break;
        case 4:  // repeat a run
            if (at < out.size()) {
                const size_t n = std::min(out.size() - at, 1 + pick(64));
                const Bytes run(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
            }
            break;
        case 5: {  // splice in a piece of another seed
            const Bytes& other = seeds[pick(seeds.size())];
            const size_t from = pick(other.size());
            const size_t n = std::min(other.size() - from, 1 + pick(256));
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                       other.begin() + static_cast<std::ptrdiff_t>(from + n));
            break;
        }
        default: {  // a token of the format
            const Bytes& token = tokens[pick(tokens.size())];
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
            break;
        }
        }
    }
    return out;
}

void PointUserFoldersAt(const fs::path& root) {
    const fs::path home = root / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    unsetenv("APPDATA");
    unsetenv("USERPROFILE");
    setenv("QF_TEST_UPDATE_MANIFEST_URL", "https://127.0.0.1:9/no-update-server", 1);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> corpora;
    std::string dictionary;
    double seconds = 3.0;
    long maxRuns = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--corpus" && hasValue) corpora.push_back(argv[++i]);
        else if (arg == "--dict" && hasValue) dictionary = argv[++i];
        else if (arg == "--seconds" && hasValue) seconds = std::atof(argv[++i]);
        else if (arg == "--runs" && hasValue) maxRuns = std::atol(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--corpus DIR]... [--dict FILE] [--seconds S] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    const std::string name = fs::path(argv[0]).filename().string();
    std::snprintf(gFailurePath, sizeof gFailurePath, "%s/fuzz-failure-%s", fs::current_path().c_str(), name.c_str());
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(SaveCurrentInput);
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, OnFatalSignal);

    std::string pattern = (fs::temp_directory_path() / "qf-fuzz-replay-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path scratch = pattern;
    PointUserFoldersAt(scratch);

    std::vector<Bytes> seeds;
    if (LLVMFuzzerInitialize) {
        const fs::path generated = scratch / "seeds";
        fs::create_directories(generated);
        setenv("QF_FUZZ_WRITE_SEEDS", generated.c_str(), 1);
        LLVMFuzzerInitialize(&argc, &argv);
        unsetenv("QF_FUZZ_WRITE_SEEDS");
        AddFolder(generated, seeds);
    }
    for (const std::string& folder : corpora) AddFolder(folder, seeds);
    seeds.push_back({});  // the empty input, always
    const std::vector<Bytes> tokens = dictionary.empty() ? std::vector<Bytes>() : ReadDictionary(dictionary);

    // The readers print their warnings on standard output; a hundred
    // thousand runs of them would bury the summary.
    std::fflush(stdout);
    const int savedOut = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) ::dup2(devNull, 1);

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    long runs = 0;
    for (const Bytes& seed : seeds) {
        gCurrent = &seed;
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        ++runs;
    }
    std::mt19937_64 random(0x5eed0054);
    while (runs < maxRuns && std::chrono::steady_clock::now() < deadline) {
        const Bytes input = Mutate(seeds, tokens, random);
        gCurrent = &input;
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    gCurrent = nullptr;
    std::fflush(stdout);
    if (savedOut >= 0) ::dup2(savedOut, 1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %ld runs (%zu seeds, %zu dictionary tokens) in %.1f s\n", name.c_str(), runs, seeds.size(),
                tokens.size(), took);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
