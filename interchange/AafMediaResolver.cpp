// Source mobs to audio files: see AafMediaResolver.h.
#include "interchange/AafMediaResolver.h"

#include "model/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kMaxWalkDepth = 4;          // levels below the AAF's folder
constexpr int kMaxIndexedFiles = 200000;
constexpr uint64_t kMaxEssenceBytes = uint64_t{1} << 40;
constexpr size_t kChunkBytes = 1 << 20;
constexpr uint64_t kMaxRiffBytes = 0xFFFFFFFFull;
constexpr size_t kNameMax = 255;
constexpr int kMaxNameTries = 10000;

void Note(AafReadContext& context, const std::string& line) {
    if (context.session) context.session->diagnostics.push_back(line);
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
    return true;
}

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void PatchU32(std::vector<uint8_t>& bytes, size_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool StartsWith(const uint8_t* bytes, size_t size, const char* tag, size_t at = 0) {
    return size >= at + 4 && std::memcmp(bytes + at, tag, 4) == 0;
}

// The 44-byte header of raw PCM from the sound descriptor (2 channels, 24
// bits, 48 kHz unless it says otherwise).
std::vector<uint8_t> RawPcmHeader(const AafObject* descriptor, uint64_t dataSize) {
    uint32_t channels = 2, bits = 24, rate = 48000;
    AafSoundValues sound;
    if (AafGetSoundDescriptor(descriptor, sound)) {
        if (sound.channels > 0 && sound.channels <= 64) channels = sound.channels;
        if (sound.quantizationBits >= 8 && sound.quantizationBits <= 64) bits = sound.quantizationBits;
        if (sound.audioSamplingRate.denominator > 0 && sound.audioSamplingRate.numerator > 0)
            rate = static_cast<uint32_t>(sound.audioSamplingRate.numerator / sound.audioSamplingRate.denominator);
        if (rate == 0) rate = 48000;
    }
    const uint32_t blockAlign = bits / 8 * channels;
    std::vector<uint8_t> out(44, 0);
    std::memcpy(out.data(), "RIFF", 4);
    PatchU32(out, 4, dataSize + 36);
    std::memcpy(out.data() + 8, "WAVEfmt ", 8);
    PatchU32(out, 16, 16);
    PatchU32(out, 20, 1 | uint64_t{channels} << 16);  // format 1, channels
    PatchU32(out, 24, rate);
    PatchU32(out, 28, uint64_t{blockAlign} * rate);
    PatchU32(out, 32, blockAlign | uint64_t{bits} << 16);
    std::memcpy(out.data() + 36, "data", 4);
    PatchU32(out, 40, dataSize);
    return out;
}

// The extracted file's bytes are a header (maybe none) and then the essence
// stream; they go to sink piece by piece. False when the stream cannot be
// read or the sink refuses.
using ByteSink = std::function<bool(const uint8_t*, size_t)>;
bool StreamExtraction(const std::vector<uint8_t>& header, const AafObject* essence, uint64_t size, const ByteSink& sink) {
    if (!header.empty() && !sink(header.data(), header.size())) return false;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(size, kChunkBytes)));
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
        const size_t got = AafEssenceDataRead(essence, at, chunk.data(), want);
        if (got == 0) return false;
        if (!sink(chunk.data(), got)) return false;
        at += got;
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// True when path is a regular file (not a link) holding exactly the bytes of
// the extraction: a re-run of the same read finds its earlier file so.
bool SameExtraction(const std::string& path, uint64_t totalSize, const std::vector<uint8_t>& header,
                    const AafObject* essence, uint64_t essenceSize) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != totalSize)
        return false;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return false;
    std::vector<uint8_t> mine;
    return StreamExtraction(header, essence, essenceSize, [&](const uint8_t* data, size_t size) {
        mine.resize(size);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(file.fd, mine.data() + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return std::memcmp(mine.data(), data, size) == 0;
    });
}

