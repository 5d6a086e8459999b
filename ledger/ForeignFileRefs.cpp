// Verified registration of outside file references (see ForeignFileRefs.h).
#include "ledger/ForeignFileRefs.h"

#include "documents/FileRefs.h"
#include "library/FileIdRegistry.h"

#include <sys/stat.h>

namespace {

// stat follows symbolic links, so a link to a regular file counts as one.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool RegisterForeignFileRef(const std::string& fileId, const std::string& path, uint64_t claimedHash,
                            uint64_t claimedSize) {
    if (!IsValidFileId(fileId)) return false;
    FileIdRecord known;
    // Comes before the file is looked at, so a known id costs no hashing and keeps its record.
    if (LookupFileIdentity(gFileIdRegistry, fileId, known)) return false;

    FileIdRecord record;
    record.fileId = fileId;
    record.path = path;
    if (IsRegularFile(path)) {
        uint64_t hash = 0, size = 0;
        // A file that is present but cannot be hashed is refused, not registered by path alone.
        if (!ComputeFileId(path, hash, size)) return false;
        if (claimedHash != 0 && claimedHash != hash) return false;
        if (claimedSize != 0 && claimedSize != size) return false;
        // The measured values are stored, so a claim of 0 still ends up with real ones. With no
        // file, the claims are not copied at all.
        record.hash = hash;
        record.size = size;
    }
    RegisterSource(gFileIdRegistry, record);
    return true;
}

void RegisterForeignFileRefs(const JsonValue& refs) {
    for (const JsonValue& ref : refs.elements()) {
        const FileIdRecord claim = ReadFileRefJson(ref);
        if (claim.fileId.empty()) continue;
        // The result is ignored on purpose: one refused reference does not stop the rest.
        RegisterForeignFileRef(claim.fileId, claim.path, claim.hash, claim.size);
    }
}
