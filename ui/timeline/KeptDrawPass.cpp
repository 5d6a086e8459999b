// Writing a kept stretch of a draw list again (see KeptDrawPass.h).
#include "ui/timeline/KeptDrawPass.h"

#include <imgui_internal.h>

#include <cstring>

PassStart MarkPassStart(const ImDrawList* list) {
    return PassStart{list->VtxBuffer.Size, list->IdxBuffer.Size, list->CmdBuffer.Size, list->_VtxCurrentIdx,
                     list->CmdBuffer.back().ElemCount, list->CmdBuffer.back().VtxOffset};
}

bool ReplayDrawPass(ImDrawList* list, KeptDrawPass& k, const std::vector<uint64_t>& key, int frame) {
    if (!k.valid || k.frame + 1 != frame || k.key != key) return false;
    const ImDrawCmdHeader& at = list->_CmdHeader;
    if (std::memcmp(&at.ClipRect, &k.clipRect, sizeof k.clipRect) != 0 || at.TextureId != k.texture) return false;
    const int vertices = (int)k.vertices.size(), indices = (int)k.indices.size();
    // Within one command the indices follow the list's vertex count. A pass
    // that opened commands of its own (past the 16-bit index range) splits
    // where the count decides, so it is written again only from the count
    // it started at; otherwise it would have to split elsewhere.
    if (!k.commands.empty() ? list->_VtxCurrentIdx != k.firstIndex
                            : sizeof(ImDrawIdx) == 2 && (list->Flags & ImDrawListFlags_AllowVtxOffset) &&
                                  list->_VtxCurrentIdx + (unsigned int)vertices >= (1u << 16))
        return false;
    k.frame = frame;
    const int vtxStart = list->VtxBuffer.Size, idxStart = list->IdxBuffer.Size;
    list->VtxBuffer.resize(vtxStart + vertices);
    list->IdxBuffer.resize(idxStart + indices);
    if (vertices > 0) std::memcpy(list->VtxBuffer.Data + vtxStart, k.vertices.data(), (size_t)vertices * sizeof(ImDrawVert));
    const unsigned int shift = list->_VtxCurrentIdx - k.firstIndex;
    for (int n = 0; n < indices; ++n) list->IdxBuffer.Data[idxStart + n] = (ImDrawIdx)(k.indices[(size_t)n] + shift);
    list->CmdBuffer.back().ElemCount += k.firstElements;
    const unsigned int offset = list->_CmdHeader.VtxOffset;
    for (ImDrawCmd c : k.commands) {
        c.VtxOffset += offset;
        c.IdxOffset += (unsigned int)idxStart;
        list->CmdBuffer.push_back(c);
    }
    if (!k.commands.empty()) list->_CmdHeader.VtxOffset = list->CmdBuffer.back().VtxOffset;
    list->_VtxCurrentIdx += (unsigned int)vertices - k.droppedIndex;
    list->_VtxWritePtr = list->VtxBuffer.Data + list->VtxBuffer.Size;
    list->_IdxWritePtr = list->IdxBuffer.Data + list->IdxBuffer.Size;
    return true;
}

void KeepDrawPass(const ImDrawList* list, const PassStart& start, KeptDrawPass& k, std::vector<uint64_t>& key,
                  int frame) {
    const ImDrawCmd& first = list->CmdBuffer[start.commands - 1];
    k.frame = frame;
    k.key.swap(key);
    // An empty command at the start takes the new offset in place: not kept.
    k.valid = first.VtxOffset == start.vtxOffset && !first.UserCallback;
    if (!k.valid) return;
    k.clipRect = list->_CmdHeader.ClipRect;
    k.texture = list->_CmdHeader.TextureId;
    k.firstIndex = start.firstIndex;
    k.firstElements = first.ElemCount - start.elements;
    k.commands.assign(list->CmdBuffer.Data + start.commands, list->CmdBuffer.Data + list->CmdBuffer.Size);
    // A command opened on a new clip rectangle keeps the offset the pass
    // started with; one opened past the index range starts at its vertex.
    // Both follow from the offset at the start.
    for (ImDrawCmd& c : k.commands) {
        c.VtxOffset -= start.vtxOffset;
        c.IdxOffset -= (unsigned int)start.indices;
    }
    // The count restarts with each new command.
    const unsigned int written = (unsigned int)(list->VtxBuffer.Size - start.vertices);
    k.droppedIndex = start.firstIndex + written - list->_VtxCurrentIdx;
    k.vertices.assign(list->VtxBuffer.Data + start.vertices, list->VtxBuffer.Data + list->VtxBuffer.Size);
    k.indices.assign(list->IdxBuffer.Data + start.indices, list->IdxBuffer.Data + list->IdxBuffer.Size);
}

void NoteDrawPass(KeptDrawPass& k, std::vector<uint64_t>& key, int frame, bool keepable) {
    k.valid = false;
    k.key.swap(key);
    k.frame = keepable ? frame : -1;
}

void AppendListKey(std::vector<uint64_t>& key, const ImDrawList* list) {
    key.insert(key.end(), {(uint64_t)list->Flags, (uint64_t)(uintptr_t)list->_Data,
                           KeyBits(list->_Data->TexUvWhitePixel.x), KeyBits(list->_Data->TexUvWhitePixel.y),
                           (uint64_t)(uintptr_t)list->_Data->TexUvLines, KeyBits(list->_Data->CurveTessellationTol),
                           KeyBits(list->_Data->CircleSegmentMaxError)});
}
