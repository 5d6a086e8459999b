// Reading the rendered frame back: the busy overlay's backdrop (a texture
// copy of the back buffer) and PNG captures of the frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Copies the back buffer (width x height pixels) into the backdrop texture,
// reused while the size stays, and hands it to the busy overlay
// (gUIState.workers.busyBackdrop); clears captureRequested. Call after rendering,
// before presenting. A failure leaves the request for the next frame.
void CaptureBackbuffer(int width, int height);

// Writes the back buffer as an RGBA PNG, top row first, through an atomic
// write. False when the pixels cannot be read or the file not written.
bool SaveBackbufferPng(const std::string& path, int width, int height);

// The project's thumbnail: the back buffer scaled to kThumbnailWidth pixels
// wide (never enlarged), written as a PNG through an atomic write.
inline constexpr int kThumbnailWidth = 400;
bool CaptureThumbnail(const std::string& path, int width, int height);

// Box-filters RGBA pixels (rows of width x 4 bytes) down to targetWidth
// pixels wide, keeping the aspect.
void ScaleRgbaToWidth(const std::vector<unsigned char>& rgba, int width, int height, int targetWidth,
                      std::vector<unsigned char>& out, int& outWidth, int& outHeight);

// Releases the backdrop texture (before the context goes).
void ReleaseBackbufferCapture();

// A texture with a full mip chain from width x height RGBA pixels (rows of
// width x 4 bytes), as a Dear ImGui texture id; 0 on failure or for an
// empty picture. UI thread, with the window's context current.
uintptr_t CreateTextureFromPixels(const unsigned char* rgba, int width, int height);
void DestroyTexture(uintptr_t texture);
