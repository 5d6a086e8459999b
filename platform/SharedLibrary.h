// Ownership of a shared library opened at run time (dlopen): closed when the
// owner goes out of scope. For libraries the program uses only now and then,
// so that starting it never pays for loading them.
#pragma once

#include <string>

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Whether closing the handle may unmap the library. Libraries that pull
    // in others which keep memory from their constructors, or are not safe
    // to unload, stay mapped to the end of the process.
    enum class Unload { OnClose, Never };

    // Opens name (a soname, looked up as the dynamic loader does) with every
    // symbol bound now, kept local to this handle. False with the loader's
    // own text in error when it cannot be loaded; what was open before is
    // closed either way.
    bool Open(const std::string& name, std::string& error, Unload unload = Unload::OnClose);
    bool IsOpen() const { return handle_ != nullptr; }

    // The address of symbol in this library or the ones it needs; null when
    // there is none (or nothing is open).
    void* Find(const char* symbol) const;

    void Close();

private:
    void* handle_ = nullptr;
};
