// The video frame's OpenGL texture (see VideoTexture.h). RGBA8, linear
// filtering, clamped edges; rows arrive tightly packed.
#include "ui/VideoTexture.h"

#include "video/VideoPlayer.h"

#include <GL/gl.h>

// Fills three hooks that pass the texture's GL name around as a 64-bit number, with 0 meaning no
// texture. Create allocates storage, upload overwrites its pixels and destroy frees it, so an
// upload must fit the size given at creation. Each hook needs the OpenGL context to be current
// when it is called.
void InstallVideoTextureHooks() {
    gVideoTextureHooks.create = [](int32_t width, int32_t height) -> uint64_t {
        if (width < 1 || height < 1)
            return 0;
        GLuint texture = 0;
        glGenTextures(1, &texture);
        if (texture == 0)
            return 0;
        glBindTexture(GL_TEXTURE_2D, texture);
        // GL's default minifying filter expects mipmaps; as only level 0 exists, the texture would
        // be incomplete without this.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        return texture;
    };
    gVideoTextureHooks.upload = [](uint64_t texture, const uint8_t* rgba, int32_t width, int32_t height) {
        if (texture == 0 || !rgba)
            return;
        glBindTexture(GL_TEXTURE_2D, GLuint(texture));
        // RGBA rows are multiples of 4 bytes (3 pixels make 12), so this alignment implies no
        // padding.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    };
    gVideoTextureHooks.destroy = [](uint64_t texture) {
        const GLuint name = GLuint(texture);
        if (name != 0)
            glDeleteTextures(1, &name);
    };
}
