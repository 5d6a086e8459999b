// Opening and closing a delivery's AAF file, with the export log's lines.
#include "interchange/AafWriteContext.h"

#include <cstdio>

namespace {

// Prints nothing when file is null or its last error text is empty, so the failure line printed
// before it can stand alone.
void PrintReason(const AafFile* file) {
    if (file && !AafLastError(*file).empty()) std::printf("[AAF] %s\n", AafLastError(*file).c_str());
}

} // namespace

bool OpenNewAafFile(AafWriteContext& out, const std::string& path) {
    // A fresh context drops pointers left by an earlier write. After a failure below, the members
    // not yet reached are null instead of pointing into the previous file.
    out = AafWriteContext{};
    AafProductIdentification ident;
    ident.companyName = u"Quillfen";
    ident.productName = u"Quillfen";
    ident.productVersion = {1, 0, 0, 0, 0};
    ident.platform = u"Linux";
    const AafHr hr = AafFileOpenNewModify(path, ident, out.file);
    if (hr != kAafOk || !out.file) {
        // The step through uint32_t keeps the code at eight hex digits; a negative value widened
        // straight to a 64-bit unsigned long would print sixteen.
        std::printf("[AAF] OpenNewModifyEx FAILED hr=0x%08lX path='%s'\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)),
                    path.c_str());
        return false;
    }
    out.header = AafGetHeader(*out.file);
    if (!out.header) {
        // AafGetHeader hands back a pointer and no result code, so a fixed code fills the log
        // line.
        std::printf("[AAF] GetHeader FAILED hr=0x%08lX\n", static_cast<unsigned long>(static_cast<uint32_t>(kAafErrNotOpen)));
        return false;
    }
    out.dictionary = AafGetDictionary(*out.file);
    if (!out.dictionary) {
        std::printf("[AAF] GetDictionary FAILED hr=0x%08lX\n", static_cast<unsigned long>(static_cast<uint32_t>(kAafErrNotOpen)));
        return false;
    }
    out.soundDef = AafLookupDataDef(*out.file, kAafDataDefSound);
    if (!out.soundDef) {
        std::printf("[AAF] LookupDataDef FAILED hr=0x%08lX\n", static_cast<unsigned long>(static_cast<uint32_t>(kAafErrNotFound)));
        return false;
    }
    return true;
}

bool SaveAndCloseAafFile(AafWriteContext& context) {
    if (!context.file) {
        std::printf("[AAF] Save FAILED hr=0x%08lX\n", static_cast<unsigned long>(static_cast<uint32_t>(kAafErrNotOpen)));
        return false;
    }
    AafHr hr = AafSave(*context.file);
    if (hr != kAafOk) {
        std::printf("[AAF] Save FAILED hr=0x%08lX\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        // The early return leaves the file in context.file, which is why its error text can still
        // be read here.
        PrintReason(context.file.get());
        return false;
    }
    hr = AafClose(*context.file);
    if (hr != kAafOk) {
        std::printf("[AAF] Close FAILED hr=0x%08lX\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        PrintReason(context.file.get());
        return false;
    }
    return true;
}
