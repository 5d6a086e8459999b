// Relinking sources of the file identity registry: one id to a chosen file
// (with or without the content check), every id against the disk again, and
// a folder searched for the missing ones.
//
// RelinkFolder in three steps: under the lock it lists what is missing (by
// content for ids whose content is known, by file name for the others);
// without the lock it walks the folder, looking only at directory entries
// and sizes, and hashes just the files of a wanted size or name (on a few
// threads when there are many); then, file by file in the order the walk
// met them, it takes the lock again and relinks the missing ids the file
// matches. An id relinked by one file is found from then on, so it takes no
// later file; several missing ids may take the same file. The wanted lists
// are a snapshot: an id that goes missing during the walk waits for the next
// relink, and every match is checked again against the id as it stands.
#include "library/FileIdRegistry.h"

#include "library/FolderWalk.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The last element of a stored path; both separators count, since projects
// made on another system arrive with their paths as they were written.
std::string_view LastElement(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The extension of a file name with its dot, lower case; "" without one.
std::string LowerExtension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

struct ContentKey {
    uint64_t hash = 0;
    uint64_t size = 0;
    bool operator==(const ContentKey&) const = default;
};

struct ContentKeyHash {
    size_t operator()(const ContentKey& key) const noexcept {
        return static_cast<size_t>(key.hash ^ (key.size * 0x9E3779B97F4A7C15ull));
    }
};

// What a folder relink looks for, made under the lock in step 1.
struct WantedSources {
    std::unordered_map<ContentKey, std::vector<std::string>, ContentKeyHash> byContent;
    std::unordered_set<uint64_t> sizes;
    std::unordered_map<std::string, std::vector<std::string>> byName;
    bool Empty() const { return byContent.empty() && byName.empty(); }
};

// Caller holds the registry's mutex. Whether a missing identity takes the
// file (hash, size, name); an identity known only by path first takes the
// file's content.
bool TakeFileLocked(FileIdRegistry& registry, const std::string& id, FileIdentity& identity,
                    const std::string& filePath, std::string_view fileName, uint64_t hash, uint64_t size) {
    const bool sameContent = identity.hash != 0 && identity.hash == hash && identity.size == size;
    const bool sameName = identity.hash == 0 && !identity.path.empty() && LastElement(identity.path) == fileName;
    if (!sameContent && !sameName) return false;
    if (sameName) {
        identity.hash = hash;
        identity.size = size;
        registry.contentIndex[hash].emplace_back(size, id);
    }
    NoteFileIdentity(registry, identity, filePath);
    identity.path = filePath;
    return true;
}

// One file of a wanted name or size, and its content once hashed.
struct RelinkCandidate {
    std::string path;
    size_t nameStart = 0; // where the file name begins in path
    uint64_t hash = 0;
    uint64_t size = 0;
    bool hashed = false; // false: the file could not be read
};

// Hashes every candidate. Each hash reads 128 KiB and runs a byte-serial
// FNV chain, so many candidates are spread over a few threads; the results
// land in the candidates' own slots, so their order is kept.
void HashCandidates(std::vector<RelinkCandidate>& candidates) {
    constexpr size_t kCandidatesPerThread = 32;
    constexpr unsigned kMaxHashThreads = 8;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next.fetch_add(1); i < candidates.size(); i = next.fetch_add(1)) {
            RelinkCandidate& c = candidates[i];
            c.hashed = ComputeFileId(c.path, c.hash, c.size);
        }
    };
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t wantedThreads =
        std::min<size_t>({static_cast<size_t>(std::min(hardware, kMaxHashThreads)),
                          candidates.size() / kCandidatesPerThread + 1});
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < wantedThreads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break; // the calling thread does the rest
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
}

} // namespace