// The absolute path with every link resolved; "" when it does not resolve.
std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    std::free(real);
    return out;
}

// WAV, RF64, BW64 (all RIFF-like) or AIFF by its first four bytes.
bool StartsAsAudioFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return false;
    char head[4] = {};
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(file.fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    for (const char* tag : {"RIFF", "RF64", "BW64", "FORM"})
        if (std::memcmp(head, tag, 4) == 0) return true;
    return false;
}

// The folders external media may lie in: the AAF's folder and the media
// roots, each as named and as it resolves (the user's own folders, so
// resolving them looks at nothing a locator named).
ConfineFolders& AllowedFolders(AafReadContext& context) {
    if (!context.allowedMade) {
        context.allowedMade = true;
        std::vector<std::string> given;
        std::vector<std::string> folders{context.aafFolder};
        folders.insert(folders.end(), context.mediaRoots.begin(), context.mediaRoots.end());
        for (const std::string& folder : folders) {
            if (folder.empty()) continue;
            std::error_code ec;
            given.push_back(fs::absolute(folder, ec).string());
            if (const std::string real = RealPath(folder); !real.empty()) given.push_back(real);
        }
        context.allowed = MakeConfineFolders(given);
    }
    return context.allowed;
}

// Whether path leads inside the allowed folders, judged before anything
// there is looked at; leadsTo receives where. A path that leads outside
// gives the refusal (whether anything stands there is never asked).
bool JudgedInside(AafReadContext& context, const std::string& path, std::string& leadsTo, std::string* why) {
    std::error_code ec;
    const std::string absolute = path.empty() || path[0] == '/' ? path : fs::absolute(path, ec).string();
    ConfineFolders& allowed = AllowedFolders(context);
    if (PathInsideFolders(absolute, allowed, &leadsTo)) return true;
    if (why)
        *why = path + (PathBelowFoldersByText(absolute, allowed) ? " (a link on its way leads elsewhere)" : "") +
               " lies outside the returned file's folder, its delivery's folder and the library folders";
    return false;
}

// A file found by its name instead of its locator; one that is there but
// refused (a link out of the allowed folders) gives the refusal, when none
// was given yet, so the report says why rather than "not found".
// Whether path itself (not a folder on its way) was found to be a link
// below the allowed folders when it was judged.
bool IsLinkBelowFolders(AafReadContext& context, const std::string& path) {
    std::error_code ec;
    const std::string normal =
        ConfineLexicalPath(path.empty() || path[0] == '/' ? path : fs::absolute(path, ec).string());
    const auto found = context.allowed.below.find(normal);
    return found != context.allowed.below.end() && found->second.kind == ConfinePart::kLink;
}

bool UsableCandidate(AafReadContext& context, const std::string& path, std::string& refused) {
    std::string leadsTo;
    std::string* why = refused.empty() ? &refused : nullptr;
    return JudgedInside(context, path, leadsTo, why) && FileExists(leadsTo) && UsableExternalMedia(context, path, why);
}

} // namespace

bool UsableExternalMedia(AafReadContext& context, const std::string& path, std::string* why) {
    // Judged first: nothing outside the allowed folders is looked at.
    std::string real;
    if (!JudgedInside(context, path, real, why)) return false;
    if (!FileExists(real)) {
        if (why) *why = path + " is not a readable file";
        return false;
    }
    if (!StartsAsAudioFile(real)) {
        if (why) *why = path + " is not an audio file";
        return false;
    }
    return true;
}

std::string ReconformMediaDir() {
    const std::string appData = GetAppDataDir();
    return appData.empty() ? std::string() : appData + "/Reconform Media";
}

std::string PathFolder(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    std::string folder = path.substr(0, slash);
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    return folder.empty() ? std::string("/") : folder;
}

void StripPrefixNoCase(std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return;
    text.erase(0, n);
}

