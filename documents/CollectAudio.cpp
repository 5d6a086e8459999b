// Collecting project audio.
//
// Order of work, per call:
//   1. gather every source path of the layers, alloy partners, pinned files
//      and nested bounce sources (distinct, byte order) with its file id;
//   2. sources already inside Audio/ are mapped first and reserve their
//      names, so no copy can ever replace a file the project still uses;
//   3. the other sources, in byte order, pick the first name (stem, then
//      stem_2, stem_3, ...) that is neither given out in this call nor held
//      by a different file in Audio/; a destination holding the same content
//      (hash and size) is reused, a free one receives a copy. An outside
//      source may share the name of an inside source of the same content
//      (an original and the copy collected from it earlier).
// Only regular files with a sound-file extension are collected: a project
// names its sources itself, and a crafted one must not get arbitrary local
// files (keys, /proc entries, devices) copied into a folder users share.
#include "documents/CollectAudio.h"

#include "library/FileIdRegistry.h"
#include "model/FixedText.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stack>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void NoteEventSources(CollectedSources& collected, const TimelineEvent& event) {
    if (event.usePinned) NoteCollectedSource(collected, std::string(FixedText(event.pinnedFile)), event.pinnedFileId);
    for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
        const std::string& id = i < event.pinnedFileIds.size() ? event.pinnedFileIds[i] : std::string();
        NoteCollectedSource(collected, event.pinnedFiles[i], id);
    }
}

CollectedSources GatherSources(const Document& document) {
    CollectedSources collected;
    for (const Result& layer : document.results) {
        NoteCollectedSource(collected, layer.filepath, layer.fileId);
        if (layer.procMode == 3) {
            NoteCollectedSource(collected, layer.alloyMid.filepath, layer.alloyMid.fileId);
            NoteCollectedSource(collected, layer.alloyHigh.filepath, layer.alloyHigh.fileId);
            NoteCollectedSource(collected, layer.alloyEnv.filepath, layer.alloyEnv.fileId);
        }
    }
    std::stack<const TimelineEvent*> pending;
    for (const TimelineEvent& event : document.events) {
        NoteEventSources(collected, event);
        for (const TimelineEvent& nested : event.bounceSource) pending.push(&nested);
        while (!pending.empty()) {
            const TimelineEvent* e = pending.top();
            pending.pop();
            NoteEventSources(collected, *e);
            for (const TimelineEvent& nested : e->bounceSource) pending.push(&nested);
        }
    }
    return collected;
}

std::string LowerExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A source worth copying: a regular file (links followed) outside the
// kernel's pseudo file systems whose name and target both carry a sound-file
// extension. why holds the reason when it is not.
bool IsCollectableSource(const std::string& source, const fs::path& canonical, const char*& why) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    std::string target = canonical.string();
    if (StartsWith(target, "/proc/") || StartsWith(target, "/sys/") || StartsWith(target, "/dev/")) {
        why = "not a sound file";
        return false;
    }
    if (!IsCollectableAudioExtension(LowerExtension(fs::path(source))) ||
        !IsCollectableAudioExtension(LowerExtension(canonical))) {
        why = "not a sound file";
        return false;
    }
    return true;
}

// Size of a file following links; -1 when it cannot be read.
int64_t FileSizeOrMinusOne(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_size);
}

// Whether destination already holds source's content: same size and the same
// content hash (the file identity's first and last 64 KiB and size).
bool SameContent(const std::string& source, const std::string& destination) {
    int64_t sourceSize = FileSizeOrMinusOne(source);
    if (sourceSize < 0 || sourceSize != FileSizeOrMinusOne(destination)) return false;
    uint64_t hashA = 0, sizeA = 0, hashB = 0, sizeB = 0;
    if (!ComputeFileId(source, hashA, sizeA) || !ComputeFileId(destination, hashB, sizeB)) return false;
    return hashA == hashB && sizeA == sizeB;
}

// Copies source to a destination that must not exist yet (it is created
// exclusively, so a file appearing meanwhile is never replaced). A partial
// copy is removed. Returns 0 or the errno of the failure.
int CopyNewFile(const std::string& source, const std::string& destination) {
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) return errno;
    FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.fd < 0) return errno;
    std::vector<char> buffer(1 << 20);
    int error = 0;
    for (;;) {
        ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buffer.data() + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            done += w;
        }
        if (error) break;
    }
    if (!out.Close() && !error) error = errno;
    if (error) ::unlink(destination.c_str());
    return error;
}

