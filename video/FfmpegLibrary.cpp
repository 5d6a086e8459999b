// FFmpeg loaded on first use (see FfmpegLibrary.h).
#include "video/FfmpegLibrary.h"

extern "C" {
#include <libavutil/macros.h>
#include <libswresample/version_major.h>
#include <libswscale/version_major.h>
}

#include <atomic>
#include <cassert>
#include <mutex>

namespace {

// "libavcodec.so.59" comes in the Debian package "libavcodec59".
std::string DebianPackageOf(const std::string& soname) {
    // Cuts out the four characters ".so.": for "libavcodec.so.59" so is 10, so the first 10
    // characters are joined to those from 14 on, "59". A name without ".so." comes back unchanged.
    const size_t so = soname.find(".so.");
    return so == std::string::npos ? soname : soname.substr(0, so) + soname.substr(so + 4);
}

// What went wrong, then the command that mends it (a status line may show
// no more than that), then the details.
std::string LoadFailureText(const std::string& what, const std::vector<std::string>& sonames,
                            const std::string& details) {
    std::string text = "Video needs FFmpeg, but ";
    text.append(what).append(" - install it: sudo apt install");
    for (const std::string& soname : sonames)
        text.append(" ").append(DebianPackageOf(soname));
    if (!details.empty())
        text.append(" (").append(details).append(")");
    return text.append(".");
}

// Asks the libraries in load order and takes the first address found. When none has the name, call
// is left as it was. The cast checks nothing, so Pointer must be the function's real type, which
// FfmpegCalls takes from the headers.
template <class Pointer>
bool FindCall(const std::vector<SharedLibrary>& libraries, const char* name, Pointer& call) {
    for (const SharedLibrary& library : libraries)
        if (void* address = library.Find(name)) {
            call = reinterpret_cast<Pointer>(address);
            return true;
        }
    return false;
}

std::once_flag gLoadOnce;
// Lets FfmpegLoadError ask whether a load is over without starting one or waiting for it.
std::atomic<bool> gLoadFinished{false};

FfmpegLibraries& ProcessLibraries() {
    static FfmpegLibraries& libs = *new FfmpegLibraries();
    return libs;
}

} // namespace

std::vector<std::string> FfmpegSonames() {
    // Adjacent literals join, so a header major version of 59 gives "libavcodec.so.59".
    return {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
            "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
            "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
            "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
            "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
}

bool LoadFfmpegLibraries(const std::vector<std::string>& sonames, FfmpegLibraries& libs) {
    // Starts from empty, so the same libs can be passed again after an earlier load.
    libs.libraries.clear();
    libs.calls = {};
    libs.loaded = false;
    libs.error.clear();
    // Leaves loaded false, as set above, and returns false so that each failing step can return
    // its result directly.
    auto fail = [&](const std::string& what, const std::string& details) {
        libs.libraries.clear();
        libs.calls = {};
        libs.error = LoadFailureText(what, sonames, details);
        return false;
    };
    // FFmpeg's codec libraries keep what their constructors allocate, and
    // not all of them are safe to unload: a load that fails keeps what it
    // mapped, and a later one finds it there.
    for (const std::string& soname : sonames) {
        std::string loaderText;
        if (!libs.libraries.emplace_back().Open(soname, loaderText, SharedLibrary::Unload::Never))
            return fail(soname + " could not be loaded", loaderText);
    }
// Expanded once for each name in QF_FFMPEG_CALLS: #name is the symbol to look up and
// libs.calls.name the pointer to fill. The first missing symbol ends the load.
#define QF_FFMPEG_FIND_CALL(name)                                                                                      \
    if (!FindCall(libs.libraries, #name, libs.calls.name))                                                            \
        return fail("its libraries have no " #name, std::string());
    QF_FFMPEG_CALLS(QF_FFMPEG_FIND_CALL)
#undef QF_FFMPEG_FIND_CALL
    libs.loaded = true;
    return true;
}

const FfmpegCalls* LoadFfmpeg() {
    FfmpegLibraries& libs = ProcessLibraries();
    // A load that fails still counts as the one call, so it is not tried again in this process.
    std::call_once(gLoadOnce, [&libs] {
        if (LoadFfmpegLibraries(FfmpegSonames(), libs))
            libs.calls.av_log_set_level(AV_LOG_FATAL);
        // Stored after error is final; the release pairs with the acquire in FfmpegLoadError,
        // which may then read error from another thread.
        gLoadFinished.store(true, std::memory_order_release);
    });
    return libs.loaded ? &libs.calls : nullptr;
}

std::string FfmpegLoadError() {
    return gLoadFinished.load(std::memory_order_acquire) ? ProcessLibraries().error : std::string();
}

const FfmpegCalls& Ffmpeg() {
    const FfmpegLibraries& libs = ProcessLibraries();
    // Before a successful load every pointer in calls is null.
    assert(libs.loaded);
    return libs.calls;
}
