// Reading sound files: opening them safely, their format properties, their
// text metadata (broadcast extension, text fields, iXML, the UCS code of the
// name) and the full per-file analysis that fills an AnalysedSound.
// See the top of SoundFile.cpp for the decoding loop.
#pragma once

#include "library/AudioFeatures.h"
#include "library/ChannelMap.h"
#include "library/SfxLibrary.h"

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Reusable spectral tools of one analysing thread. A scan worker owns one for
// its whole run and hands it to every AnalyseFile call.
struct AnalysisScratch {
    FeatureFftPlan plan;       // 2048-point real forward FFT; made on first use
    std::vector<float> window; // 2048 values once built
};

struct SoundFileSource;
struct SoundFileSourceCloser {
    void operator()(SoundFileSource* source) const;
};

// An open libsndfile handle, closed when it goes out of scope. libsndfile
// reads the file through SoundFileSource: the descriptor it owns and a
// buffer that takes the file in large reads (libsndfile itself asks a few
// kilobytes at a time, and a system call for each costs more than decoding
// them).
class SoundFileHandle {
public:
    SoundFileHandle() = default;
    ~SoundFileHandle() { Close(); }
    SoundFileHandle(SoundFileHandle&& other) noexcept
        : file_(other.file_), info_(other.info_), source_(std::move(other.source_)) {
        other.file_ = nullptr;
    }
    SoundFileHandle& operator=(SoundFileHandle&& other) noexcept;
    SoundFileHandle(const SoundFileHandle&) = delete;
    SoundFileHandle& operator=(const SoundFileHandle&) = delete;

    SNDFILE* get() const { return file_; }
    const SF_INFO& info() const { return info_; }
    explicit operator bool() const { return file_ != nullptr; }
    void Close();

private:
    friend SoundFileHandle OpenSoundFile(const std::string& path, std::string* whyFailed);
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    std::unique_ptr<SoundFileSource, SoundFileSourceCloser> source_;  // outlives file_
};

// Opens a sound file for reading. Only a regular file is opened (a FIFO or a
// device would block or stream forever); the open itself never blocks. On
// failure the handle is empty and whyFailed (when given) says why.
SoundFileHandle OpenSoundFile(const std::string& path, std::string* whyFailed = nullptr);

// Asks the system to start reading, in the background, what AnalyseFile
// will read of the regular file at path: its first kSoundReadAheadBytes
// (the header and, for most sounds, every frame of the first 30 seconds)
// and its last block for the file id. Returns at once; a later AnalyseFile
// finds those pages read or on their way. Does nothing for a path that is
// not a regular file or cannot be opened.
constexpr int64_t kSoundReadAheadBytes = int64_t(16) << 20;
void HintSoundFileRead(const std::string& path);

// sf_readf_float on an open file: up to `frames` interleaved frames as
// floats (full scale ±1), the frames read returned (the rest of `out` is
// not to be read). 16-bit PCM is read as its integers and scaled here,
// without libsndfile's conversion a sample at a time; the values are the
// same (an integer times 2^-15 is exact).
sf_count_t ReadFloatFrames(const SoundFileHandle& file, float* out, sf_count_t frames);

// Analyses one sound file into out (a freshly constructed record): file
// properties, file id, texts, channel layout and the audio features of at
// most its first 30 seconds. False when the file cannot be opened or holds no
// audio (record untouched), or when fewer than 2048 frames decode (properties
// and texts filled, features not): callers drop the record then. whyFailed,
// when given, receives a one-line reason on failure.
bool AnalyseFile(const std::string& path, AnalysedSound& out, AnalysisScratch* scratch,
                 std::string* whyFailed = nullptr);

// Bits per sample of a libsndfile subformat (the low 16 bits of the format).
int32_t BitDepthFromSubformat(int16_t subformat);

// Channel-layout code of a file: 10 ambisonic, 1 mono, 2 stereo, 3 LCR,
// 4 quad, 5 "5.0", 6 "5.1", 7 "7.1", 8 "7.1.2", 9 "7.1.4", 0 none of these.
int32_t ClassifyChannelLayout(int32_t channels, const ClipChannelMap& map);

// Label of a channel-layout code; "%dch" for codes without a name.
std::string LayoutName(int32_t code, int32_t channels);

// The unescaped text between the first "<tag>" and the next "</tag>", or
// empty. Tags match exactly: one written with attributes is not found.
std::string XmlTagValue(std::string_view xml, std::string_view tag);

// Appends a metadata text (trailing blanks and line ends removed) to target,
// separated by a blank, unless target already contains it.
void MergeText(std::string& target, std::string_view text);
