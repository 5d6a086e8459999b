// File identity registry.
//
// Locking: one plain mutex per registry guards identities, aliases,
// contentIndex and generation. The public entry points (AcquireId, Resolve,
// RegisterSource, LookupFileIdentity) take it for their whole run; the
// helpers CanonicalFileId, FindFileIdEntry, NoteFileIdentity and ResolveEntry
// run under the caller's lock and never take it. ComputeFileId reads files
// with no lock at all, so hashing on many workers never serialises on the
// registry; ResolveEntry does query file sizes under the lock, which is why
// its answer is cached per generation.
//
// Ids: 8 random bytes printed as 16 lower-case hex digits. A drawn id that
// the registry already holds (as an entry or as an alias) is drawn again, and
// a failing random source leaves the file without an id rather than handing
// out a shared or predictable one.
#include "library/FileIdRegistry.h"

#include "model/Paths.h"

#include "library/LibraryManager.h"
#include "platform/RandomBytes.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The storage of gFileIdRegistry. A union member is built by the union's
// constructor but destroyed only when the union's destructor says so, and
// this one never does, so the registry outlives every other global whatever
// the order in which the files' globals are destroyed.
union RegistryStorage {
    RegistryStorage() : registry() {}
    ~RegistryStorage() {}
    FileIdRegistry registry;
};

RegistryStorage registryStorage;

} // namespace

// Bound at compile time, so no other file's start-up code can see it unbound.
constinit FileIdRegistry& gFileIdRegistry = registryStorage.registry;

FileIdRegistry& GetFileIdRegistry() {
    return gFileIdRegistry;
}

namespace {

constexpr uint64_t kFnvOffsetBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr size_t kHashBlockBytes = kFileIdBlockBytes;
// A source that keeps yielding ids already in use is broken, not unlucky.
constexpr int kMaxIdDraws = 8;

// stat follows links. Only a regular file has a size worth trusting: a FIFO
// would block an open and a device can stream without end.
bool QueryRegularFileSize(const std::string& path, uint64_t& size) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) {
        // O_NONBLOCK so that a path swapped for a FIFO after the stat cannot
        // hang the open; the fstat below then rejects it.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat st {};
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            Close();
            return;
        }
        int flags = fcntl(fd_, F_GETFL);
        if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    ~ReadOnlyFile() { Close(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    // True when exactly count bytes were read at offset.
    bool ReadExactly(unsigned char* buffer, size_t count, uint64_t offset) const {
        size_t done = 0;
        while (done < count) {
            ssize_t got = pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

inline uint64_t FnvBytes(uint64_t h, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        h ^= bytes[i];
        h *= kFnvPrime;
    }
    return h;
}

// The answers of this thread's outermost FileHashMemoScope, or null.
thread_local FileHashMemoScope::Answers* tHashMemo = nullptr;

// A file as stat sees it: device, inode, size and both change times. Two
// paths that name one file (links, "a//b", "a/../a/b") give the same key.
FileHashMemoScope::FileKey KeyOfFile(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev),          static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size),         static_cast<uint64_t>(st.st_mtim.tv_sec),
            static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
            static_cast<uint64_t>(st.st_ctim.tv_nsec)};
}

unsigned char* ThreadHashBuffer() {
    thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kHashBlockBytes]);
    return buffer.get();
}

// Caller holds registry.mutex. False when the random source failed or kept
// producing ids that are already taken.
bool DrawNewFileIdLocked(const FileIdRegistry& registry, std::string& outId) {
    auto draw = registry.drawRandomBytes ? registry.drawRandomBytes : &RandomBytes;
    for (int attempt = 0; attempt < kMaxIdDraws; ++attempt) {
        unsigned char bytes[8] = {};
        if (!draw(bytes, sizeof bytes)) {
            std::fprintf(stderr, "Quillfen: the system random source failed; a file is left without an id\n");
            return false;
        }
        // All-zero bytes are what a silently failing source leaves behind.
        if (std::all_of(bytes, bytes + 8, [](unsigned char b) { return b == 0; })) continue;
        char text[17];
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                      bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
        std::string id(text, 16);
        // An alias key is an id that documents use, so it is taken as well.
        if (registry.identities.count(id) || registry.aliases.count(id)) continue;
        outId = std::move(id);
        return true;
    }
    std::fprintf(stderr, "Quillfen: the random source keeps repeating file ids; a file is left without an id\n");
    return false;
}

}  // namespace

