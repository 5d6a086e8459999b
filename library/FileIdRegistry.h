// File identity registry: gives every sound file a stable random file id
// (16 lower-case hex digits), recognises file contents by a 64-bit content
// hash and the size, and answers where a file with a given id lives now.
// Safe from any thread; the locking rules are at the top of FileIdRegistry.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The value handed out and taken in; one entry of a "fileRefs" block.
// An empty fileId means the file could not be identified; hash 0 means its
// content was never read.
struct FileIdRecord {
    std::string fileId;
    std::string path;
    uint64_t hash = 0;
    uint64_t size = 0;
};

// What the registry knows of one file id.
struct FileIdentity {
    std::string path;                     // primary path: first registered or last found
    std::vector<std::string> knownPaths;  // at most kMaxKnownPaths further paths of the same content
    uint64_t hash = 0;                    // 0: content never read
    uint64_t size = 0;                    // bytes; 0: never measured, matches any size
    int64_t resolveStamp = -1;            // generation of the last resolve; -1 = never (64-bit so it never equals a wrapped generation)
    uint8_t present = 0;                  // 1 when the last resolve found the file
};

constexpr size_t kMaxKnownPaths = 8;

struct FileIdRegistry {
    // Walked in the map's own order by the relink operations.
    std::unordered_map<std::string, FileIdentity> identities;
    // An id met in a document for content already registered under another
    // id, mapped to that surviving id (one step; targets are never aliases).
    std::unordered_map<std::string, std::string> aliases;
    // Content hash -> (size, fileId) pairs in the order appended; never pruned.
    std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, std::string>>> contentIndex;
    // Guards every field. Plain, not recursive: no operation takes it twice.
    std::mutex mutex;
    // Raised by every acquisition, registration and relink; wraps at 2^32.
    uint32_t generation = 0;
    // Source of the bytes of new ids; nullptr means RandomBytes. Tests swap in
    // a scripted source to force clashes and failures.
    bool (*drawRandomBytes)(void* buffer, uint32_t count) = nullptr;

    // Locks. The id of the content (hash, size): an existing one (its primary
    // path is returned and path is remembered as a known path) or a freshly
    // drawn one. A new id never repeats an id the registry holds. When no id
    // can be drawn (the random source failed) the record's fileId is empty
    // and the registry is unchanged.
    FileIdRecord AcquireId(const std::string& path, uint64_t hash, uint64_t size);

    // Locks. The path at which the file of fileId (or the id it is an alias
    // of) exists now, or empty when it is missing or the id is unknown.
    std::string Resolve(const std::string& fileId);

    // Caller holds mutex. Within one generation answers from the last result
    // without touching the file system; otherwise checks the primary path,
    // then the known paths (the first one of the right size becomes primary).
    std::string ResolveEntry(FileIdentity& identity);

    // [relinking] Return codes of the single-file relinks.
    static constexpr int32_t kRelinkDone = 0;
    static constexpr int32_t kRelinkOtherContent = 1; // the registry knows another content for the id
    static constexpr int32_t kRelinkUnreadable = 2;   // the chosen file could not be hashed
    static constexpr int32_t kRelinkUnknownId = 3;

    // Locks (after hashing the file without the lock). Points fileId at the
    // chosen file when its content is the id's (or the id's content was never
    // read, which the file then gives it); any other content changes nothing.
    int32_t RelinkFile(const std::string& fileId, const std::string& path);

    // Locks. As RelinkFile without the content check: the id takes the
    // file's content, size and path and forgets its other known paths.
    int32_t RelinkPath(const std::string& fileId, const std::string& path);

    // Locks. Every identity checks the disk again; the number of identities
    // that were missing at their last resolve and are found now.
    int32_t RelinkFiles();

    // Looks through folder and its sub-folders for missing sources: by
    // content (hash and size) for ids whose content is known, by exact file
    // name for ids known only by path. Only files of a wanted size or name
    // are hashed; extensionFilter (optional) is given the lower-case
    // extension with its dot. Walks and hashes without the lock and takes it
    // per candidate file, so resolving goes on meanwhile. Returns how many
    // identities were relinked (each at most once per walk; several may take
    // one file); 0 when nothing is missing or the folder cannot be walked.
    int32_t RelinkFolder(const std::string& folder, bool (*extensionFilter)(const std::string& extension) = nullptr);
};

// The registry of the whole run. Created before main, never cleared and never
// destroyed: a scan, refresh or index load that a global's destructor joins
// at exit still registers files while the other globals are torn down. Every
// entry point below locks its mutex (or says the caller holds it).
extern FileIdRegistry& gFileIdRegistry;
FileIdRegistry& GetFileIdRegistry();

