// Sound file reading: safe opening, format properties, text metadata and the
// per-file analysis.
//
// AnalyseFile, in order: open (regular files only) -> properties -> modified
// time -> channel map and layout code -> file id -> texts (bext description,
// comment, title, artist/album/genre, iXML tags, UCS code of the name) ->
// FFT plan -> decoding loop -> features.
//
// Decoding loop: at most the first 30 seconds are decoded, through an
// interleaved buffer of about 262,144 samples (a multiple of 2048 frames).
// The buffer is cut into blocks of up to 2048 frames; each block is down-mixed
// to mono over the included channels (all but LFE when the roles are known)
// and handed to the feature accumulation together with the interleaved frames.
// Only full 2048-frame blocks feed the spectra.

#include "library/SoundFile.h"

#include "library/CategoryInference.h"
#include "library/FileIdRegistry.h"
#include "library/IXmlChunk.h"
#include "model/Paths.h"
#include "model/UIState.h"
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

//-----------------------------------------------------------------------------
// [SECTION] Opening
//-----------------------------------------------------------------------------

// The file under an open handle, read through a buffer: libsndfile's own
// reads of a few kilobytes each are served from one read of kBufferBytes,
// and a read at least that long goes straight into the caller's memory.
struct SoundFileSource {
    static constexpr sf_count_t kBufferBytes = sf_count_t(1) << 16;

    int fd = -1;
    sf_count_t length = 0;    // the file's size when it was opened
    sf_count_t position = 0;  // where libsndfile reads next
    sf_count_t bufferAt = 0;  // the file offset of buffer[0]
    sf_count_t buffered = 0;  // bytes of the file in buffer
    std::unique_ptr<char[]> buffer;

    ~SoundFileSource() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// pread until `count` bytes are in or the file ends; the bytes read, or -1
// when the system fails.
sf_count_t ReadFully(int fd, void* to, sf_count_t count, sf_count_t at) {
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, static_cast<char*>(to) + done, static_cast<size_t>(count - done),
                                    static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done > 0 ? done : -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

sf_count_t SourceLength(void* user) { return static_cast<SoundFileSource*>(user)->length; }

sf_count_t SourceSeek(sf_count_t offset, int whence, void* user) {
    SoundFileSource& s = *static_cast<SoundFileSource*>(user);
    sf_count_t base = 0;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = s.position; break;
        case SEEK_END: base = s.length; break;
        default: return -1;
    }
    if (offset < 0 && -offset > base) return -1;
    s.position = base + offset;
    return s.position;
}

sf_count_t SourceRead(void* to, sf_count_t count, void* user) {
    SoundFileSource& s = *static_cast<SoundFileSource*>(user);
    char* out = static_cast<char*>(to);
    sf_count_t done = 0;
    while (done < count) {
        if (s.position >= s.bufferAt && s.position < s.bufferAt + s.buffered) {
            const sf_count_t from = s.position - s.bufferAt;
            const sf_count_t take = std::min(count - done, s.buffered - from);
            std::memcpy(out + done, s.buffer.get() + from, static_cast<size_t>(take));
            done += take;
            s.position += take;
            continue;
        }
        const sf_count_t left = count - done;
        if (left >= SoundFileSource::kBufferBytes) {
            const sf_count_t got = ReadFully(s.fd, out + done, left, s.position);
            if (got <= 0) break;
            done += got;
            s.position += got;
            break;  // short only at the file's end
        }
        if (!s.buffer)
            s.buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(SoundFileSource::kBufferBytes));
        const sf_count_t got = ReadFully(s.fd, s.buffer.get(), SoundFileSource::kBufferBytes, s.position);
        s.bufferAt = s.position;
        s.buffered = std::max<sf_count_t>(got, 0);
        if (got <= 0) break;
    }
    return done;
}

sf_count_t SourceTell(void* user) { return static_cast<SoundFileSource*>(user)->position; }

} // namespace

void SoundFileSourceCloser::operator()(SoundFileSource* source) const { delete source; }

