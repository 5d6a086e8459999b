// Fuzzes the sound file readers: the input is written as a ".wav" file and
// analysed with AnalyseFile (libsndfile recognises the format by content, so
// AIFF, CAF, FLAC and the rest are reached too), then opened again for
// ReadIXMLChunk, the channel map in every interpretation and the text
// helpers, and decoded for the waveform overview and the first-channel cache. Seeds are small files generated with libsndfile that carry
// broadcast-extension, LIST INFO and iXML chunks and channel masks.
#include "library/ChannelMap.h"
#include "library/DecodedAudioCache.h"
#include "library/IXmlChunk.h"
#include "library/SoundFile.h"
#include "support/SoundFixtures.h"

#include "FuzzScratch.h"

#include <cmath>

namespace {

// Shared by all inputs and not cleared here, so an analysis can meet what an earlier file left in
// it.
AnalysisScratch gScratch;

void WriteSoundSeeds(const std::string& dir) {
    SoundFixtureSpec tagged;
    tagged.frames = 4096;
    tagged.sampleRate = 8000;
    tagged.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
    tagged.bextDescription = "Door creak, old barn";
    tagged.title = "Creak";
    tagged.comment = "slow";
    tagged.artist = "me";
    tagged.album = "Doors";
    tagged.genre = "Foley";
    // The description differs from the broadcast-extension one above, so the two sources can be
    // told apart, and it holds an escaped ampersand.
    tagged.ixml = "<BWFXML><USER><Description>a &amp; b</Description><Keywords>door</Keywords>"
                  "<CatID>DOORWood</CatID></USER></BWFXML>";
    WriteSoundFixture(dir + "/tagged.wav", tagged);

    SoundFixtureSpec surround;
    // The extensible WAV header is the one that carries a channel mask, which the map below needs;
    // the map has one entry for each of the six channels.
    surround.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
    surround.channels = 6;
    surround.frames = 2100;
    surround.sampleRate = 8000;
    surround.signal = FixtureSignal::Noise;
    surround.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                           SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    WriteSoundFixture(dir + "/surround.wav", surround);

    // Keeps the surround seed's format, length and noise. The map has to be cleared, as its six
    // entries would not fit four channels.
    SoundFixtureSpec ambisonic = surround;
    ambisonic.channels = 4;
    ambisonic.channelMap.clear();
    ambisonic.ambisonicBFormat = true;
    WriteSoundFixture(dir + "/ambisonic.wav", ambisonic);

    SoundFixtureSpec aiff;
    aiff.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_24;
    aiff.frames = 2500;
    aiff.sampleRate = 8000;
    aiff.title = "AIFF title";
    WriteSoundFixture(dir + "/tone.aiff", aiff);

    SoundFixtureSpec floats;
    floats.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    floats.frames = 2048;
    floats.sampleRate = 8000;
    floats.signal = FixtureSignal::Click;
    WriteSoundFixture(dir + "/click.wav", floats);

    SoundFixtureSpec flac;
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    flac.frames = 3000;
    flac.sampleRate = 8000;
    WriteSoundFixture(dir + "/tone.flac", flac);

    SoundFixtureSpec caf;
    caf.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
    caf.frames = 2048;
    caf.sampleRate = 8000;
    caf.channels = 2;
    WriteSoundFixture(dir + "/tone.caf", caf);

    WriteRiffWithIXml(dir + "/ixml.wav", 600, 8000, 1, 2048);
    WriteRiffWithIXml(dir + "/short.wav", 64, 8000, 2, 10);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (!dir.empty()) WriteSoundSeeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every input is written to the same path, so identities registered for the previous file must
    // go before this one is analysed.
    ResetFileIdRegistry();
    const std::string path = WriteFuzzFile("sound.wav", data, size);

    AnalysedSound sound;
    std::string why;
    // The input's size picks the path: 4097 bytes use the shared scratch, 4096 pass none. A
    // replayed input therefore takes the same branch, though the scratch's contents still depend
    // on the inputs before it.
    if (AnalyseFile(path, sound, size % 2 ? &gScratch : nullptr, &why)) {
        FUZZ_CHECK(sound.channels >= 1);
        FUZZ_CHECK(sound.sampleRate >= 1.0f);
        FUZZ_CHECK(sound.duration >= 0.0f);
        FUZZ_CHECK(sound.fileId.empty() || IsValidFileId(sound.fileId));
    } else {
        // The reason starts empty, so a refusal has to fill it itself.
        FUZZ_CHECK(!why.empty());
    }

    // Does not depend on the analysis: a file refused above may still open here, so the helpers
    // below cannot assume the values checked there.
    SoundFileHandle handle = OpenSoundFile(path);
    if (handle) {
        std::string ixml = ReadIXMLChunk(handle.get());
        FUZZ_CHECK(ixml.size() <= kIXmlReadCap);
        FUZZ_CHECK(ixml.find('\0') == std::string::npos);
        for (const char* tag : {"Description", "Keywords", "CatID"}) {
            std::string value = XmlTagValue(ixml, tag);
            // Decoding entities can only shorten a value: "a &amp; b" has nine characters, "a & b"
            // five. A longer value than the whole chunk would mean text from elsewhere.
            FUZZ_CHECK(value.size() <= ixml.size());
        }
        const int32_t channels = handle.info().channels;
        for (int32_t mode = 0; mode < 4; ++mode) {
            // The third argument follows the mode's parity, so modes 0 to 3 run with 0, 1, 0, 1;
            // four of the eight pairings are tried.
            ClipChannelMap map = ResolveChannelMap(handle.get(), channels, mode % 2, mode);
            // One role for each channel. The guard keeps a negative count from being cast to a
            // huge size.
            if (channels > 0) FUZZ_CHECK(map.roles.size() == static_cast<size_t>(channels));
            const int32_t code = ClassifyChannelLayout(channels, map);
            FUZZ_CHECK(code >= 0 && code <= 10);
            FUZZ_CHECK(!LayoutName(code, channels).empty());
        }
    }

    WaveformOverview overview;
    if (BuildWaveformOverview(path, overview)) {
        // However short or long the sound, an accepted overview has 64 to 16000 peaks, with one
        // RMS value beside each.
        FUZZ_CHECK(overview.peaks.size() >= 64 && overview.peaks.size() <= 16000);
        FUZZ_CHECK(overview.rms.size() == overview.peaks.size());
    }
    // Made anew for each input because the path stays the same. A null entry is a valid answer for
    // a file that cannot be decoded; an entry without samples is not.
    AudioCache cache;
    if (const std::shared_ptr<const AudioCacheEntry> entry = cache.Get(path))
        FUZZ_CHECK(entry->sampleRate > 0 && !entry->samples.empty());
    return 0;
}
