// Opening, saving and closing the AAF file of one delivery, with the
// messages the export log shows when a step fails. The composition writer
// builds everything in between through AafFile.h.
#pragma once

#include "interchange/AafFile.h"

#include <string>

// The open AAF file, its header, its dictionary and the Sound data
// definition, held for one write.
struct AafWriteContext {
    AafFilePtr file;
    AafObject* header = nullptr;
    AafObject* dictionary = nullptr;
    AafObject* soundDef = nullptr;
};

// Opens a new file for path with the product identification "Quillfen" and
// looks up the header, the dictionary and the Sound data definition. On a
// failure prints "[AAF] OpenNewModifyEx FAILED hr=0x%08lX path='%s'" (or the
// GetHeader, GetDictionary, LookupDataDef line) and returns false.
bool OpenNewAafFile(AafWriteContext& out, const std::string& path);

// Save, then Close. Prints "[AAF] Save FAILED hr=0x%08lX" (Close is then
// skipped) or "[AAF] Close FAILED hr=0x%08lX", each followed by a line with
// the reason; true only when both succeed.
bool SaveAndCloseAafFile(AafWriteContext& context);
