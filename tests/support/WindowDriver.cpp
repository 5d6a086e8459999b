// Step-by-step window driving (see WindowDriver.h).
#include "support/WindowDriver.h"

#include "support/Waiting.h"

#include "support/XvfbServer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Sends input to the program's window through xdotool and polls the window report until it shows
// the effect. A typical step sends its event with Xdo, then WaitFor rereads the report into last_
// while InputOf decodes the "input" line for comparison. Gestures chain such steps and stop at the
// first that fails. Centre and ListedAt look only at last_, so a Read or WaitFor must come before
// them. The helpers here translate positions, buttons, modifiers and chords between xdotool's form
// and the report's.
std::string Px(float v) { return std::to_string(static_cast<int>(std::lround(v))); }

// The report's bit for an xdotool button (ImGui counts left, right, middle).
int ButtonBit(int button) { return button == 1 ? 1 : button == 3 ? 2 : button == 2 ? 4 : 0; }

// Another name gives 0, a bit that KeyDown never sees set and KeyUp sees clear at once.
int ModifierBit(const std::string& name) { return name == "ctrl" ? 1 : name == "shift" ? 2 : name == "alt" ? 4 : 0; }

// How many keys xdotool presses for a chord: one per "+"-joined part.
long long KeysIn(const std::string& chord) {
    // One key plus one for each "+": "ctrl+shift+z" has two, so 3.
    long long n = 1;
    for (size_t at = 0; (at = chord.find('+', at)) != std::string::npos; ++at)
        ++n;
    return n;
}

} // namespace

// The temporary stream closes at the end of its statement, so the file is complete when the
// constructor returns.
JobHoldFile::JobHoldFile(std::string path) : path_(std::move(path)) { std::ofstream(path_) << "held\n"; }

// Removing a file that is already gone does nothing, so the destructor may follow an explicit
// call.
void JobHoldFile::Release() { std::remove(path_.c_str()); }

JoinAtExit::~JoinAtExit() {
    if (hold_ != nullptr)
        hold_->Release();
    // Not joinable means the test has already joined the thread itself.
    if (!program_.joinable())
        return;
    // The count is one look, not a wait, so a program without a visible window goes straight to
    // the join.
    if (CountProgramWindows(display_) > 0)
        RunXdo(display_, {"search", "--onlyvisible", "--name", "^Quillfen$", "windowkill"});
    program_.join();
}

WindowDriver::WindowDriver(std::string display, std::string reportPath)
    : display_(std::move(display)), report_(std::move(reportPath)) {}

WindowDriver::Input WindowDriver::InputOf(const WindowReport& report) {
    Input in;
    const std::string text = ReportText(report, "input");
    // A missing or short line may leave some fields filled, so keys is set to -1 as the one mark
    // of an unusable input; WaitReady, Settle and Keys test for it.
    if (std::sscanf(text.c_str(), "%lld %f %f %d %d %f", &in.keys, &in.x, &in.y, &in.buttons, &in.mods, &in.wheel) != 6)
        in.keys = -1;
    return in;
}

WindowReport WindowDriver::Read() {
    last_ = ReadWindowReport(report_);
    return last_;
}

bool WindowDriver::WaitFor(const std::function<bool(const WindowReport&)>& ok, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(ScaledSeconds(seconds));
    for (;;) {
        Read();
        // An empty report is never passed to ok. The deadline is tested after this check, so the
        // report is read at least once.
        if (!last_.empty() && ok(last_))
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poll interval
    }
}

bool WindowDriver::WaitReady(double seconds) {
    return WaitFor([](const WindowReport& r) { return InputOf(r).keys >= 0; }, seconds);
}

const std::string& WindowDriver::Window() {
    // Only a found id is kept; an empty answer is looked up again on the next call.
    if (window_.empty())
        window_ = FindProgramWindow(display_);
    return window_;
}

void WindowDriver::Xdo(std::vector<std::string> args) { RunXdo(display_, std::move(args)); }

bool WindowDriver::Move(float x, float y) {
    if (Window().empty())
        return false;
    // The wait compares for exact equality, so the target must be whole pixels: 99.6 is sent and
    // awaited as 100.
    const float px = std::round(x), py = std::round(y);
    Xdo({"mousemove", "--window", Window(), Px(px), Px(py)});
    return WaitFor([&](const WindowReport& r) {
        const Input in = InputOf(r);
        return in.x == px && in.y == py;
    });
}

bool WindowDriver::Settle() {
    Read();
    const Input in = InputOf(last_);
    // The position has to change: the old one would match a report written before this step and
    // prove no new frame.
    return in.keys >= 0 && Move(in.x + 1, in.y);
}

bool WindowDriver::Press(int button) {
    Xdo({"mousedown", std::to_string(button)});
    // Only this button's bit is tested, so others may be held. The numbering differs: xdotool's
    // button 2, the middle one, is bit 4.
    const int bit = ButtonBit(button);
    return WaitFor([bit](const WindowReport& r) { return (InputOf(r).buttons & bit) != 0; });
}

bool WindowDriver::Release(int button) {
    Xdo({"mouseup", std::to_string(button)});
    const int bit = ButtonBit(button);
    return WaitFor([bit](const WindowReport& r) { return (InputOf(r).buttons & bit) == 0; });
}

bool WindowDriver::Click(float x, float y, int button) { return Move(x, y) && Press(button) && Release(button); }