std::string ValidFileIdOrEmpty(std::string_view fileId) {
    return IsValidFileId(fileId) ? std::string(fileId) : std::string();
}

bool IsValidFileId(std::string_view fileId) {
    if (fileId.size() != 16) return false;
    for (char c : fileId) {
        bool digit = c >= '0' && c <= '9';
        bool lowerHex = c >= 'a' && c <= 'f';
        if (!digit && !lowerHex) return false;
    }
    return true;
}

FileHashMemoScope::FileHashMemoScope() {
    if (tHashMemo) return;
    tHashMemo = &answers_;
    active_ = true;
}

FileHashMemoScope::~FileHashMemoScope() {
    if (active_) tHashMemo = nullptr;
}

bool ComputeFileId(const std::string& path, uint64_t& hash, uint64_t& size) {
    // stat follows links; only a regular file is read (see QueryRegularFileSize).
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (tHashMemo) {
        auto known = tHashMemo->find(KeyOfFile(st));
        if (known != tHashMemo->end()) {
            hash = known->second.first;
            size = known->second.second;
            return true;
        }
    }
    ReadOnlyFile file(path);
    if (!file.IsOpen()) return false;

    unsigned char* buffer = ThreadHashBuffer();
    uint64_t h = kFnvOffsetBasis;
    size_t head = static_cast<size_t>(std::min<uint64_t>(fileSize, kHashBlockBytes));
    if (!file.ReadExactly(buffer, head, 0)) return false;
    h = FnvBytes(h, buffer, head);
    if (fileSize > kHashBlockBytes) {
        // Files under 128 KiB hash their overlapping middle twice; that keeps
        // the rule the same for every size above 64 KiB.
        if (!file.ReadExactly(buffer, kHashBlockBytes, fileSize - kHashBlockBytes)) return false;
        h = FnvBytes(h, buffer, kHashBlockBytes);
    }
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<unsigned char>(fileSize >> (8 * i));
    h = FnvBytes(h, sizeBytes, 8);
    // 0 marks "content never read", so a real hash is never 0.
    hash = h == 0 ? 1 : h;
    size = fileSize;
    if (tHashMemo) tHashMemo->emplace(KeyOfFile(st), std::make_pair(hash, size));
    return true;
}

std::string CanonicalFileId(const FileIdRegistry& registry, const std::string& fileId) {
    auto it = registry.aliases.find(fileId);
    return it != registry.aliases.end() ? it->second : fileId;
}

std::string FindFileIdEntry(const FileIdRegistry& registry, uint64_t hash, uint64_t size) {
    if (hash == 0) return {};
    auto it = registry.contentIndex.find(hash);
    if (it == registry.contentIndex.end()) return {};
    for (const auto& [entrySize, fileId] : it->second) {
        if (entrySize == size && registry.identities.count(fileId)) return fileId;
    }
    return {};
}

void NoteFileIdentity(FileIdRegistry& /*registry*/, FileIdentity& identity, const std::string& path) {
    if (path.empty() || path == identity.path) return;
    if (identity.knownPaths.size() >= kMaxKnownPaths) return;
    if (std::find(identity.knownPaths.begin(), identity.knownPaths.end(), path) != identity.knownPaths.end()) return;
    identity.knownPaths.push_back(path);
}

bool LocalFileMatches(const std::string& path, const FileIdentity& identity) {
    uint64_t fileSize = 0;
    if (!QueryRegularFileSize(path, fileSize)) return false;
    return identity.size == 0 || identity.size == fileSize;
}

FileIdRecord FileIdRegistry::AcquireId(const std::string& path, uint64_t hash, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string found = FindFileIdEntry(*this, hash, size);
    if (!found.empty()) {
        FileIdentity& identity = identities[found];
        NoteFileIdentity(*this, identity, path);
        ++generation;
        return {found, identity.path, hash, size};
    }
    std::string newId;
    if (!DrawNewFileIdLocked(*this, newId)) return {std::string(), path, hash, size};
    FileIdentity identity;
    identity.path = path;
    identity.hash = hash;
    identity.size = size;
    identities.emplace(newId, std::move(identity));
    if (hash != 0) contentIndex[hash].emplace_back(size, newId);
    ++generation;
    return {std::move(newId), path, hash, size};
}

FileIdRecord AcquireFileId(FileIdRegistry& registry, const std::string& path) {
    uint64_t hash = 0, size = 0;
    if (!ComputeFileId(path, hash, size)) return {std::string(), path, 0, 0};
    return registry.AcquireId(path, hash, size);
}

