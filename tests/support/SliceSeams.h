// The delivery's slice seams (gExportSliceFrames, gExportWholeBuffers), put
// back as every test leaves them when the scope ends.
#pragma once

#include "export/WavExport.h"

#include <cstdint>

struct ScopedSliceSeams {
    int64_t slice = gExportSliceFrames;
    ~ScopedSliceSeams() {
        gExportSliceFrames = slice;
        gExportWholeBuffers = false;
    }
};
