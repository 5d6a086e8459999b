// Marker import: see MarkerImport.h.
#include "interchange/MarkerImport.h"

#include "interchange/SessionTextReader.h"
#include "interchange/SessionTime.h"
#include "model/Document.h"
#include "model/FixedText.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the marker listing of a session text into markers and scenes, and scenes into a document's
// scene list. ParseProToolsMarkers walks the lines as a small state machine: header fields, the
// listing's heading, its column row, then data rows. A row becomes a scene or goes through
// ParseMarkerText, which picks out a recipe or a shape, and a level, and leaves the other words as
// keywords. Times are filled in after the last line has been read, through indices into the output
// lists. AppendImportedScenes is a separate later step that turns start times into in and out
// times.
bool LevelWord(const std::string& lower, float& level) {
    static const std::pair<const char*, float> kLevels[] = {{"sub", 0.1f}, {"low", 0.3f}, {"mid", 0.5f}, {"high", 0.7f}, {"air", 0.9f}};
    for (const auto& [word, value] : kLevels)
        if (lower == word) {
            level = value;
            return true;
        }
    return false;
}

// Runs of separators yield no empty words. strchr also finds the terminating zero of separators,
// so a zero byte inside text splits words too.
std::vector<std::string> Words(const std::string& text, const char* separators) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::strchr(separators, c)) {
            if (!word.empty()) words.push_back(std::move(word));
            // The string was moved from and its content is unspecified, so it is cleared before it
            // collects the next word.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

void AppendWord(std::string& text, const std::string& word) {
    if (!text.empty()) text += ' ';
    text += word;
}

// A marker row's time until the session start is known.
struct PendingTime {
    // Selects which of the other two fields holds the time: samples when true, location when
    // false.
    bool fromSamples = false;
    double samples = 0.0;
    std::string location;
};

} // namespace

void ParseMarkerText(const std::string& name, const std::vector<std::string>& recipeNames, ProToolsMarker& marker) {
    marker.shape = 0;
    marker.level = 0.3f;
    marker.unsupportedShape = 0;
    SetFixedText(marker.keywords, "");
    SetFixedText(marker.recipe, "");
    const std::string s = TrimBlanks(name);
    if (s.empty()) return;
    std::string head = s, rest;
    const size_t comma = s.find(',');
    if (comma != std::string::npos) {
        head = TrimBlanks(s.substr(0, comma));
        rest = TrimBlanks(s.substr(comma + 1));
    }
    const std::string headLower = LowerAscii(head);
    for (const std::string& recipe : recipeNames) {
        // The whole text before the first comma has to equal the recipe's name, ignoring case; the
        // first match in list order wins. With a recipe "Storm", the name "storm, high rain" gives
        // level 0.7 and the keyword "rain", while "storm high" matches no recipe.
        if (LowerAscii(recipe) != headLower) continue;
        SetFixedText(marker.recipe, recipe);
        std::string keywords;
        bool levelTaken = false;
        for (const std::string& word : Words(rest, " \t")) {
            // Only the first level word sets the level; a second one is kept as a keyword.
            if (!levelTaken && LevelWord(LowerAscii(word), marker.level)) levelTaken = true;
            else AppendWord(keywords, word);
        }
        SetFixedText(marker.keywords, keywords);
        return;
    }
    std::string keywords;
    bool shapeTaken = false, levelTaken = false;
    for (const std::string& word : Words(s, ", \t")) {
        const std::string w = LowerAscii(word);
        if (!shapeTaken && (w == "spot" || w == "bloom")) {
            marker.shape = w == "bloom" ? 1 : 0;
            shapeTaken = true;
        } else if (!shapeTaken && (w == "contour" || w == "fill" || w == "scatter" || w == "clip" || w == "bed")) {
            // The shape stays 0 and the flag records the request. The word is used up, so it does
            // not reach the keywords, and a later "bloom" becomes a keyword.
            marker.unsupportedShape = 1;
            shapeTaken = true;
        } else if (!levelTaken && LevelWord(w, marker.level)) {
            levelTaken = true;
        } else {
            AppendWord(keywords, word);
        }
    }
    SetFixedText(marker.keywords, keywords);
}

