// Reading the rates the sound system runs at. See SystemRates.h.
#include "engine/SystemRates.h"

#include "engine/PulseLoop.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

// [SECTION] PulseAudio

namespace {

// Runs inside QueryPulseServer's loop with a pointer to its pair of state and count. The count
// goes up even when info is null, so a failed request ends the wait instead of holding it to the
// deadline.
void OnServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto& a = *static_cast<std::pair<PulseServerState, int>*>(user);
    if (info) {
        a.first.serverRate = static_cast<int32_t>(info->sample_spec.rate);
        if (info->default_sink_name) a.first.defaultSink = info->default_sink_name;
    }
    ++a.second;
}

// Called once per sink with eol 0, then once more with eol positive at the end of the list or
// negative on an error. Only that last call counts, so the whole sink list adds one to the count.
void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto& a = *static_cast<std::pair<PulseServerState, int>*>(user);
    if (eol != 0 || !info) {
        ++a.second;
        return;
    }
    PulseSinkInfo sink;
    // libpulse owns info only for the length of the callback, so the strings are copied, with null
    // read as empty.
    sink.name = info->name ? info->name : "";
    sink.description = info->description ? info->description : "";
    sink.rate = static_cast<int32_t>(info->sample_spec.rate);
    for (uint8_t c = 0; c < info->channel_map.channels; ++c) sink.positions.push_back(info->channel_map.map[c]);
    a.first.sinks.push_back(std::move(sink));
}

struct MainloopDeleter {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

} // namespace

namespace {
std::atomic<int32_t> gPulseQueryWaitMs{500};
} // namespace

void SetPulseQueryWait(std::chrono::milliseconds wait) {
    // Clamped as 64-bit before narrowing, so a huge wait cannot wrap: 0 becomes 1 ms and 120000
    // becomes 60000 ms.
    gPulseQueryWaitMs.store(static_cast<int32_t>(std::clamp<int64_t>(wait.count(), 1, 60000)));
}

std::chrono::milliseconds PulseQueryWait() { return std::chrono::milliseconds(gPulseQueryWaitMs.load()); }

PulseServerState QueryPulseServer(std::chrono::milliseconds wait) {
    // One deadline covers both connecting and asking, so the two waits together share `wait`
    // rather than each taking it in full.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop) return {};
    pa_context* raw = pa_context_new(pa_mainloop_get_api(loop.get()), "Quillfen");
    if (!raw) return {};
    if (pa_context_connect(raw, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // No owner holds the context yet, so this path has to drop the reference by hand.
        pa_context_unref(raw);
        return {};
    }
    // Declared after the loop so that it is destroyed first: the context works through the loop's
    // API and must be gone before the loop is freed.
    std::unique_ptr<pa_context, ContextDeleter> context(raw);
    const bool ready = RunPulseLoopUntil(loop.get(), deadline, [&] {
        const pa_context_state_t state = pa_context_get_state(raw);
        // A failed or terminated context ends the wait as well, which is why the state is checked
        // again below.
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(raw) != PA_CONTEXT_READY) return {};

    // The answers and how many of the two lists are complete.
    std::pair<PulseServerState, int> answers;
    // Both requests are in flight together and their callbacks run only while the loop is turned
    // on this thread, so the shared answers need no lock.
    pa_operation* server = pa_context_get_server_info(raw, &OnServerInfo, &answers);
    pa_operation* sinks = pa_context_get_sink_info_list(raw, &OnSinkInfo, &answers);
    // A request that could not be made returns null and will never call back, so it is left out of
    // the count.
    const int expected = (server ? 1 : 0) + (sinks ? 1 : 0);
    const bool answered = RunPulseLoopUntil(loop.get(), deadline, [&] { return answers.second >= expected; });
    // An operation still waiting is cancelled before its callbacks' data goes.
    for (pa_operation* op : {server, sinks}) {
        if (!op) continue;
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (!answered || !server || !sinks) return {};
    answers.first.answered = true;
    // A member of a local pair is not moved implicitly on return; without the move the sink list
    // would be copied.
    return std::move(answers.first);
}

int32_t PulseSinkRate(const std::string& description) {
    const PulseServerState state = QueryPulseServer(PulseQueryWait());
    if (!state.answered) return 0;
    // The first sink in the server's order wins when descriptions repeat, and one with no positive
    // rate is passed over.
    for (const PulseSinkInfo& sink : state.sinks)
        if (!description.empty() && sink.description == description && sink.rate > 0) return sink.rate;
    for (const PulseSinkInfo& sink : state.sinks)
        if (!state.defaultSink.empty() && sink.name == state.defaultSink && sink.rate > 0) return sink.rate;
    return state.serverRate;
}

// [SECTION] ALSA

namespace {

// Reads at most 4096 bytes and keeps what arrived. Files under /proc report a size of zero, so the
// length comes from the read itself. A file that cannot be opened gives an empty string.
std::string ReadSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// "rate: 48000 (48000/1)" in a stream's hw_params; 0 for "closed".
int32_t RateOfHwParams(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("rate:", 0) != 0) continue;
        // strtol skips the blank and stops at the next one, so "rate: 48000 (48000/1)" gives
        // 48000.
        const long rate = std::strtol(line.c_str() + 5, nullptr, 10);
        return rate > 0 && rate < 10000000 ? static_cast<int32_t>(rate) : 0;
    }
    return 0;
}

std::string Trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// An empty string is not a number, so a folder named just "card" is rejected by the scan below.
bool AllDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The card of `card` (its number, its id or its name) in the root's "cards"
// list (" 0 [PCH            ]: HDA-Intel - HDA Intel PCH"); -1 when none.
int32_t CardIndex(const std::string& card, const fs::path& root) {
    // A number is taken as it is, without looking in the list; if no such card exists, the later
    // read finds no file and the rate is 0.
    if (AllDigits(card)) return std::atoi(card.c_str());
    std::istringstream lines(ReadSmallFile(root / "cards"));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const std::string number = Trimmed(line.substr(0, open));
        if (!AllDigits(number)) continue;
        const std::string id = Trimmed(line.substr(open + 1, close - open - 1));
        // For the sample line the number is "0" and the id "PCH". The search needs blanks around
        // the dash, so "HDA-Intel" does not split and the name is "HDA Intel PCH".
        const size_t dash = line.find(" - ", close);
        const std::string name = dash == std::string::npos ? std::string() : Trimmed(line.substr(dash + 3));
        if (card == id || card == name) return std::atoi(number.c_str());
    }
    return -1;
}

} // namespace