SoundFileHandle& SoundFileHandle::operator=(SoundFileHandle&& other) noexcept {
    if (this != &other) {
        Close();
        file_ = other.file_;
        info_ = other.info_;
        source_ = std::move(other.source_);
        other.file_ = nullptr;
    }
    return *this;
}

void SoundFileHandle::Close() {
    if (file_) sf_close(file_);
    file_ = nullptr;
    source_.reset();
}

SoundFileHandle OpenSoundFile(const std::string& path, std::string* whyFailed) {
    SoundFileHandle handle;
    auto fail = [&](std::string why) {
        if (whyFailed) *whyFailed = std::move(why);
        return std::move(handle);
    };
    struct stat st {};
    if (path.empty()) return fail("cannot be read: no path given");
    if (::stat(path.c_str(), &st) != 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
    // A FIFO would block the open; a device may stream without end.
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot be opened: ") + std::strerror(errno));
    // The path may have been swapped between stat and open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (st.st_size == 0) {
        ::close(fd);
        return fail("empty file (0 bytes)");
    }
    // The source owns the descriptor from here and closes it once.
    std::unique_ptr<SoundFileSource, SoundFileSourceCloser> source(new SoundFileSource);
    source->fd = fd;
    source->length = static_cast<sf_count_t>(st.st_size);
    SF_VIRTUAL_IO io{SourceLength, SourceSeek, SourceRead, nullptr, SourceTell};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, source.get());
    if (!file) {
        return fail("cannot be decoded as sound (unknown format, or a corrupt or truncated header)");
    }
    handle.file_ = file;
    handle.info_ = info;
    handle.source_ = std::move(source);
    return handle;
}

void HintSoundFileRead(const std::string& path) {
    // Non-blocking, so a FIFO that took the file's place never holds the open.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t size = st.st_size;
    ::posix_fadvise(fd.fd, 0, std::min<off_t>(size, kSoundReadAheadBytes), POSIX_FADV_WILLNEED);
    const off_t tail = static_cast<off_t>(kFileIdBlockBytes);
    if (size > kSoundReadAheadBytes) ::posix_fadvise(fd.fd, size - tail, tail, POSIX_FADV_WILLNEED);
}

sf_count_t ReadFloatFrames(const SoundFileHandle& file, float* out, sf_count_t frames) {
    const SF_INFO& info = file.info();
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 || info.channels < 1 || frames <= 0)
        return sf_readf_float(file.get(), out, frames);
    // Kept per thread, at most kChunkSamples whatever the channel count:
    // written before it is read, so only growth clears it.
    thread_local std::vector<int16_t> integers;
    constexpr sf_count_t kChunkSamples = sf_count_t(1) << 17;
    const sf_count_t channels = info.channels;
    const sf_count_t chunkFrames = std::max<sf_count_t>(1, kChunkSamples / channels);
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t want = std::min(chunkFrames, frames - done);
        const size_t samples = static_cast<size_t>(want * channels);
        if (integers.size() < samples) integers.resize(samples);
        const sf_count_t got = sf_readf_short(file.get(), integers.data(), want);
        if (got <= 0) break;
        float* to = out + done * channels;
        const int16_t* from = integers.data();
        for (sf_count_t i = 0, n = got * channels; i < n; ++i) to[i] = static_cast<float>(from[i]) * (1.0f / 32768.0f);
        done += got;
        if (got < want) break;
    }
    return done;
}

//-----------------------------------------------------------------------------
// [SECTION] Format properties and channel layout
//-----------------------------------------------------------------------------

int32_t BitDepthFromSubformat(int16_t subformat) {
    switch (subformat) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 32;
        case SF_FORMAT_DOUBLE: return 64;
        default: return 16;
    }
}

int32_t ClassifyChannelLayout(int32_t channels, const ClipChannelMap& map) {
    if (map.ambisonic) return 10;
    if (channels < 1) return 0;
    if (channels == 1) return 1;
    if (channels == 2) return 2;
    if (!map.rolesKnown || channels > 12) return 0;
    switch (channels) {
        case 3: return 3;
        case 4: return 4;
        case 5: return 5;
        case 6: return 6;
        case 8: return 7;
        case 10: return 8;
        case 12: return 9;
        default: return 0;
    }
}

