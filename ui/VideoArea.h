// Video area: the left part of the upper band. Shows the reference video's
// frame at the playhead with a line of facts and an unload button, the
// progress of a video being opened, or a film icon that opens a video.
// It only requests opens and unloads; the frame driver performs them.
#pragma once

#include "model/UIState.h"

#include <imgui.h>

#include <cstdint>

struct UIState;
struct VideoPlayer;

// What the area needs from the frame: its size and place, the transport, and
// the look (theme colour table, fonts; a null font draws with the current).
struct VideoAreaView {
    float width = 0.0f;          // the layout's videoWidth
    float height = 0.0f;         // the layout's upperHeight
    float top = 0.0f;            // the layout's titleBarHeight
    bool hasVideo = false;       // the layout's hasVideo
    float playhead = 0.0f;       // timeline seconds
    bool playing = false;        // the transport runs
    bool dragHasVideo = false;   // a video file is being dragged over the window
    VideoOpenState openState = VideoOpenState::Idle;
    const char* openPath = "";   // the path being opened
    const uint32_t* theme = nullptr; // the theme colour table (0xAABBGGRR), at least 21 slots
    ImFont* fontSmall = nullptr;
    ImFont* fontBody = nullptr;
    ImFont* fontHeading = nullptr;
};

// What the user asked for this frame.
struct VideoAreaRequests {
    bool unload = false;   // the unload button was pressed: stop the transport
    bool pickVideo = false; // the film icon was clicked
};

// The picture's place in a W x H area: aspect-fitted and centred.
struct VideoFit {
    float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
};
VideoFit FitVideoFrame(float areaWidth, float areaHeight, int32_t frameWidth, int32_t frameHeight);

// Draws the area as a child window at (0, view.top). When not playing, seeks
// the player to the playhead every frame. UI thread.
VideoAreaRequests DrawVideoArea(const VideoAreaView& view, VideoPlayer& player);

// Acts on the requests: an unload sets state.video.unloadVideoRequest; a pick
// shows the video dialog and stores a chosen path in
// state.video.pendingVideoOpenPath. The caller stops the transport and the engine.
void ApplyVideoAreaRequests(const VideoAreaRequests& requests, UIState& state);
