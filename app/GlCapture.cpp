// Back-buffer read-back and textures from pixels (see GlCapture.h). Apart
// from glGenerateMipmap, which Mesa's libGL exports as well, only OpenGL 1.1
// entry points are used, so no loader is needed here.
#define GL_GLEXT_PROTOTYPES 1
#include "app/GlCapture.h"

#include "app/FrameLoop.h"
#include "model/AtomicWrite.h"
#include "model/UIState.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Takes pixels out of the OpenGL back buffer, into a texture for the busy overlay or through
// memory into a PNG file, and turns pixels in memory into textures. The backdrop path keeps one
// texture and its size in file-level state and reports through gUIState and gFrameSkip. The file
// path runs ReadBackbuffer, for thumbnails ScaleRgbaToWidth, then WritePng. The captures need the
// context current and the finished frame still in the back buffer, so they belong before the swap.
GLuint gBackdropTexture = 0;
int gBackdropW = 0, gBackdropH = 0;

// context is the std::string that WritePng passes in; appending keeps the PNG whole even if the
// encoder delivers it in several pieces.
void AppendPngBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

} // namespace

void CaptureBackbuffer(int width, int height) {
    if (width <= 0 || height <= 0)
        return;
    // The caller's 2D binding is put back before either exit, so drawing code that relies on it
    // does not notice the capture.
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    if (!gBackdropTexture)
        glGenTextures(1, &gBackdropTexture);
    glBindTexture(GL_TEXTURE_2D, gBackdropTexture);
    glReadBuffer(GL_BACK);
    // Storage is allocated only for a new size. After a failure or a release the size is 0 x 0,
    // which no valid capture matches, so that case allocates as well. The filters matter because
    // OpenGL's default minification filter expects mipmaps, and this texture has level 0 only.
    if (width != gBackdropW || height != gBackdropH) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, width, height, 0);
    } else {
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
    }
    const bool ok = glGetError() == GL_NO_ERROR;
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    // Forgetting the size makes the next capture allocate again. The texture name is kept for it,
    // and captureRequested stays set.
    if (!ok) {
        gBackdropW = gBackdropH = 0;
        return;
    }
    gBackdropW = width;
    gBackdropH = height;
    // The backdrop keeps its texture name across captures: its new pixels
    // must reach the screen even where the overlay's draw data repeats.
    ++gFrameSkip.textureEdits;
    gUIState.workers.busyBackdrop = gBackdropTexture;
    gUIState.workers.captureRequested = false;
}

namespace {

// The back buffer's pixels, top row first (OpenGL's rows run bottom-up).
bool ReadBackbuffer(int width, int height, std::vector<unsigned char>& out) {
    if (width <= 0 || height <= 0)
        return false;
    const size_t row = static_cast<size_t>(width) * 4;
    std::vector<unsigned char> pixels(row * static_cast<size_t>(height));
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    if (glGetError() != GL_NO_ERROR)
        return false;
    out.resize(pixels.size());
    // With height 3, output row 0 is source row 2, row 1 stays in place and row 2 is source row 0.
    for (int y = 0; y < height; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * row], &pixels[static_cast<size_t>(height - 1 - y) * row], row);
    return true;
}

// The PNG is encoded completely in memory first, so an encoding failure returns before the file is
// touched.
bool WritePng(const std::string& path, const std::vector<unsigned char>& rgba, int width, int height) {
    std::string png;
    if (!stbi_write_png_to_func(AppendPngBytes, &png, width, height, 4, rgba.data(), width * 4))
        return false;
    return AtomicWriteFile(path, png);
}

} // namespace

bool SaveBackbufferPng(const std::string& path, int width, int height) {
    std::vector<unsigned char> pixels;
    return ReadBackbuffer(width, height, pixels) && WritePng(path, pixels, width, height);
}

bool CaptureThumbnail(const std::string& path, int width, int height) {
    std::vector<unsigned char> pixels;
    if (!ReadBackbuffer(width, height, pixels))
        return false;
    std::vector<unsigned char> scaled;
    int w = 0, h = 0;
    ScaleRgbaToWidth(pixels, width, height, kThumbnailWidth, scaled, w, h);
    return WritePng(path, scaled, w, h);
}

void ScaleRgbaToWidth(const std::vector<unsigned char>& rgba, int width, int height, int targetWidth,
                      std::vector<unsigned char>& out, int& outWidth, int& outHeight) {
    // 1920 x 1080 with target 400 gives 400 x 225. A picture narrower than the target keeps its
    // width, and 4000 x 5 would come to 0 rows, so it is raised to 1. The product is taken in 64
    // bits to avoid overflow.
    outWidth = std::max(1, std::min(targetWidth, width));
    outHeight = std::max(1, static_cast<int>(static_cast<int64_t>(height) * outWidth / std::max(width, 1)));
    out.assign(static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight) * 4, 0);
    // Each thumbnail pixel is the mean of the source pixels it covers, so
    // thin lines fade instead of vanishing.
    for (int y = 0; y < outHeight; ++y) {
        // From 1080 rows to 225, output row 0 covers source rows 0 to 3 and row 1 covers 4 to 8.
        // One band ends where the next begins, so no row is lost or counted twice, and the minimum
        // of one row keeps n above zero.
        const int y0 = static_cast<int>(static_cast<int64_t>(y) * height / outHeight);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * height / outHeight));
        for (int x = 0; x < outWidth; ++x) {
            const int x0 = static_cast<int>(static_cast<int64_t>(x) * width / outWidth);
            const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * width / outWidth));
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += rgba[(static_cast<size_t>(sy) * static_cast<size_t>(width) + static_cast<size_t>(sx)) * 4 + static_cast<size_t>(c)];
            const uint32_t n = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
            // Adding n / 2 rounds to the nearest value: a sum of 10 over 4 pixels gives (10 + 2) /
            // 4 = 3, not 2.
            for (int c = 0; c < 4; ++c)
                out[(static_cast<size_t>(y) * static_cast<size_t>(outWidth) + static_cast<size_t>(x)) * 4 + static_cast<size_t>(c)] =
                    static_cast<unsigned char>((sum[c] + n / 2) / n);
        }
    }
}

// The overlay's copy of the id is cleared too, so it cannot draw with a deleted texture. A later
// capture starts afresh.
void ReleaseBackbufferCapture() {
    if (gBackdropTexture)
        glDeleteTextures(1, &gBackdropTexture);
    gBackdropTexture = 0;
    gBackdropW = gBackdropH = 0;
    gUIState.workers.busyBackdrop = 0;
}

uintptr_t CreateTextureFromPixels(const unsigned char* rgba, int width, int height) {
    if (!rgba || width <= 0 || height <= 0)
        return 0;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // The mipmaps are built from level 0, so this must follow the upload; the minification filter
    // set below samples them.
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    const bool ok = glGetError() == GL_NO_ERROR;
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    // The half-made texture is deleted here, since the caller gets only 0 and could not free it.
    if (!ok) {
        glDeleteTextures(1, &texture);
        return 0;
    }
    return texture;
}

void DestroyTexture(uintptr_t texture) {
    if (!texture)
        return;
    const GLuint id = static_cast<GLuint>(texture);
    glDeleteTextures(1, &id);
}
