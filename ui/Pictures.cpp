// Pictures through stb (see Pictures.h).
#include "ui/Pictures.h"

#include "model/AtomicWrite.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstring>
#include <memory>

// Both directions keep the same size cap. Loading checks it on the header and again on the decoded
// size, since the file is opened twice and may change in between. Saving encodes the whole PNG in
// memory first, so a failed encode leaves whatever is at the path untouched.
bool LoadPicturePixels(const std::string& path, PicturePixels& picture) {
    picture = PicturePixels{};
    int w = 0, h = 0, channels = 0;
    // The header alone first: the size cap holds before any pixel memory.
    if (!stbi_info(path.c_str(), &w, &h, &channels) || w <= 0 || h <= 0 || w > kMaxPictureSide ||
        h > kMaxPictureSide)
        return false;
    // The 4 makes stb deliver RGBA whatever the file holds; channels still reports the file's own
    // count.
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load(path.c_str(), &w, &h, &channels, 4),
                                                           stbi_image_free);
    if (!pixels || w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide)
        return false;
    // At the cap this is 16384 x 16384 x 4 bytes, 1 GiB.
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    picture.rgba.assign(pixels.get(), pixels.get() + bytes);
    picture.width = w;
    picture.height = h;
    return true;
}

bool SavePng(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height) {
    if (!rgba || width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
        return false;
    std::string png;
    auto append = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
    };
    if (!stbi_write_png_to_func(append, &png, width, height, 4, rgba, width * 4))
        return false;
    return AtomicWriteFile(path, png);
}
