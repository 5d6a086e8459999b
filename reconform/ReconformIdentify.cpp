// Identifying delivered clips: what a returned clip's media carries about
// its print, the names a delivery gives its clips, and finding the original
// delivery on disk (see ReconformPlan.h). Any thread.
//
// Every path here came from a returned file or a ledger record, so files are
// opened only when they are regular files (OpenSoundFile, FileExists): a
// FIFO named by a returned session would otherwise block the worker.
#include "reconform/ReconformPlan.h"

#include "interchange/AafComposition.h"
#include "ledger/LedgerRecover.h"
#include "ledger/PrintIdentity.h"
#include "ledger/RecipeBlock.h"
#include "library/IXmlChunk.h"
#include "library/SoundFile.h"
#include "model/Paths.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Works out which print or recipe a returned clip came from, and which delivered clip it once was.
// ReconformDeliveredInfo weighs the provenance embedded in the media against the ledger and fills
// one ReturnedClipMatch. The name helpers split clip and track names into base, suffix and time
// tag. IndexOriginalClips files the delivered clips under base plus suffix, and FindCounterpart
// and FindSourceByKey can answer only once that index is filled. Nothing here is remembered
// between calls.
constexpr uint64_t kSignatureBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kSignaturePrime = 0x100000001b3ull;

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FileStem(const std::string& path) {
    std::string name = FileNamePart(path);
    const size_t dot = name.find_last_of('.');
    // A dot at position 0 is kept, so ".wav" stays whole, while "Glass.01.wav" gives "Glass.01".
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// The file's own provenance: recipe events and embedded manifest.
struct EmbeddedProvenance {
    // Tells a file that carries no provenance from one that could not be read; only the latter may
    // leave a match unverifiable.
    bool opened = false;
    bool recipe = false;
    bool manifest = false;
    std::vector<TimelineEvent> recipeEvents;
    Manifest own;
};

// The iXML text is copied out inside its own scope, so the file is closed before parsing starts.
// Each parser runs only when its opening tag is present. A manifest that parses but lists no
// events counts as absent, which lets the ledger answer instead.
EmbeddedProvenance ReadEmbedded(const std::string& path) {
    EmbeddedProvenance out;
    std::string ixml;
    {
        SoundFileHandle file = OpenSoundFile(path);
        if (!file) return out;
        out.opened = true;
        ixml = ReadIXMLChunk(file.get());
    }
    if (ixml.find("<QUILLFEN_RECIPE>") != std::string::npos)
        out.recipe = ParseRecipeBlock(ixml, out.recipeEvents);
    if (ixml.find("<QUILLFEN_MANIFEST") != std::string::npos)
        out.manifest = ParseManifest(ixml, out.own) && !out.own.events.empty();
    return out;
}

// A record without events counts as not found. The manifest may still be filled on false:
// ReconformDeliveredInfo reads its unverifiable flag after a failed lookup.
bool RecoverFromLedger(const std::string& path, const std::string& clipName, Manifest& manifest) {
    return LedgerRecover(path, manifest, clipName) && !manifest.events.empty();
}

bool IsRegularFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// name directly in folder, else in the folder or one level below it.
std::string FindNameNear(const fs::path& folder, const std::string& name) {
    if (!IsRegularFolder(folder)) return {};
    const std::string direct = (folder / name).string();
    if (FileExists(direct)) return direct;
    // Links to folders are not followed, and a huge folder is not walked to
    // its end: the delivery sits beside the returned file or one level below.
    constexpr int kMaxEntries = 200000;
    int seen = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && ++seen <= kMaxEntries; it.increment(ec)) {
        // Depth 0 is the folder's own entries and depth 1 those of its subfolders; recursion is
        // switched off at depth 1, so nothing deeper is visited.
        if (it.depth() >= 1) it.disable_recursion_pending();
        if (it->path().filename() == name && FileExists(it->path().string())) return it->path().string();
    }
    return {};
}

