/*
 * Writes thin vertical lines, small triangles and batches of rectangles directly into an ImGui
 * draw list's vertex and index buffers. Each writer reserves its space, fills it through the
 * list's write pointers, then moves the pointers and the running vertex index on by exactly what
 * it reserved. The line and triangle writers repeat the arithmetic of ImGui's own anti-aliased
 * paths, down to the order of operations, and hand the cases they do not cover to AddLine or
 * AddTriangleFilled. The list is the only state they share, so calls may be mixed freely with
 * ordinary ImGui drawing.
 */
#include "ui/timeline/PrimWriters.h"

#include <imgui_internal.h>

#include <algorithm>

void AddVerticalLine(ImDrawList* list, float x, float y0, float y1, ImU32 colour, float thickness) {
    if ((colour & IM_COL32_A_MASK) == 0) return;
    // The textured path needs a whole width that has an entry in the line texture: 2.0 passes,
    // while 2.5 truncates to 2, no longer matches and goes to AddLine. The upper limit also keeps
    // the TexUvLines lookup below in range.
    const int whole = (int)std::max(thickness, 1.0f);
    const bool textured = (list->Flags & ImDrawListFlags_AntiAliasedLines) &&
                          (list->Flags & ImDrawListFlags_AntiAliasedLinesUseTex) && thickness >= 1.0f &&
                          (float)whole == thickness && whole < IM_DRAWLIST_TEX_LINES_WIDTH_MAX &&
                          list->_FringeScale == 1.0f && y1 != y0;
    if (!textured) {
        list->AddLine(ImVec2(x, y0), ImVec2(x, y1), colour, thickness);
        return;
    }
    // The line's two points as AddLine places them, and its unit normal.
    const ImVec2 p0(x + 0.5f, y0 + 0.5f), p1(x + 0.5f, y1 + 0.5f);
    float dx = p1.x - p0.x, dy = p1.y - p0.y;
    const float d2 = dx * dx + dy * dy;
    if (d2 > 0.0f) {
        // The list's own reciprocal square root (the approximate one on
        // SSE): the normal must come out bit for bit as the list's.
        const float inv = ImRsqrt(d2);
        dx *= inv;
        dy *= inv;
    }
    const ImVec2 normal(dy, -dx);
    // The quad reaches one pixel past the line on each side, for the soft edge held in the
    // texture. A line of thickness 1 drawn downwards at x = 10 has its centre at 10.5 and its
    // corners at 12 and 9.
    const float half = thickness * 0.5f + 1.0f;
    // The end's offset: the mean of two equal normals, scaled back to unit
    // length the way the list limits it at sharp corners.
    float mx = (normal.x + normal.x) * 0.5f, my = (normal.y + normal.y) * 0.5f;
    // This is not a needless step: the approximate root can leave the normal slightly off unit
    // length, so the end's offset may differ in its last bits from the start's, just as in the
    // list's own path.
    const float m2 = mx * mx + my * my;
    if (m2 > 0.000001f) {
        const float inv2 = std::min(1.0f / m2, 100.0f);
        mx *= inv2;
        my *= inv2;
    }
    mx *= half;
    my *= half;
    const ImVec2 start(normal.x * half, normal.y * half);
    // The reservation must come before the index base and the pointers are read, since it can grow
    // the buffers and start a new command whose indices begin at zero again.
    list->PrimReserve(6, 4);
    const ImDrawIdx first = (ImDrawIdx)list->_VtxCurrentIdx;
    ImDrawIdx* idx = list->_IdxWritePtr;
    idx[0] = (ImDrawIdx)(first + 2);
    idx[1] = first;
    idx[2] = (ImDrawIdx)(first + 1);
    idx[3] = (ImDrawIdx)(first + 3);
    idx[4] = (ImDrawIdx)(first + 1);
    idx[5] = (ImDrawIdx)(first + 2);
    list->_IdxWritePtr += 6;
    const ImVec4 uvs = list->_Data->TexUvLines[whole];
    const ImVec2 uv0(uvs.x, uvs.y), uv1(uvs.z, uvs.w);
    ImDrawVert* v = list->_VtxWritePtr;
    v[0].pos = ImVec2(p0.x + start.x, p0.y + start.y);
    v[0].uv = uv0;
    v[0].col = colour;
    v[1].pos = ImVec2(p0.x - start.x, p0.y - start.y);
    v[1].uv = uv1;
    v[1].col = colour;
    v[2].pos = ImVec2(p1.x + mx, p1.y + my);
    v[2].uv = uv0;
    v[2].col = colour;
    v[3].pos = ImVec2(p1.x - mx, p1.y - my);
    v[3].uv = uv1;
    v[3].col = colour;
    list->_VtxWritePtr += 4;
    list->_VtxCurrentIdx += 4;
}

