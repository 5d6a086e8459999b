// A Dear ImGui context without a renderer for the drawing benchmarks: the
// built-in font, a 1920 x 1080 display at 60 frames a second, and draw lists
// past 64k vertices as the OpenGL 3 back-end allows.
#pragma once

class BenchImGuiContext {
public:
    BenchImGuiContext();
    ~BenchImGuiContext();
    BenchImGuiContext(const BenchImGuiContext&) = delete;
    BenchImGuiContext& operator=(const BenchImGuiContext&) = delete;
};

// One frame with one empty window: the peer the drawing benchmarks are
// measured against, run on the same context.
void BareImGuiFrame();