bool WindowDriver::DoubleClick(float x, float y) { return Click(x, y) && Press() && Release(); }

bool WindowDriver::Drag(float x0, float y0, float x1, float y1, int steps) {
    if (!Move(x0, y0) || !Press())
        return false;
    // Starts at 1 because the pointer is already at the start. From 100 to 200 in 10 steps it
    // visits 110, 120 and so on to 200.
    for (int k = 1; k <= steps; ++k)
        if (!Move(x0 + (x1 - x0) * static_cast<float>(k) / static_cast<float>(steps),
                  y0 + (y1 - y0) * static_cast<float>(k) / static_cast<float>(steps)))
            return false;
    return Release();
}

bool WindowDriver::Key(const std::string& chord) { return Keys({"key", chord}, KeysIn(chord)); }

bool WindowDriver::Keys(std::vector<std::string> xdoArgs, long long presses) {
    Read();
    // The report's count only grows, so it must be read before sending. With 41 before,
    // "ctrl+shift+z" waits for 44.
    const long long before = InputOf(last_).keys;
    if (before < 0)
        return false;
    Xdo(std::move(xdoArgs));
    const long long want = before + presses;
    return WaitFor([want](const WindowReport& r) { return InputOf(r).keys >= want; });
}

bool WindowDriver::KeyDown(const std::string& modifier) {
    Xdo({"keydown", modifier});
    const int bit = ModifierBit(modifier);
    return WaitFor([bit](const WindowReport& r) { return (InputOf(r).mods & bit) != 0; });
}

bool WindowDriver::KeyUp(const std::string& modifier) {
    Xdo({"keyup", modifier});
    const int bit = ModifierBit(modifier);
    return WaitFor([bit](const WindowReport& r) { return (InputOf(r).mods & bit) == 0; });
}

void WindowDriver::Wheel(int clicks) {
    // X delivers wheel up and down as buttons 4 and 5; zero clicks send nothing.
    const std::string button = clicks > 0 ? "4" : "5";
    for (int i = 0; i < std::abs(clicks); ++i)
        Xdo({"click", button});
}

bool WindowDriver::Centre(const char* key, float& x, float& y) {
    int l = 0, t = 0, r = 0, b = 0;
    // An empty or inverted rectangle has no centre to point at. "10 20 30 60" gives 20, 40.
    if (std::sscanf(ReportText(last_, key).c_str(), "%d %d %d %d", &l, &t, &r, &b) != 4 || r <= l || b <= t)
        return false;
    x = static_cast<float>(l + r) * 0.5f;
    y = static_cast<float>(t + b) * 0.5f;
    return true;
}

bool WindowDriver::ListedAt(const char* key, const std::string& name, float& x, float& y) {
    std::istringstream in(ReportText(last_, key));
    std::string entry;
    while (in >> entry) {
        // The last "@" splits the entry, so a name may contain one itself. Entries are separated
        // by white space, so a name with a space never matches.
        const size_t at = entry.rfind('@');
        if (at == std::string::npos || entry.substr(0, at) != name)
            continue;
        return std::sscanf(entry.c_str() + at + 1, "%f,%f", &x, &y) == 2;
    }
    return false;
}

bool WindowDriver::ClickListed(const char* key, const std::string& name) {
    float x = 0, y = 0;
    // The predicate can ignore its argument: WaitFor has just stored the same report in last_,
    // where ListedAt looks.
    return WaitFor([&](const WindowReport&) { return ListedAt(key, name, x, y); }) && Click(x, y);
}

bool WindowDriver::WaitWidget(const std::string& name, float& x, float& y, double seconds) {
    return WaitFor([&](const WindowReport&) { return ListedAt("widgets", name, x, y); }, seconds);
}

bool WindowDriver::MoveToWidget(const std::string& name) {
    float x = 0, y = 0;
    // A widget may shift while the pointer travels. If it was listed at 80,200 and is at 80,176 on
    // arrival, the next try aims there; after five tries it gives up.
    for (int tries = 0; tries < 5; ++tries) {
        if (!WaitWidget(name, x, y) || !Move(x, y))
            return false;
        // last() is the report of the frame that saw the pointer arrive.
        float nowX = 0, nowY = 0;
        if (ListedAt("widgets", name, nowX, nowY) && nowX == x && nowY == y)
            return true;
    }
    return false;
}

bool WindowDriver::ClickWidget(const std::string& name, int button) {
    return MoveToWidget(name) && Press(button) && Release(button);
}

bool WindowDriver::MoveOverTimeline() {
    float x = 0, y = 0;
    if (!WaitFor([&](const WindowReport& r) {
            // Recomputed at each poll, so the position comes from the accepted report. Missing
            // keys read as 0, which the width test rejects.
            x = ReportNumber(r, "laneLeft") + ReportNumber(r, "laneWidth") * 0.5f;
            y = ReportNumber(r, "tracksTop") + 40.0f;
            return ReportNumber(r, "laneWidth") > 0.0f;
        }))
        return false;
    return Move(x, y);
}

bool WindowDriver::PressCloseButton() {
    float x = 0, y = 0;
    if (!WaitFor([&](const WindowReport&) { return Centre("closeButton", x, y); }) || !Move(x, y))
        return false;
    // True means only that the click was sent.
    Xdo({"mousedown", "1"});
    Xdo({"mouseup", "1"});
    return true;
}