std::string LocatorUrlToPath(const std::string& url) {
    std::string s = url;
    StripPrefixNoCase(s, "file:///");
    StripPrefixNoCase(s, "file://localhost/");
    StripPrefixNoCase(s, "file://");
    if (!s.empty() && s[0] != '/' && s.find(':') == std::string::npos && s.size() < url.size()) s = "/" + s;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string LowerFileName(const std::string& path) {
    std::string name = FileNamePart(path);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

void SearchMediaFolders(AafReadContext& context) {
    if (context.indexBuilt) return;
    context.indexBuilt = true;
    if (context.aafFolder.empty()) return;
    std::error_code ec;
    // No links followed: a link to "/" or to a parent would make the walk
    // endless or take it out of the delivery.
    fs::recursive_directory_iterator it(context.aafFolder, fs::directory_options::skip_permission_denied, ec);
    int found = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code statError;
        const fs::file_status status = entry.symlink_status(statError);
        if (statError) continue;
        if (fs::is_directory(status)) {
            if (it.depth() >= kMaxWalkDepth) it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        const std::string path = entry.path().string();
        if (!EndsWithNoCase(path, ".wav") && !EndsWithNoCase(path, ".aif") && !EndsWithNoCase(path, ".aiff") &&
            !EndsWithNoCase(path, ".bwf"))
            continue;
        context.mediaIndex.emplace(LowerFileName(path), path);
        if (++found >= kMaxIndexedFiles) break;
    }
}

std::string FindExternalMedia(AafReadContext& context, const std::string& url, std::string* refusal) {
    std::string path = LocatorUrlToPath(url);
    // A relative locator counts from the AAF's folder, never from wherever
    // the program was started.
    if (!path.empty() && path[0] != '/') path = context.aafFolder + "/" + path;
    // Why nothing was taken, most telling first: a file found by its name
    // that is itself a link leading out, the locator's own refusal, then
    // any other refusal of a file found by its name (one behind a linked
    // folder, whose file is never looked for).
    std::string linkRefused, locatorRefused, otherRefused;
    if (UsableCandidate(context, path, locatorRefused)) return path;
    const auto usable = [&](const std::string& candidate) {
        std::string why;
        if (UsableCandidate(context, candidate, why)) return true;
        std::string& kept = IsLinkBelowFolders(context, candidate) ? linkRefused : otherRefused;
        if (kept.empty()) kept = why;
        return false;
    };
    std::string found;
    const std::string name = FileNamePart(path);
    if (!name.empty() && name != "." && name != "..") {
        for (const char* folder : {"", "Audio Files/", "AAF Media/", "Media/"}) {
            const std::string candidate = context.aafFolder + "/" + folder + name;
            if (usable(candidate)) return candidate;
        }
        SearchMediaFolders(context);
        auto it = context.mediaIndex.find(LowerFileName(name));
        if (it != context.mediaIndex.end() && usable(it->second)) found = it->second;
    }
    if (found.empty() && refusal)
        *refusal = !linkRefused.empty() ? linkRefused : !locatorRefused.empty() ? locatorRefused : otherRefused;
    return found;
}

std::string CleanFileNameBase(const std::string& name, size_t limit) {
    std::string base;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) continue;
        base += (c == '/' || c == '\\' || c == ':') ? '_' : static_cast<char>(c);
    }
    // A leading dot would hide the file, and "." or ".." would name a folder.
    for (char& c : base) {
        if (c != '.') break;
        c = '_';
    }
    if (base.size() > limit) {
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    return base;
}

std::string ReturnedMediaFolder(const std::string& returnedPath) {
    std::string root = ReconformMediaDir();
    if (root.empty()) {
        std::error_code ec;
        const fs::path temp = fs::temp_directory_path(ec);
        root = (ec || temp.empty() ? std::string("/tmp") : temp.string()) + "/Reconform Media";
    }
    // The stem: the file name without its last extension.
    std::string stem = FileNamePart(returnedPath);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    std::string base = CleanFileNameBase(stem, kNameMax);
    if (base.empty()) base = "Returned";
    return root + "/" + base;
}

std::string ExtractedEssenceBaseName(const std::string& name, const AafMobId& id) {
    // Room for "_<n>.wav" (n up to five digits) within one file name.
    const size_t limit = kNameMax - std::strlen("_99999.wav");
    std::string base = CleanFileNameBase(name, limit);
    if (base.empty()) {
        // The material number: the first half of a UMID is the same label
        // for every mob.
        static const char* kHex = "0123456789abcdef";
        for (size_t i = 16; i < 32; ++i) {
            base += kHex[id.bytes[i] >> 4];
            base += kHex[id.bytes[i] & 15];
        }
    }
    return base;
}

std::string ExtractEmbeddedEssence(AafReadContext& context, const AafObject* mob, const AafObject* descriptor,
                                   const std::string& name) {
    if (!context.file) return {};
    if (context.mediaFolder.empty()) {
        Note(context, "embedded \"" + name + "\": no folder to extract media into - left unresolved");
        return {};
    }
    const AafMobId id = AafGetMobID(mob);
    const AafObject* essence = AafLookupEssenceData(*context.file, id);
    if (!essence) {
        Note(context, "no essence data for embedded mob \"" + name + "\"");
        return {};
    }
    uint64_t size = 0;
    if (!AafEssenceDataSize(essence, size) || size < 1 || size > kMaxEssenceBytes) {
        Note(context, "embedded essence stream for \"" + name + "\" has an invalid size - skipped");
        return {};
    }
    uint8_t head[12] = {};
    const size_t headSize = AafEssenceDataRead(essence, 0, head, sizeof head);
    if (headSize == 0) {
        Note(context, "embedded essence for \"" + name + "\" read empty");
        return {};
    }
    std::vector<uint8_t> header;
    const char* extension = ".wav";
    bool wrapped = false;
    if (StartsWith(head, headSize, "RIFF") && StartsWith(head, headSize, "WAVE", 8)) {
        // A whole WAV file: written as it is.
    } else if (StartsWith(head, headSize, "FORM") &&
               (StartsWith(head, headSize, "AIFF", 8) || StartsWith(head, headSize, "AIFC", 8))) {
        extension = ".aif";  // a whole AIFF file, big-endian as its format says
    } else if (descriptor && descriptor->classId == kAafClassAIFCDescriptor) {
        // Bare big-endian samples: wrapping them as WAV would play noise.
        Note(context, "embedded \"" + name + "\": big-endian AIFC samples without their own header - skipped");
        return {};
    } else {
        std::vector<uint8_t> summary;
        if (AafGetWaveSummary(descriptor, summary) && summary.size() > 12 && StartsWith(summary.data(), summary.size(), "RIFF")) {
            if (size + summary.size() - 8 > kMaxRiffBytes) {
                Note(context, "embedded essence for \"" + name + "\" is too large for a WAV file - skipped");
                return {};
            }
            PatchU32(summary, 4, size + summary.size() - 8);
            if (StartsWith(summary.data(), summary.size(), "data", summary.size() - 8))
                PatchU32(summary, summary.size() - 4, size);
            header = std::move(summary);
        } else {
            if (size + 36 > kMaxRiffBytes) {
                Note(context, "embedded essence for \"" + name + "\" is too large for a WAV file - skipped");
                return {};
            }
            header = RawPcmHeader(descriptor, size);
            wrapped = true;
        }
    }

    std::error_code ec;
    fs::create_directories(context.mediaFolder, ec);
    const std::string base = context.mediaFolder + "/" + ExtractedEssenceBaseName(name, id);
    const uint64_t total = header.size() + size;
    std::string path = base + extension;
    for (int n = 1;; ++n) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) break;
        if (SameExtraction(path, total, header, essence, size)) {
            if (wrapped)
                Note(context, "embedded \"" + name + "\": no RIFF summary - wrapped raw PCM from the sound descriptor");
            return path;
        }
        if (n > kMaxNameTries) {
            Note(context, "embedded \"" + name + "\": no free file name in " + context.mediaFolder);
            return {};
        }
        path = base + "_" + std::to_string(n) + extension;
    }
    FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        Note(context, "could not extract \"" + name + "\" to " + path + ": " + std::strerror(errno));
        return {};
    }
    const bool written =
        StreamExtraction(header, essence, size, [&](const uint8_t* data, size_t n) { return WriteAll(out.fd, data, n); });
    if (!written || !out.Close()) {
        Note(context, "could not extract \"" + name + "\" to " + path + " - the stream or the disk failed");
        std::error_code removeError;
        fs::remove(path, removeError);
        return {};
    }
    if (wrapped) Note(context, "embedded \"" + name + "\": no RIFF summary - wrapped raw PCM from the sound descriptor");
    return path;
}

