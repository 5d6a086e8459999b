// The document a running job reads. A Build's inputs that it does not write
// itself, an export, a bounce and a variation render each take their own
// copy of what they need when they start, so that nothing the window does
// afterwards moves anything under them.
#pragma once

#include "model/Document.h"

// What a job reads of `live`: the project values (frame rate, start,
// duration, scale, the variation and alloy settings), the events, layers,
// user shapes, bus layout and banned files with their ids, taken under the
// edit lock (gEngineMutex) and live's layers lock, so that no edit or render
// is half made in it. Not the scenes, nor a build's memo: no job reads them.
// Window thread.
Document CopyDocumentForJob(Document& live);

// The values a Build reads but never writes, taken when it starts.
struct BuildInputs {
    float fps = 24.0f;
    float totalDuration = 30.0f;
};
BuildInputs BuildInputsOf(const Document& document);