int32_t AlsaPlaybackRate(const std::string& deviceName, const std::string& procRoot) {
    const fs::path root(procRoot);
    std::string spec;
    for (const char* prefix : {"hw:", "plughw:"})
        if (deviceName.rfind(prefix, 0) == 0) spec = deviceName.substr(std::char_traits<char>::length(prefix));
    if (!spec.empty()) {
        // "<card>,<device>"; a card name may hold commas, the device never does.
        const size_t comma = spec.rfind(',');
        // "hw:PCH,3" with PCH as card 0 leads to card0/pcm3p/sub0/hw_params; "hw:PCH" without a
        // comma takes device 0.
        const std::string card = comma == std::string::npos ? spec : spec.substr(0, comma);
        const std::string device = comma == std::string::npos ? std::string("0") : Trimmed(spec.substr(comma + 1));
        const int32_t index = CardIndex(Trimmed(card), root);
        if (index < 0 || !AllDigits(device)) return 0;
        return RateOfHwParams(ReadSmallFile(root / ("card" + std::to_string(index)) / ("pcm" + device + "p") / "sub0" /
                                            "hw_params"));
    }
    // A plugin device: the hardware stream it feeds is the one open.
    std::vector<fs::path> streams;
    std::error_code ec;
    // With an error code, a folder that cannot be opened yields an empty range instead of an
    // exception, so a system without ALSA ends at 0.
    for (const auto& card : fs::directory_iterator(root, ec)) {
        const std::string cardName = card.path().filename().string();
        if (cardName.rfind("card", 0) != 0 || !AllDigits(cardName.substr(4))) continue;
        for (const auto& pcm : fs::directory_iterator(card.path(), ec)) {
            const std::string pcmName = pcm.path().filename().string();
            // The final "p" marks a playback stream; capture streams end in "c".
            if (pcmName.rfind("pcm", 0) != 0 || pcmName.back() != 'p') continue;
            for (const auto& sub : fs::directory_iterator(pcm.path(), ec))
                if (sub.path().filename().string().rfind("sub", 0) == 0) streams.push_back(sub.path() / "hw_params");
        }
    }
    // Directory order is unspecified, so sorting makes the choice repeatable when several streams
    // are open. The order is by text: card10 comes before card2.
    std::sort(streams.begin(), streams.end());
    for (const fs::path& stream : streams)
        if (const int32_t rate = RateOfHwParams(ReadSmallFile(stream)); rate > 0) return rate;
    return 0;
}
