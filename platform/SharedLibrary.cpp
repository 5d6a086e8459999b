// Shared libraries opened at run time (see SharedLibrary.h).
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

SharedLibrary::~SharedLibrary() { Close(); }

// The source is left with a null handle, so the library is closed once, by the new owner.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool SharedLibrary::Open(const std::string& name, std::string& error, Unload unload) {
    Close();
    // With Unload::Never, Close still gives up the handle, but the library stays mapped and
    // addresses from Find remain usable.
    handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | (unload == Unload::Never ? RTLD_NODELETE : 0));
    if (!handle_) {
        // Reading dlerror clears it, so the text is fetched once and tested afterwards.
        const char* text = ::dlerror();
        error = text ? text : name + ": cannot be loaded";
        return false;
    }
    return true;
}

void* SharedLibrary::Find(const char* symbol) const { return handle_ ? ::dlsym(handle_, symbol) : nullptr; }

void SharedLibrary::Close() {
    if (handle_)
        ::dlclose(std::exchange(handle_, nullptr));
}