void HashBytes(uint64_t& h, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= kSignaturePrime;
    }
}

// Splits the value into bytes by shifts, lowest first, so the signature does not depend on the
// machine's byte order.
void HashLittle32(uint64_t& h, uint32_t v) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    HashBytes(h, bytes, 4);
}

// Hashes the bit pattern, not the value: 0.0 and -0.0 compare equal but give different signatures.
void HashFloat(uint64_t& h, float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    HashLittle32(h, bits);
}

} // namespace

// Leaves reauthored, ownManifest and unverifiable untouched; the caller sets those, since they
// depend on how the manifest was found.
void ReconformMatchFromManifest(ReturnedClipMatch& match, const Manifest& manifest) {
    match.kind = 0;
    match.events = manifest.events;
    match.layers = manifest.results;
    match.printKey = manifest.printId;
    match.outputPath = manifest.outputPath;
    match.deliveredClips = manifest.deliveredClips;
    match.busses = manifest.busses;
    match.shapeHome = manifest.shapeHome;
    match.t0 = manifest.t0;
    match.fromAafExport = manifest.operation == "export_aaf";
}

// Sources are tried in a fixed order: an embedded recipe without a manifest, then the ledger, then
// the file's own manifest. When none answers, kind keeps its default 2, a plain clip. Without a
// media path only the clip name can find a ledger record, and a miss gives kind 3.
ReturnedClipMatch ReconformDeliveredInfo(const std::string& mediaPath, const std::string& clipName) {
    ReturnedClipMatch match;
    if (mediaPath.empty()) {
        Manifest manifest;
        if (!clipName.empty() && RecoverFromLedger({}, clipName, manifest)) {
            ReconformMatchFromManifest(match, manifest);
            match.reauthored = true;
        } else {
            match.kind = 3;
            match.unverifiable = manifest.unverifiable;
        }
        return match;
    }
    EmbeddedProvenance embedded = ReadEmbedded(mediaPath);
    if (embedded.recipe && !embedded.manifest) {
        match.kind = 1;
        match.events = std::move(embedded.recipeEvents);
        return match;
    }
    Manifest recovered;
    // The file's own manifest outranks a ledger record, except one of an AAF export, which also
    // brings the delivered clips, busses and shape homes that the embedded branch below does not
    // copy.
    if (RecoverFromLedger(mediaPath, clipName, recovered) &&
        (recovered.operation == "export_aaf" || !embedded.manifest)) {
        ReconformMatchFromManifest(match, recovered);
        // With no embedded manifest, the clip counts as reauthored when its file name carries no
        // print reference either.
        if (!embedded.manifest) match.reauthored = ExtractPrintRef(FileNamePart(mediaPath)).empty();
        return match;
    }
    match.unverifiable = recovered.unverifiable && !embedded.opened;
    if (embedded.manifest) {
        match.kind = 0;
        match.events = std::move(embedded.own.events);
        match.layers = std::move(embedded.own.results);
        match.t0 = embedded.own.t0;
        match.printKey = embedded.own.printId;
        match.ownManifest = true;
    } else if (embedded.recipe) {
        match.kind = 1;
        match.events = std::move(embedded.recipeEvents);
    }
    return match;
}

std::string MakeSourceKey(const ReturnedClip& clip) {
    std::string key = clip.mediaPath;
    // A NUL cannot occur in a file path, so path "a" with name "bc" never shares a key with path
    // "ab" and name "c".
    key.push_back('\0');
    key += clip.clipName;
    return key;
}

// After "Fade" only digits and white space may follow: "Fade" and "Fade 12" match, "Fade in" does
// not. The other prefix accepts any ending.
bool ReconformIsEditArtifact(const std::string& name) {
    if (name.rfind("Sample accurate edit", 0) == 0) return true;
    if (name.rfind("Fade", 0) != 0) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
    });
}

