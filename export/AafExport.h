// The AAF delivery: the fitted session as a folder a digital audio
// workstation opens, "<output>/<session>/<session>.aaf" beside "Audio
// Files" with one mono 24-bit Broadcast Wave essence per channel of every
// delivered clip. The export job calls ExportAafSession on its own thread.
//
// One call is one transaction: essences and the composition are written
// under temporary names and renamed into place only when everything was
// written, so a failed export (a full disk, a missing folder, a writer
// failure) leaves an earlier delivery in the same folder exactly as it was
// and adds nothing. The failure's reason is in gExportFailureReason. Given
// a delivery (the export job's, DeliveryCommit.h), the written files and
// the folders made are handed to it instead, to be put in place with the
// rest of the export.
#pragma once

#include "export/EssenceFiles.h"

#include <string>

struct AafExportResult {
    std::string aafPath;      // the written composition
    std::string contentPath;  // its staged file while a delivery holds it
    PrintIdentity identity;   // shared by every essence of the export
    std::vector<std::string> essencePaths;
    size_t clipCount = 0;
    // The fold comps that could not be made again and are not in it, by name.
    std::vector<std::string> compsLeftOut;
};

// True when the AAF file was written; result then names it. Empties the
// delivered-name list first and fills it with the delivered essences.
bool ExportAafSession(const AafExportOptions& options, AafExportResult* result = nullptr);

// The composition's markers: one per event, "<shape name>,<duration %.1f>"
// and ",<keywords>" when it has some, at the event's time.
std::vector<AafMarker> BuildAafMarkers(const AafExportOptions& options, const AafExportRun& run);
