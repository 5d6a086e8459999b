// Verified registration of outside file references (see ForeignFileRefs.h).
#include "ledger/ForeignFileRefs.h"

#include "library/FileIdRegistry.h"

#include <sys/stat.h>

namespace {

// Up to 16 hexadecimal digits; anything else 0 (no claim).
uint64_t ParseHexClaim(const std::string& text) {
    if (text.empty() || text.size() > 16) return 0;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return 0;
        value = value << 4 | uint64_t(digit);
    }
    return value;
}

// Decimal digits within 64 bits; anything else 0 (no claim).
uint64_t ParseDecimalClaim(const std::string& text) {
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool RegisterForeignFileRef(const std::string& fileId, const std::string& path, uint64_t claimedHash,
                            uint64_t claimedSize) {
    if (!IsValidFileId(fileId)) return false;
    FileIdRecord known;
    if (LookupFileIdentity(gFileIdRegistry, fileId, known)) return false;

    FileIdRecord record;
    record.fileId = fileId;
    record.path = path;
    if (IsRegularFile(path)) {
        uint64_t hash = 0, size = 0;
        if (!ComputeFileId(path, hash, size)) return false;
        if (claimedHash != 0 && claimedHash != hash) return false;
        if (claimedSize != 0 && claimedSize != size) return false;
        record.hash = hash;
        record.size = size;
    }
    RegisterSource(gFileIdRegistry, record);
    return true;
}

void RegisterForeignFileRefs(const JsonValue& refs) {
    for (const JsonValue& ref : refs.elements()) {
        const std::string& id = GetJsonString(ref, "id");
        if (id.empty()) continue;
        RegisterForeignFileRef(id, GetJsonString(ref, "path"), ParseHexClaim(GetJsonString(ref, "hash")),
                               ParseDecimalClaim(GetJsonString(ref, "size")));
    }
}