void ParseProToolsMarkers(const std::string& path, float fpsGiven, std::vector<ProToolsMarker>& markers,
                          std::vector<ProToolsScene>* scenes, const std::vector<std::string>& recipeNames) {
    markers.clear();
    if (scenes) scenes->clear();
    int sampleRate = 48000;
    double fps = fpsGiven;
    bool inSection = false, headerSeen = false;
    std::string startText;
    // Times wait for the end of the file: the start timecode comes before
    // the rate it is counted in.
    std::vector<std::pair<PendingTime, size_t>> markerTimes, sceneTimes;
    ForEachSessionTextLine(path, [&](const std::string& line) {
        const size_t colon = line.find(':');
        std::string value;
        if (line.find("SAMPLE RATE:") != std::string::npos) {
            const double v = std::atof(line.c_str() + colon + 1);
            // Checked as a double before the cast, since converting a value outside int's range is
            // undefined. Text without a number reads as 0 and leaves the earlier rate in place.
            if (v >= 1.0 && v < 1e9) sampleRate = static_cast<int>(v);
        }
        if (line.find("TIMECODE FORMAT:") != std::string::npos) {
            const double v = std::atof(TrimBlanks(line.substr(colon + 1)).c_str());
            if (v > 0.0 && v < 1000.0) fps = v;
        }
        if (MatchHeaderField(line, "SESSION START TIMECODE:", value)) startText = value;
        if (line.find("M A R K E R S  L I S T I N G") != std::string::npos || line.find("MARKERS LISTING") != std::string::npos) {
            inSection = true;
            headerSeen = false;
            return true;
        }
        if (!inSection) return true;
        // Tested only after the marker heading has been seen, so the same headings earlier in the
        // file do not cause the false return.
        if (!line.empty() && (line.find("T R A C K") != std::string::npos || line.find("P L U G-I N S") != std::string::npos ||
                              line.find("O N L I N E") != std::string::npos))
            return false;
        if (!headerSeen) {
            headerSeen = line.find('#') != std::string::npos && line.find("LOCATION") != std::string::npos;
            return true;
        }
        const std::vector<std::string> fields = SplitTabFields(line);
        // Field 4 is the name, and a row without one is dropped. Fields 1 and 2 give the time and
        // field 7, when present, the comment.
        if (fields.size() < 5 || fields[4].empty()) return true;
        PendingTime time;
        char* end = nullptr;
        const long long samples = std::strtoll(fields[2].c_str(), &end, 10);
        // Tests whether digits were read, not the value, so a time reference of 0 still counts as
        // samples.
        if (end != fields[2].c_str()) {
            time.fromSamples = true;
            time.samples = static_cast<double>(samples);
        } else {
            time.location = fields[1];
        }
        const std::string comment = fields.size() >= 8 ? fields[7] : std::string();
        std::vector<std::string> parts;
        // Unlike Words, this keeps empty parts, so a scene's name stays at position 1 and its
        // keywords start at 2. There is at least one part, which makes parts[0] valid.
        for (size_t from = 0;;) {
            const size_t cut = fields[4].find(',', from);
            parts.push_back(TrimBlanks(fields[4].substr(from, cut == std::string::npos ? std::string::npos : cut - from)));
            if (cut == std::string::npos) break;
            from = cut + 1;
        }
        if (scenes && LowerAscii(parts[0]) == "scene") {
            ProToolsScene scene;
            SetFixedText(scene.name, parts.size() > 1 ? parts[1] : std::string());
            std::string keywords;
            for (size_t i = 2; i < parts.size(); ++i) {
                if (!keywords.empty()) keywords += ' ';
                keywords += parts[i];
            }
            if (!comment.empty()) {
                if (!keywords.empty()) keywords += ' ';
                keywords += comment;
            }
            SetFixedText(scene.keywords, keywords);
            // Taken before push_back, so the size is the new scene's index. An index stays valid
            // when the vector grows; a pointer might not.
            sceneTimes.emplace_back(time, scenes->size());
            scenes->push_back(scene);
            return true;
        }
        ProToolsMarker marker;
        ParseMarkerText(fields[4], recipeNames, marker);
        marker.enabled = 1;
        SetFixedText(marker.text, fields[4]);
        // The comment joins after the name's words have been read, so "high" in a comment does not
        // change the level.
        if (!comment.empty()) {
            std::string keywords(FixedText(marker.keywords));
            AppendWord(keywords, comment);
            SetFixedText(marker.keywords, keywords);
        }
        markerTimes.emplace_back(time, markers.size());
        markers.push_back(marker);
        return true;
    });
    // Falls back to 25 frames when neither the file nor the caller gave a positive rate. A missing
    // or negative start counts as 0.
    const double start = std::max(0.0, startText.empty() ? 0.0 : TimecodeLabelSeconds(startText, fps > 0.0 ? fps : 25.0));
    auto seconds = [&](const PendingTime& time) {
        // With start 3600 and rate 48000, a reference of 96000 samples is 3602 s. A location that
        // cannot be parsed gives 0.
        if (time.fromSamples) return start + time.samples / sampleRate;
        SessionTimeValue value;
        if (!ParseSessionTime(time.location, fps > 0.0 ? fps : 25.0, sampleRate, value)) return 0.0;
        return value.seconds + (value.fromSessionStart ? start : 0.0);
    };
    for (const auto& [time, index] : markerTimes) markers[index].time = seconds(time);
    if (scenes)
        for (const auto& [time, index] : sceneTimes) (*scenes)[index].time = static_cast<float>(seconds(time));
}

int32_t AppendImportedScenes(Document& document, std::vector<ProToolsScene> scenes) {
    // Stable, so scenes at the same time keep their given order. Scenes at 10 s and 40 s in a 100
    // s document become 10 to 40 and 40 to 100.
    std::stable_sort(scenes.begin(), scenes.end(), [](const ProToolsScene& a, const ProToolsScene& b) { return a.time < b.time; });
    for (size_t k = 0; k < scenes.size(); ++k) {
        Scene scene;
        SetFixedText(scene.name, FixedText(scenes[k].name));
        SetFixedText(scene.keywords, FixedText(scenes[k].keywords));
        scene.inTime = scenes[k].time;
        scene.outTime = k + 1 < scenes.size() ? scenes[k + 1].time : document.totalDuration;
        document.scenes.push_back(scene);
    }
    return static_cast<int32_t>(scenes.size());
}