std::string LayoutName(int32_t code, int32_t channels) {
    static const char* const kNames[] = {"mono", "stereo", "LCR", "quad", "5.0",
                                         "5.1", "7.1", "7.1.2", "7.1.4", "ambisonic"};
    if (code >= 1 && code <= 10) return kNames[code - 1];
    return std::to_string(channels < 1 ? 0 : channels) + "ch";
}

//-----------------------------------------------------------------------------
// [SECTION] Text metadata
//-----------------------------------------------------------------------------

std::string XmlTagValue(std::string_view xml, std::string_view tag) {
    std::string open, close;
    open.append("<").append(tag).append(">");
    close.append("</").append(tag).append(">");
    size_t start = xml.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) return {};
    std::string_view raw = xml.substr(start, end - start);

    static const struct {
        std::string_view entity;
        char ch;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string value;
    value.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        bool replaced = false;
        if (raw[i] == '&') {
            for (const auto& e : kEntities) {
                if (raw.substr(i, e.entity.size()) == e.entity) {
                    value += e.ch;
                    i += e.entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) value += raw[i++];
    }
    return value;
}

void MergeText(std::string& target, std::string_view text) {
    while (!text.empty()) {
        char c = text.back();
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') break;
        text.remove_suffix(1);
    }
    if (text.empty() || target.find(text) != std::string::npos) return;
    if (!target.empty()) target += ' ';
    target += text;
}

namespace {

void MergeSfString(SNDFILE* file, int which, std::string& target) {
    const char* text = sf_get_string(file, which);
    if (text && *text) MergeText(target, text);
}

// Fills description and keywords from the file's own texts and the UCS code
// at the start of its name.
void GatherTextMetadata(SNDFILE* file, AnalysedSound& out) {
    SF_BROADCAST_INFO bext{};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
        out.description.assign(bext.description, strnlen(bext.description, sizeof bext.description));

    const char* title = sf_get_string(file, SF_STR_TITLE);
    MergeSfString(file, SF_STR_COMMENT, out.description);
    if (title && *title) {
        if (out.description.empty()) out.description = title;
        MergeText(out.keywords, title);
    }
    MergeSfString(file, SF_STR_ARTIST, out.keywords);
    MergeSfString(file, SF_STR_ALBUM, out.keywords);
    MergeSfString(file, SF_STR_GENRE, out.keywords);

    std::string ixml = ReadIXMLChunk(file);
    if (!ixml.empty()) {
        for (const char* tag : {"Description", "Notes"}) MergeText(out.description, XmlTagValue(ixml, tag));
        for (const char* tag : {"Keywords", "Category", "SubCategory", "CatID"})
            MergeText(out.keywords, XmlTagValue(ixml, tag));
    }

    size_t prefixEnd = out.name.find_first_of("_ -.");
    std::string_view prefix = std::string_view(out.name).substr(0, prefixEnd);
    if (const UcsCategoryRow* row = FindUcsCatIdRow(prefix); row && row->catShort != "DSGN") {
        MergeText(out.keywords, row->category);
        MergeText(out.keywords, row->subCategory);
        std::string synonyms(row->synonyms);
        std::replace(synonyms.begin(), synonyms.end(), '|', ' ');
        MergeText(out.keywords, synonyms);
    }
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Analysis
//-----------------------------------------------------------------------------

bool AnalyseFile(const std::string& path, AnalysedSound& out, AnalysisScratch* scratch,
                 std::string* whyFailed) {
    auto fail = [&](const char* why) {
        if (whyFailed) *whyFailed = why;
        return false;
    };
    SoundFileHandle handle = OpenSoundFile(path, whyFailed);
    if (!handle) return false;
    const SF_INFO& info = handle.info();
    if (info.frames < 1 || info.samplerate < 1 || info.channels < 1)
        return fail("holds no audio (no frames, no sample rate or no channels)");
    SNDFILE* file = handle.get();
    const int32_t channels = info.channels;

    out.path = path;
    out.name = std::filesystem::path(path).stem().string();
    out.sampleRate = static_cast<float>(info.samplerate);
    out.channels = channels;
    out.bitDepth = BitDepthFromSubformat(static_cast<int16_t>(info.format & SF_FORMAT_SUBMASK));
    out.duration = static_cast<float>(info.frames) / static_cast<float>(info.samplerate);
    out.modifiedTime = FileModifiedTime(path);

    ClipChannelMap map = ResolveChannelMap(file, channels, gUIState.prefs.channelOrderFallback.load(), 0);
    out.channelLayout = map.fromFile ? ClassifyChannelLayout(channels, map) : -1;

    uint64_t hash = 0, size = 0;
    if (ComputeFileId(path, hash, size)) {
        out.hash = hash;
        out.size = size;
        out.fileId = gFileIdRegistry.AcquireId(path, hash, size).fileId;
    }

    GatherTextMetadata(file, out);

    // Spectral tools: the scratch's when it has (or can make) them, else
    // this call's own.
    FeatureFftPlan localPlan;
    std::vector<float> localWindow;
    kiss_fftr_state* plan = nullptr;
    const float* window = nullptr;
    if (scratch) {
        if (!scratch->plan) scratch->plan = MakeFeatureFftPlan();
        if (scratch->window.size() != static_cast<size_t>(kFeatureBlockFrames))
            scratch->window = MakeFeatureWindow();
        if (scratch->plan) {
            plan = scratch->plan.get();
            window = scratch->window.data();
        }
    }
    if (!plan) {
        localPlan = MakeFeatureFftPlan();
        if (!localPlan) return fail("no FFT plan could be made");
        localWindow = MakeFeatureWindow();
        plan = localPlan.get();
        window = localWindow.data();
    }

    // Channels that take part: all, or all but LFE when every role is known.
    std::vector<uint8_t> include(static_cast<size_t>(channels), 1);
    if (channels >= 2 && map.rolesKnown && map.roles.size() == static_cast<size_t>(channels)) {
        for (int32_t c = 0; c < channels; ++c) include[c] = map.roles[c] != kSourceRoleLfe;
        if (std::none_of(include.begin(), include.end(), [](uint8_t f) { return f != 0; }))
            std::fill(include.begin(), include.end(), uint8_t{1});
    }
    const int32_t count = static_cast<int32_t>(std::count(include.begin(), include.end(), uint8_t{1}));
    const float divisor = static_cast<float>(count);

    const int64_t limit = std::min<int64_t>(static_cast<int64_t>(info.samplerate * 30.0), info.frames);
    const int64_t bufferFrames =
        std::max<int64_t>((262144 / channels) & ~int64_t{2047}, kFeatureBlockFrames);
    std::vector<float> buffer(static_cast<size_t>(bufferFrames * channels));
    float mono[kFeatureBlockFrames];
    FeatureAccumulator acc;

    int64_t done = 0;
    while (done < limit) {
        sf_count_t got = sf_readf_float(file, buffer.data(), std::min(bufferFrames, limit - done));
        if (got < 1) break;
        for (int64_t pos = 0; pos < got;) {
            int64_t length = std::min({got - pos, limit - done, int64_t{kFeatureBlockFrames}});
            if (length < 1) break;
            const float* block = buffer.data() + pos * channels;
            for (int64_t i = 0; i < length; ++i) {
                const float* frame = block + i * channels;
                float sum = 0.0f;
                for (int32_t c = 0; c < channels; ++c)
                    if (include[c]) sum += frame[c];
                mono[i] = sum / divisor;
            }
            std::fill(mono + length, mono + kFeatureBlockFrames, 0.0f);
            AccumulateFeatureBlock(acc, mono, static_cast<int32_t>(length), block, channels, include.data(),
                                   done, plan, window);
            pos += length;
            done += length;
        }
    }
    handle.Close();

    if (done == 0) return fail("no audio could be decoded (corrupt or truncated data)");
    // Fresh features, so a record analysed before never keeps a stale value
    // for a feature whose condition this file does not meet.
    SoundFeatures features;
    if (!FinishFeatures(acc, done, limit, out.sampleRate, features))
        return fail("too short to analyse (fewer than 2048 frames decode)");
    static_cast<SoundFeatures&>(out) = features;
    return true;
}
