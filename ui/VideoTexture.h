// The video frame's OpenGL texture: fills the video library's texture hooks
// so the player's newest frame is uploaded on the UI thread.
#pragma once

// Installs create/upload/destroy hooks into gVideoTextureHooks. Call once
// after the OpenGL context is current (start-up); UI thread only.
void InstallVideoTextureHooks();