// True for exactly 16 characters of 0-9 / a-f. Ids read from any outside
// document must pass this before they reach the registry or an index row.
bool IsValidFileId(std::string_view fileId);
// The id when it is valid, else "": a document's id in any other form (which
// could smuggle tabs or line breaks into index rows) is dropped, and the file
// is identified again from its content.
std::string ValidFileIdOrEmpty(std::string_view fileId);

// Content hash of a regular file: FNV-1a-64 (offset basis 0x14650fb0739d0383,
// prime 0x100000001b3) over its first 64 KiB, then its last 64 KiB (the two
// overlap for files under 128 KiB; a file up to 64 KiB is hashed once), then
// the size as 8 bytes least significant first; 0 becomes 1. False (outputs
// untouched) when the path is not a regular file or cannot be read in full.
// No lock; any thread (each thread keeps its own 64 KiB buffer). Inside a
// FileHashMemoScope a path already hashed on this thread is not read again.
constexpr size_t kFileIdBlockBytes = 65536; // each of the two hashed blocks
bool ComputeFileId(const std::string& path, uint64_t& hash, uint64_t& size);

// While one lives, ComputeFileId on the thread that made it answers a file it
// has already hashed (the same device, inode, size and change times, by
// whatever path) with that first answer instead of reading it again. A
// document reader holds one for one read: an older project without file ids
// (or a damaged one) can name one large file thousands of times, and every
// reading costs 128 KiB of I/O and hashing. Only successful answers are kept.
// An inner scope on the same thread leaves the outer one in charge.
class FileHashMemoScope {
public:
    using FileKey = std::array<uint64_t, 7>;
    using Answers = std::map<FileKey, std::pair<uint64_t, uint64_t>>; // -> (hash, size)

    FileHashMemoScope();
    ~FileHashMemoScope();
    FileHashMemoScope(const FileHashMemoScope&) = delete;
    FileHashMemoScope& operator=(const FileHashMemoScope&) = delete;

private:
    Answers answers_;
    bool active_ = false; // false for an inner scope
};

// Hashes the file outside the lock, then AcquireId. On failure the record
// {empty fileId, path, 0, 0} and the registry is not touched.
FileIdRecord AcquireFileId(FileIdRegistry& registry, const std::string& path);

// Locks. The current path of the file with fileId as the registry knows it;
// empty when the id is empty, unknown or its file is missing (callers then
// keep lastPath, which is only what they knew before). A well-formed id the
// registry does not know yet is registered with lastPath (when not empty)
// and no content, so a later relink can find it by its file name.
std::string ResolveSourcePath(FileIdRegistry& registry, const std::string& fileId, const std::string& lastPath);

// Locks when it asks the registry. The path a pinned sound should be read
// from: path itself while a file is there, else the id's current path, else
// path. Two copies of one sound share an id (the id names content), so a
// copy that is still in place must keep its own path rather than be
// redirected to the id's primary path.
std::string CurrentSourcePath(FileIdRegistry& registry, const std::string& fileId, const std::string& path);

// Locks (unless the id is empty or malformed: such a record is dropped
// without locking). Registers an id/path pair met in a document or index:
// fills in the content of a known id, makes an unknown id of known content
// an alias of the surviving id, or adds a new entry.
void RegisterSource(FileIdRegistry& registry, const FileIdRecord& record);

// Locks. Fills out with {surviving id, primary path, hash, size} and returns
// true when the registry holds fileId (directly or as an alias); otherwise
// false with out untouched.
bool LookupFileIdentity(FileIdRegistry& registry, const std::string& fileId, FileIdRecord& out);

// Caller holds registry.mutex. The surviving id of an alias, else fileId.
std::string CanonicalFileId(const FileIdRegistry& registry, const std::string& fileId);

// Caller holds registry.mutex. The first registered id of content
// (hash, size) that is still in identities; empty when none or hash is 0.
std::string FindFileIdEntry(const FileIdRegistry& registry, uint64_t hash, uint64_t size);

// Caller holds registry.mutex. Remembers path as a known path of identity,
// unless it is empty, the primary path, already known or the list is full.
void NoteFileIdentity(FileIdRegistry& registry, FileIdentity& identity, const std::string& path);

// No lock. True when path names an existing regular file whose size equals
// the identity's size (or the identity's size is 0).
bool LocalFileMatches(const std::string& path, const FileIdentity& identity);

// Reads the libraries, not the registry (UI thread). The description of the
// first library sound whose fileId or path matches the non-empty argument;
// empty while a scan runs or when none matches.
std::string LookupFileText(const std::string& fileId, const std::string& path);
