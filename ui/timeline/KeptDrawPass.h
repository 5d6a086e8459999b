// A stretch of a draw list kept from one frame to be written again the next:
// while a user reads the timeline the lanes draw the same vertices every
// frame, and a zoomed-out film makes that costly. Each lane decides what its
// stretch reads (the key) and whether it may be kept; this writes the kept
// vertices, indices and commands back so that the list ends up byte for
// byte as a fresh draw would have left it.
#pragma once

#include <imgui.h>

#include <bit>
#include <cstdint>
#include <vector>

struct KeptDrawPass {
    bool valid = false;
    int frame = -1;
    std::vector<uint64_t> key;  // what the stretch read
    ImVec4 clipRect;
    ImTextureID texture = nullptr;
    unsigned int firstIndex = 0;     // the list's index base at the pass start
    unsigned int firstElements = 0;  // indices added to the command open at the start
    unsigned int droppedIndex = 0;   // how far the index base fell back on new commands
    std::vector<ImDrawCmd> commands;  // the commands the pass opened: vertex offsets from the one it
                                      // started with, index offsets from its first index
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
};

// Where a pass starts in the list.
struct PassStart {
    int vertices = 0, indices = 0, commands = 0;
    unsigned int firstIndex = 0, elements = 0, vtxOffset = 0;
};
PassStart MarkPassStart(const ImDrawList* list);

// Whether the pass was kept the frame before `frame` with this key: only
// then is it worth writing again (or, while drawn twice alike, keeping).
inline bool KeptLastFrame(const KeptDrawPass& k, const std::vector<uint64_t>& key, int frame) {
    return k.frame + 1 == frame && k.key == key;
}

// Appends the kept pass when it is valid, was kept the frame before with the
// same key and fits where the list stands; returns whether it did.
bool ReplayDrawPass(ImDrawList* list, KeptDrawPass& k, const std::vector<uint64_t>& key, int frame);

// Keeps the pass drawn since `start` (its key taken from `key`).
void KeepDrawPass(const ImDrawList* list, const PassStart& start, KeptDrawPass& k, std::vector<uint64_t>& key,
                  int frame);

// Records a pass drawn but not kept: the next frame with the same key keeps
// its pass; any other forgets it.
void NoteDrawPass(KeptDrawPass& k, std::vector<uint64_t>& key, int frame, bool keepable);

// The bits of a float as a key word.
inline uint64_t KeyBits(float v) { return std::bit_cast<uint32_t>(v); }

// What every pass reads of the list itself.
void AppendListKey(std::vector<uint64_t>& key, const ImDrawList* list);