void AddFilledTriangle(ImDrawList* list, ImVec2 a, ImVec2 b, ImVec2 c, ImU32 colour) {
    if ((colour & IM_COL32_A_MASK) == 0) return;
    if (!(list->Flags & ImDrawListFlags_AntiAliasedFill)) {
        list->AddTriangleFilled(a, b, c, colour);
        return;
    }
    const ImVec2 points[3] = {a, b, c};
    // Each edge's unit normal, kept at the edge's first point.
    ImVec2 normals[3];
    // Visits the edges 2-0, 0-1 and 1-2 by trailing i0 one corner behind i1. An edge of zero
    // length keeps a zero normal. The normals point outwards when the corners run clockwise on
    // screen.
    for (int i0 = 2, i1 = 0; i1 < 3; i0 = i1++) {
        float dx = points[i1].x - points[i0].x, dy = points[i1].y - points[i0].y;
        const float d2 = dx * dx + dy * dy;
        if (d2 > 0.0f) {
            const float inv = ImRsqrt(d2);
            dx *= inv;
            dy *= inv;
        }
        normals[i0] = ImVec2(dy, -dx);
    }
    const float fringe = list->_FringeScale;
    // The outer ring has the same colour with zero alpha, so the edge fades out without shifting
    // its hue.
    const ImU32 clear = colour & ~IM_COL32_A_MASK;
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    list->PrimReserve(3 + 3 * 6, 6);
    // Inner and outer vertices alternate, so corner i has its inner vertex at inner + 2i and its
    // outer one at outer + 2i. That is why the solid triangle uses the offsets 0, 2 and 4.
    const unsigned int inner = list->_VtxCurrentIdx, outer = inner + 1;
    ImDrawIdx* idx = list->_IdxWritePtr;
    idx[0] = (ImDrawIdx)inner;
    idx[1] = (ImDrawIdx)(inner + 2);
    idx[2] = (ImDrawIdx)(inner + 4);
    idx += 3;
    ImDrawVert* v = list->_VtxWritePtr;
    for (int i0 = 2, i1 = 0; i1 < 3; i0 = i1++) {
        // The corner's offset: the mean of its two edges' normals, scaled
        // back the way the list limits it at sharp corners.
        float mx = (normals[i0].x + normals[i1].x) * 0.5f, my = (normals[i0].y + normals[i1].y) * 0.5f;
        const float m2 = mx * mx + my * my;
        // At a right angle the normals (1,0) and (0,1) average to (0.5,0.5) with a squared length
        // of 0.5; dividing by that gives (1,1), and half a fringe of 1 moves the corner by 0.5
        // each way. Nearly opposite normals cancel out and skip the division.
        if (m2 > 0.000001f) {
            const float inv2 = std::min(1.0f / m2, 100.0f);
            mx *= inv2;
            my *= inv2;
        }
        mx *= fringe * 0.5f;
        my *= fringe * 0.5f;
        v[0].pos = ImVec2(points[i1].x - mx, points[i1].y - my);
        v[0].uv = uv;
        v[0].col = colour;
        v[1].pos = ImVec2(points[i1].x + mx, points[i1].y + my);
        v[1].uv = uv;
        v[1].col = clear;
        v += 2;
        idx[0] = (ImDrawIdx)(inner + (i1 << 1));
        idx[1] = (ImDrawIdx)(inner + (i0 << 1));
        idx[2] = (ImDrawIdx)(outer + (i0 << 1));
        idx[3] = (ImDrawIdx)(outer + (i0 << 1));
        idx[4] = (ImDrawIdx)(outer + (i1 << 1));
        idx[5] = (ImDrawIdx)(inner + (i1 << 1));
        idx += 6;
    }
    list->_IdxWritePtr = idx;
    list->_VtxWritePtr = v;
    list->_VtxCurrentIdx += 6;
}

void WritePlainRects(ImDrawList* list, const std::vector<PlainRect>& rects, size_t from) {
    // One reservation stays within one command, so it must fit 16-bit indices by itself: 8,192
    // rectangles take 32,768 vertices. A list of 20,000 goes out as 8,192, 8,192 and 3,616.
    constexpr size_t kChunk = 8192;
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    for (size_t at = from; at < rects.size(); at += kChunk) {
        const size_t n = std::min(kChunk, rects.size() - at);
        list->PrimReserve((int)n * 6, (int)n * 4);
        // Read afresh for each chunk, because the reservation just made may have moved the buffers
        // or reset the index base.
        ImDrawVert* v = list->_VtxWritePtr;
        ImDrawIdx* x = list->_IdxWritePtr;
        unsigned int idx = list->_VtxCurrentIdx;
        for (size_t k = at; k < at + n; ++k, v += 4, x += 6, idx += 4) {
            const PlainRect& b = rects[k];
            x[0] = (ImDrawIdx)idx;
            x[1] = (ImDrawIdx)(idx + 1);
            x[2] = (ImDrawIdx)(idx + 2);
            x[3] = (ImDrawIdx)idx;
            x[4] = (ImDrawIdx)(idx + 2);
            x[5] = (ImDrawIdx)(idx + 3);
            v[0] = ImDrawVert{ImVec2(b.x0, b.y0), uv, b.colour};
            v[1] = ImDrawVert{ImVec2(b.x1, b.y0), uv, b.colour};
            v[2] = ImDrawVert{ImVec2(b.x1, b.y1), uv, b.colour};
            v[3] = ImDrawVert{ImVec2(b.x0, b.y1), uv, b.colour};
        }
        list->_VtxWritePtr = v;
        list->_IdxWritePtr = x;
        // The next reservation decides from this index whether a new command is needed, so it has
        // to be current before the loop goes round.
        list->_VtxCurrentIdx = idx;
    }
}
