// Sessions the engine really rendered, for the export tests: sound files
// generated on disk, one event per layer, the layers, and a private engine
// (no audio device) filled by the program's own cache rebuild, so the blocks
// carry the fades, gains, placements and pitch the render gives them.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Document.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One layer of a rendered session.
struct SessionLayer {
    std::string path;          // an existing sound file
    float startTime = 0.0f;    // timeline seconds
    float duration = 1.0f;     // seconds of timeline and of source
    float sourceOffset = 0.0f; // seconds into the file
    int32_t group = 0;         // bus
    int32_t fmt = 0;           // 0 renders mono, 1 stereo
    float pitchShift = 0.0f;   // semitones
    bool manualPan = false;    // the event's placement is set by hand
    float panX = 0.0f, panY = 1.0f, panZ = 0.0f;
};

// Fills document with one Spot event and one plain layer per entry and
// renders them into engine with RebuildCache at 48 kHz (the project rate is
// set to 48 kHz). The blocks end up in result order.
void RenderSession(const std::vector<SessionLayer>& layers, Document& document, AudioEngine& engine);

// A first-order B-format file in the ".amb" convention: the
// WAVE_FORMAT_EXTENSIBLE B-format GUID, no channel labels, channels W, X,
// Y, Z: a 500 Hz tone of `seconds`, each channel at its own level (W 1,
// X 0.75, Y 0.5, Z 0.25 × 0.4), so W, Y, Z, X read √2 (the readers bring
// the convention's W back to full level), 0.5, 0.25, 0.75.
bool WriteBFormatTone(const std::string& path, double seconds);

// Every regular file under folder (recursively), by path relative to it,
// with what differs between two deliveries of the same session blanked in
// each bext chunk: the print token, the origination date and time, and the
// coding history, which names the print. Everything else is compared as
// written.
std::map<std::string, std::vector<uint8_t>> DeliveredFilesUnder(const std::string& folder);

// The files under folder (recursively) that a delivery records a print for:
// the AAF and every WAV but the AAF's own clip files under "Audio Files".
// The status counts those clip files and the delivery report too.
size_t PrintedFilesUnder(const std::string& folder);

// The body of the first chunk `id` of a RIFF/WAVE file's bytes; empty when
// there is none.
std::vector<uint8_t> RiffChunkBytes(const std::vector<uint8_t>& file, const char* id);

// The AAF's essence writer (gAafEssenceWriter's signature), held while
// gHoldAafEssences is set: a test's export surely runs while the test acts.
extern std::atomic<bool> gHoldAafEssences;
bool HeldAafEssenceWriter(const std::string& path, const float* samples, int64_t frames, int32_t rate, double start,
                          const char* description);

// After a test's export: releases a held essence writer, joins the export
// job and puts the program's own essence writer back.
void EndHeldExport();

// The window's frames (ServeExportJob) until the running export has ended,
// at most two minutes. True when it ended.
bool ServeExportToEnd();