void RegisterSource(FileIdRegistry& registry, const FileIdRecord& record) {
    // Ids come from documents anyone can edit; a malformed one would later be
    // written raw into index rows, so it is dropped here.
    if (record.fileId.empty() || !IsValidFileId(record.fileId)) return;
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::string canon = CanonicalFileId(registry, record.fileId);
    auto it = registry.identities.find(canon);
    if (it != registry.identities.end()) {
        FileIdentity& identity = it->second;
        if (identity.hash == 0 && record.hash != 0) {
            identity.hash = record.hash;
            identity.size = record.size;
            registry.contentIndex[record.hash].emplace_back(record.size, canon);
        }
        NoteFileIdentity(registry, identity, record.path);
    } else if (std::string found = record.hash != 0 ? FindFileIdEntry(registry, record.hash, record.size) : std::string();
               !found.empty()) {
        registry.aliases[record.fileId] = found;
        NoteFileIdentity(registry, registry.identities[found], record.path);
    } else {
        FileIdentity identity;
        identity.path = record.path;
        identity.hash = record.hash;
        identity.size = record.size;
        registry.identities.emplace(record.fileId, std::move(identity));
        if (record.hash != 0) registry.contentIndex[record.hash].emplace_back(record.size, record.fileId);
    }
    ++registry.generation;
}

bool LookupFileIdentity(FileIdRegistry& registry, const std::string& fileId, FileIdRecord& out) {
    if (fileId.empty()) return false;
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::string canon = CanonicalFileId(registry, fileId);
    auto it = registry.identities.find(canon);
    if (it == registry.identities.end()) return false;
    out = {canon, it->second.path, it->second.hash, it->second.size};
    return true;
}

std::string FileIdRegistry::ResolveEntry(FileIdentity& identity) {
    if (identity.resolveStamp == static_cast<int64_t>(generation)) {
        return identity.present ? identity.path : std::string();
    }
    identity.resolveStamp = generation;
    if (LocalFileMatches(identity.path, identity)) {
        identity.present = 1;
        return identity.path;
    }
    for (size_t i = 0; i < identity.knownPaths.size(); ++i) {
        const std::string& candidate = identity.knownPaths[i];
        if (candidate.empty() || !LocalFileMatches(candidate, identity)) continue;
        std::string taken = candidate;
        identity.knownPaths.erase(identity.knownPaths.begin() + static_cast<std::ptrdiff_t>(i));
        std::string oldPrimary = std::move(identity.path);
        identity.path = taken;
        NoteFileIdentity(*this, identity, oldPrimary);
        identity.present = 1;
        return taken;
    }
    identity.present = 0;
    return {};
}

std::string FileIdRegistry::Resolve(const std::string& fileId) {
    if (fileId.empty()) return {};
    std::lock_guard<std::mutex> lock(mutex);
    std::string canon = CanonicalFileId(*this, fileId);
    auto it = identities.find(canon);
    if (it == identities.end()) return {};
    return ResolveEntry(it->second);
}

std::string ResolveSourcePath(FileIdRegistry& registry, const std::string& fileId, const std::string& lastPath) {
    if (fileId.empty()) return {};
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::string canon = CanonicalFileId(registry, fileId);
    auto it = registry.identities.find(canon);
    if (it == registry.identities.end()) {
        // Registered as given (an unknown id is no alias). A malformed id
        // from a document is not taken in: it would reach index rows.
        if (lastPath.empty() || !IsValidFileId(fileId)) return {};
        FileIdentity identity;
        identity.path = lastPath;
        it = registry.identities.emplace(fileId, std::move(identity)).first;
        ++registry.generation;
    }
    return registry.ResolveEntry(it->second);
}

std::string CurrentSourcePath(FileIdRegistry& registry, const std::string& fileId, const std::string& path) {
    if (fileId.empty() || (!path.empty() && FileExists(path))) return path;
    std::string current = ResolveSourcePath(registry, fileId, path);
    return current.empty() ? path : current;
}

std::string LookupFileText(const std::string& fileId, const std::string& path) {
    // The scan replaces libraries when it finishes; while it runs the answer
    // could come from a library about to be dropped.
    if (gLibraryManager.scanning.load()) return {};
    for (const SfxLibrary& library : gLibraryManager.libraries) {
        for (const AnalysedSound& sound : library.files) {
            if ((!fileId.empty() && sound.fileId == fileId) || (!path.empty() && sound.path == path)) {
                return sound.description;
            }
        }
    }
    return {};
}