AafResolvedSource ResolveSourceMob(AafReadContext& context, const AafObject* sourceMob, std::string& clipName) {
    AafResolvedSource out;
    const std::string key = AafMobIdHex(AafGetMobID(sourceMob));
    out.sourceName = AafUtf8(AafGetName(sourceMob));
    const AafObject* descriptor = AafGetEssenceDescriptor(sourceMob);
    AafRational rate;
    int64_t frames = 0;
    if (AafGetRational(descriptor, kPidFileDescriptorSampleRate, rate) && rate.numerator > 0 && rate.denominator > 0 &&
        AafGetInt64(descriptor, kPidFileDescriptorLength, frames) && frames > 0) {
        out.lengthSeconds = static_cast<double>(frames) * rate.denominator / rate.numerator;
        // Some editors count the Length in the edit units of the source mob's
        // own slot rather than in samples: the source lasts at least as long
        // as either reading says, so no clip is cut short by the wrong one.
        for (const AafObject* slot : AafGetSlots(sourceMob)) {
            AafRational slotRate;
            if (AafGetEditRate(slot, slotRate) && slotRate.numerator > 0 && slotRate.denominator > 0)
                out.lengthSeconds = std::max(out.lengthSeconds,
                                             static_cast<double>(frames) * slotRate.denominator / slotRate.numerator);
            break;
        }
    }

    auto cached = context.mediaPaths.find(key);
    if (cached != context.mediaPaths.end()) {
        out.mediaPath = cached->second;
        out.sourceName = context.sourceNames[key];
        if (clipName.empty()) {
            auto name = context.clipNames.find(key);
            if (name != context.clipNames.end()) clipName = name->second;
        }
        return out;
    }
    std::string resolved;
    if (descriptor) {
        const std::vector<AafObject*>& locators = AafGetLocators(descriptor);
        if (locators.empty()) {
            resolved = ExtractEmbeddedEssence(context, sourceMob, descriptor, out.sourceName);
            out.embedded = !resolved.empty();
        } else {
            std::string refusal;
            for (const AafObject* locator : locators) {
                std::u16string url;
                std::string why;
                if (AafGetLocatorPath(locator, url) && !url.empty()) resolved = FindExternalMedia(context, AafUtf8(url), &why);
                if (!resolved.empty()) break;
                if (refusal.empty()) refusal = why;
            }
            if (resolved.empty()) {
                if (!refusal.empty()) Note(context, "external media for \"" + out.sourceName + "\" refused: " + refusal);
                Note(context, "external media for \"" + out.sourceName + "\" not found near its locator path or the AAF");
                resolved = ExtractEmbeddedEssence(context, sourceMob, descriptor, out.sourceName);
                out.embedded = !resolved.empty();
            }
        }
    }
    context.mediaPaths[key] = resolved;
    context.sourceNames[key] = out.sourceName;
    if (!clipName.empty()) context.clipNames[key] = clipName;
    out.mediaPath = resolved;
    return out;
}