bool ReconformIsReverbStem(const std::string& name) {
    std::string rest = name;
    const size_t wav = rest.rfind(".wav");
    if (wav != std::string::npos) rest.resize(wav);
    return rest == "Reverb" || rest == "Reverb.L" || rest == "Reverb.R";
}

// Reads the trailing digits as milliseconds: "Boom-t012500" gives 12.5. Fewer than six digits, or
// no "-t" before them, gives -1.0. The start < 2 test must precede the compare, whose position
// would otherwise wrap below zero.
double DeliveredTimeStamp(const std::string& base) {
    size_t start = base.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(base[start - 1]))) --start;
    const size_t digits = base.size() - start;
    if (digits < 6 || start < 2 || base.compare(start - 2, 2, "-t") != 0) return -1.0;
    double value = 0.0;
    for (size_t i = start; i < base.size(); ++i) value = value * 10.0 + (base[i] - '0');
    return value / 1000.0;
}

// With base "Boom", "Boom_2.wav" gives "_2" and "Boom.wav.L" gives ".L": one to three letters
// after the ".wav" are a channel ending and win over what stands before it. Empty means either no
// suffix or a name that does not start with base.
std::string ReconformNameSuffix(const std::string& name, const std::string& base) {
    if (base.empty() || name.rfind(base, 0) != 0) return {};
    const std::string rest = name.substr(base.size());
    if (rest.size() < 4) return rest;
    const size_t wav = rest.find(".wav");
    if (wav == std::string::npos) return rest;
    const size_t dot = rest.find_last_of('.');
    if (dot != std::string::npos && dot >= wav + 4) {
        const size_t tail = rest.size() - dot - 1;
        if (tail >= 1 && tail <= 3 &&
            std::all_of(rest.begin() + static_cast<long>(dot) + 1, rest.end(),
                        [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            return rest.substr(dot);
    }
    return rest.substr(0, wav);
}

std::string ReconformFindOriginal(const std::string& recorded, const std::string& returned) {
    if (FileExists(recorded)) return recorded;
    if (recorded.empty() || returned.empty()) return {};
    const std::string name = FileNamePart(recorded);
    if (name.empty()) return {};
    const fs::path folder = fs::path(returned).parent_path();
    // The returned file's own folder is searched before its parent, so a nearer file of the same
    // name wins.
    for (const fs::path& where : {folder, folder.parent_path()}) {
        if (where.empty()) continue;
        std::string found = FindNameNear(where, name);
        if (!found.empty()) return found;
    }
    return {};
}

void IndexOriginalClips(OriginalDeliveryIndex& index, const AafImportSession& session) {
    index.sessionStartSeconds = session.startSeconds;
    for (const ReturnedClip& clip : session.clips) {
        const std::string base = DeliveredBaseName(clip.clipName);
        if (base.empty()) continue;
        const std::string key = base + "\n" + ReconformNameSuffix(clip.clipName, base);
        // emplace keeps the first clip of a name in session order, which need not be the first
        // after the sort below.
        index.clips.emplace(key, clip);
        index.allClips[key].push_back(clip);
    }
    for (auto& [key, list] : index.allClips)
        std::stable_sort(list.begin(), list.end(), [](const ReturnedClip& x, const ReturnedClip& y) {
            return x.trackIndex != y.trackIndex ? x.trackIndex < y.trackIndex : x.position < y.position;
        });
}

// The result points into index and is valid only while its clips stay unchanged. Null means that
// neither the suffixed name nor the bare base is known.
const ReturnedClip* FindCounterpart(const OriginalDeliveryIndex& index, const std::string& base,
                                    const std::string& suffix, const ReturnedClip& clip, size_t rank, size_t count) {
    const ReturnedClip* first = FindSourceByKey(index, base, suffix);
    if (!first) return nullptr;
    auto it = index.allClips.find(base + "\n" + suffix);
    // Must fall back to the bare base just as FindSourceByKey does, or the list and first could
    // belong to different names.
    if (it == index.allClips.end()) it = index.allClips.find(base + "\n");
    if (it == index.allClips.end() || it->second.size() < 2) return first;
    const std::vector<ReturnedClip>& list = it->second;
    // With three delivered and three returned clips, rank 1 is the second delivered one; unequal
    // counts make ranks meaningless, so offset and position decide.
    if (list.size() == count && rank < count) return &list[rank];
    auto seconds = [](int64_t n, double rate) { return rate > 0.0 ? static_cast<double>(n) / rate : 0.0; };
    const double offset = seconds(clip.sourceOffset, clip.editRate), at = seconds(clip.position, clip.editRate);
    const ReturnedClip* best = nullptr;
    double bestDistance = 0.0;
    for (const ReturnedClip& candidate : list) {
        // Offsets must agree within half an edit unit, about 0.00001 s at a rate of 48000. The
        // floor of 1.0 prevents a division by zero.
        if (std::fabs(seconds(candidate.sourceOffset, candidate.editRate) - offset) > 0.5 / std::max(clip.editRate, 1.0))
            continue;
        const double distance = std::fabs(seconds(candidate.position, candidate.editRate) - at);
        if (!best || distance < bestDistance) {
            best = &candidate;
            bestDistance = distance;
        }
    }
    return best ? best : first;
}

const ReturnedClip* FindSourceByKey(const OriginalDeliveryIndex& index, const std::string& base,
                                    const std::string& suffix) {
    if (base.empty()) return nullptr;
    auto it = index.clips.find(base + "\n" + suffix);
    if (it == index.clips.end()) it = index.clips.find(base + "\n");
    return it == index.clips.end() ? nullptr : &it->second;
}

// Gives the earliest start among the layers named in base, or -1.0 when none is. The "_" before
// the stem and the " ~" or " +" after it keep "hit" from matching "_hit2 ~".
double ReconformPrintPosition(const ReturnedClipMatch& match, const std::string& base) {
    double best = -1.0;
    for (const Result& layer : match.layers) {
        const std::string stem = FileStem(layer.filepath);
        if (stem.empty()) continue;
        if (base.find("_" + stem + " ~") == std::string::npos && base.find("_" + stem + " +") == std::string::npos)
            continue;
        const double t = static_cast<double>(layer.startTime) + layer.deconOffset;
        if (best < 0.0 || t < best) best = t;
    }
    return best;
}

// Covers the event count, then shape, time, duration and intensities in list order. Reordering
// events changes the signature; an edit to any other field does not.
uint64_t ReconformSourceSignature(const std::vector<TimelineEvent>& events) {
    uint64_t h = kSignatureBasis;
    HashLittle32(h, static_cast<uint32_t>(events.size()));
    for (const TimelineEvent& e : events) {
        HashLittle32(h, static_cast<uint32_t>(e.shape));
        HashFloat(h, e.time);
        HashFloat(h, e.duration);
        HashFloat(h, e.intensityScale);
        for (float v : e.intensity) HashFloat(h, v);
    }
    return h;
}

// "Impacts - 03.L" loses ".L", then " 03", then " -", leaving "Impacts".
std::string ReconformTrackBaseName(const std::string& name) {
    // A delivered overlap track belongs to the track it relieves.
    std::string out = name.substr(0, name.find(kAafOverlapTrackSuffix));
    const size_t dot = out.find_last_of('.');
    if (dot != std::string::npos && out.size() - dot <= 4) out.resize(dot);
    size_t end = out.size();
    while (end > 0 && (out[end - 1] == ' ' || std::isdigit(static_cast<unsigned char>(out[end - 1])))) --end;
    // A name made only of digits and spaces is not cut here, so track "12" stays "12".
    if (end > 0) out.resize(end);
    while (!out.empty() && (out.back() == ' ' || out.back() == '-')) out.pop_back();
    return out.empty() ? name : out;
}
