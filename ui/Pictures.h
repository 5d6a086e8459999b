// Pictures from files: decoded with stb into RGBA pixels (rows top to
// bottom, 4 bytes a pixel, packed), and written back as PNG. A picture larger
// than kMaxPictureSide on either side is refused before it is decoded, so a
// damaged or hostile file cannot ask for gigabytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kMaxPictureSide = 16384;

struct PicturePixels {
    std::vector<uint8_t> rgba;
    int32_t width = 0, height = 0;
};

// False (and picture emptied) when the file is missing, unreadable, not a
// picture, too large or fails to decode: never an invisible picture.
bool LoadPicturePixels(const std::string& path, PicturePixels& picture);

// Writes rgba (width x height x 4 bytes) as a PNG, replacing path atomically.
bool SavePng(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height);