int32_t FileIdRegistry::RelinkFile(const std::string& fileId, const std::string& path) {
    uint64_t hash = 0, size = 0;
    if (!ComputeFileId(path, hash, size)) return kRelinkUnreadable;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = identities.find(CanonicalFileId(*this, fileId));
    if (it == identities.end()) return kRelinkUnknownId;
    FileIdentity& identity = it->second;
    // Size 0 means never measured (an id known only by its path): it matches
    // any file, as it does when the id is resolved.
    const bool otherContent =
        (identity.hash != 0 && identity.hash != hash) || (identity.size != 0 && identity.size != size);
    if (otherContent) return kRelinkOtherContent;
    if (identity.hash == 0) {
        identity.hash = hash;
        identity.size = size;
        contentIndex[hash].emplace_back(size, it->first);
    }
    NoteFileIdentity(*this, identity, path);
    identity.path = path;
    ++generation;
    return kRelinkDone;
}

int32_t FileIdRegistry::RelinkPath(const std::string& fileId, const std::string& path) {
    uint64_t hash = 0, size = 0;
    if (!ComputeFileId(path, hash, size)) return kRelinkUnreadable;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = identities.find(CanonicalFileId(*this, fileId));
    if (it == identities.end()) return kRelinkUnknownId;
    FileIdentity& identity = it->second;
    identity.hash = hash;
    identity.size = size;
    identity.path = path;
    identity.knownPaths.clear();
    // The old content's entry stays: entries are never removed.
    contentIndex[hash].emplace_back(size, it->first);
    ++generation;
    return kRelinkDone;
}

int32_t FileIdRegistry::RelinkFiles() {
    std::lock_guard<std::mutex> lock(mutex);
    ++generation;
    int32_t found = 0;
    for (auto& [id, identity] : identities) {
        const bool wasMissing = identity.resolveStamp >= 0 && identity.present == 0;
        if (!ResolveEntry(identity).empty() && wasMissing) ++found;
    }
    return found;
}

int32_t FileIdRegistry::RelinkFolder(const std::string& folder, bool (*extensionFilter)(const std::string& extension)) {
    WantedSources wanted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [id, identity] : identities) {
            if (!ResolveEntry(identity).empty()) continue;
            if (identity.hash != 0) {
                wanted.byContent[{identity.hash, identity.size}].push_back(id);
                wanted.sizes.insert(identity.size);
            } else if (!identity.path.empty()) {
                std::string_view name = LastElement(identity.path);
                if (!name.empty()) wanted.byName[std::string(name)].push_back(id);
            }
        }
    }
    if (wanted.Empty()) return 0;

    // Step 2: the walk, without the lock, keeping the files of a wanted name
    // or size in the order met. Sizes are asked of the file system only when
    // some id is wanted by content.
    std::vector<RelinkCandidate> candidates;
    std::string nameKey;
    const bool withSize = !wanted.sizes.empty();
    WalkRegularFiles(folder, withSize, [&](const WalkedFile& file) {
        if (extensionFilter && !extensionFilter(LowerExtension(file.name))) return;
        nameKey.assign(file.name);
        const bool nameWanted = wanted.byName.count(nameKey) != 0;
        if (!nameWanted && !(file.sized && wanted.sizes.count(file.size))) return;
        RelinkCandidate candidate;
        candidate.path = JoinWalkedPath(file.folder, file.name);
        candidate.nameStart = candidate.path.size() - file.name.size();
        candidates.push_back(std::move(candidate));
    });
    HashCandidates(candidates);

    // Step 3: each hashed file, in walk order, relinks the missing ids it
    // matches; the lock is taken per file.
    int32_t relinked = 0;
    for (const RelinkCandidate& candidate : candidates) {
        if (!candidate.hashed) continue;
        const std::string_view name = std::string_view(candidate.path).substr(candidate.nameStart);
        auto byContent = wanted.byContent.find({candidate.hash, candidate.size});
        auto byName = wanted.byName.find(std::string(name));
        std::lock_guard<std::mutex> lock(mutex);
        auto consider = [&](const std::vector<std::string>& ids) {
            for (const std::string& id : ids) {
                auto it = identities.find(id);
                if (it == identities.end()) continue;
                FileIdentity& identity = it->second;
                if (!ResolveEntry(identity).empty()) continue; // found already
                if (TakeFileLocked(*this, id, identity, candidate.path, name, candidate.hash, candidate.size))
                    ++relinked;
            }
        };
        if (byContent != wanted.byContent.end()) consider(byContent->second);
        if (byName != wanted.byName.end()) consider(byName->second);
        ++generation;
    }
    return relinked;
}