std::string CandidateName(const std::string& stem, const std::string& extension, int k) {
    if (k < 2) return stem + extension;
    return stem + "_" + std::to_string(k) + extension;
}

}  // namespace

bool IsCollectableAudioExtension(const std::string& extension) {
    static constexpr const char* kExtensions[] = {".wav", ".aif", ".aiff", ".caf", ".w64",  ".rf64", ".au",
                                                  ".snd", ".raw", ".sd2",  ".paf", ".iff",  ".svx",  ".bwf",
                                                  ".aifc", ".flac", ".ogg", ".oga", ".opus", ".mp3"};
    for (const char* known : kExtensions)
        if (extension == known) return true;
    return false;
}

ProjectPaths CollectProjectAudio(const Document& document, const std::string& projectFolder) {
    ProjectPaths paths;
    CollectedSources collected = GatherSources(document);

    fs::path audioFolder = fs::path(projectFolder) / "Audio";
    std::error_code ec;
    fs::create_directories(audioFolder, ec);  // a failure shows up as failed copies
    std::string audioPrefix = fs::weakly_canonical(audioFolder, ec).string();
    if (ec) audioPrefix = audioFolder.lexically_normal().string();
    if (audioPrefix.empty() || audioPrefix.back() != '/') audioPrefix += '/';

    std::set<std::string> givenOut;
    std::set<std::string> reservedInside;
    struct Outside {
        const std::string* source;
        fs::path canonical;
    };
    std::vector<Outside> outside;

    // Sources already inside Audio/ first: their names are taken before any
    // outside source picks one.
    for (const std::string& source : collected.sources) {
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) continue;  // missing: written as it stands
        std::error_code cec;
        fs::path canonical = fs::weakly_canonical(fs::path(source), cec);
        if (cec) continue;
        std::string text = canonical.string();
        if (text.size() > audioPrefix.size() && text.compare(0, audioPrefix.size(), audioPrefix) == 0) {
            std::string rest = text.substr(audioPrefix.size());
            paths[source] = "Audio/" + rest;
            givenOut.insert(fs::path(rest).filename().string());
            reservedInside.insert(fs::path(rest).filename().string());
        } else {
            outside.push_back({&source, std::move(canonical)});
        }
    }

    for (const Outside& item : outside) {
        const std::string& source = *item.source;
        const char* why = "";
        if (!IsCollectableSource(source, item.canonical, why)) {
            std::printf("[Project] Failed to collect %s: %s\n", source.c_str(), why);
            continue;
        }
        fs::path sourcePath(source);
        std::string stem = sourcePath.stem().string();
        std::string extension = sourcePath.extension().string();

        std::string name;
        std::string destination;
        bool reuse = false;
        for (int k = 1;; ++k) {
            name = CandidateName(stem, extension, k);
            destination = (audioFolder / name).string();
            if (givenOut.count(name)) {
                // A name held by a source inside the folder may be shared by
                // an outside source of the same content: it is the same file
                // (typically the original a collected copy was made from).
                if (reservedInside.count(name) && SameContent(source, destination)) {
                    reuse = true;
                    break;
                }
                continue;
            }
            struct stat st {};
            if (::lstat(destination.c_str(), &st) != 0) break;  // free name
            if (SameContent(source, destination)) {
                reuse = true;
                break;
            }
            // A different file holds this name: keep it, try the next one.
        }
        givenOut.insert(name);

        if (!reuse) {
            int error = CopyNewFile(source, destination);
            if (error != 0) {
                std::printf("[Project] Failed to collect %s: %s\n", source.c_str(), std::strerror(error));
                paths[source] = source;
                continue;
            }
        }
        paths[source] = "Audio/" + name;
        auto id = collected.fileIds.find(source);
        if (id != collected.fileIds.end()) RegisterSource(gFileIdRegistry, FileIdRecord{id->second, destination, 0, 0});
    }
    return paths;
}

ProjectPaths FileRefPaths(const Document& document, const ProjectPaths& paths) {
    ProjectPaths refPaths = paths;
    CollectedSources collected = GatherSources(document);
    for (const auto& [source, id] : collected.fileIds) {
        auto mapped = paths.find(source);
        if (mapped == paths.end() || mapped->second.compare(0, 6, "Audio/") != 0) continue;
        FileIdRecord identity;
        if (!LookupFileIdentity(gFileIdRegistry, id, identity) || identity.path.empty()) continue;
        if (collected.sources.count(identity.path) || refPaths.count(identity.path)) continue;
        refPaths.emplace(identity.path, mapped->second);
    }
    return refPaths;
}
