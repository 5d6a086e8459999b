// Sound file reading: the format tables, the text rules, the metadata merge
// order of the analysis, channel handling, and unreadable input.
#include "library/SoundFile.h"

#include "library/CategoryInference.h"
#include "library/FileIdRegistry.h"
#include "model/Paths.h"
#include "model/UIState.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

//-----------------------------------------------------------------------------
// Tables
//-----------------------------------------------------------------------------

TEST(SoundFileTest, BitDepthFromSubformatTable) {
    // Subformats without a fixed sample width, such as Vorbis, u-law and IMA ADPCM, and the
    // unknown value 0 report 16.
    const struct {
        int subformat;
        int32_t bits;
    } cases[] = {
        {SF_FORMAT_PCM_S8, 8}, {SF_FORMAT_PCM_U8, 8},  {SF_FORMAT_PCM_16, 16},  {SF_FORMAT_PCM_24, 24},
        {SF_FORMAT_PCM_32, 32}, {SF_FORMAT_FLOAT, 32}, {SF_FORMAT_DOUBLE, 64}, {SF_FORMAT_VORBIS, 16},
        {SF_FORMAT_ULAW, 16},  {SF_FORMAT_IMA_ADPCM, 16}, {0, 16},
    };
    // The function takes 16 bits, enough for these constants because libsndfile keeps the
    // subformat in the low half of the format word.
    for (const auto& c : cases)
        EXPECT_EQ(BitDepthFromSubformat(static_cast<int16_t>(c.subformat)), c.bits) << c.subformat;
}

TEST(SoundFileTest, ClassifyChannelLayoutAndNames) {
    // One and two channels are named without known roles. From three on, the same count gives code
    // 0 unless the roles are known: six channels are code 6, "5.1", with them and code 0, "6ch",
    // without. The code equals the count only up to 6, after which 8, 10 and 12 channels are codes
    // 7, 8 and 9, so one must not be used for the other.
    ClipChannelMap known;
    known.rolesKnown = true;
    ClipChannelMap unknown;
    ClipChannelMap ambi;
    ambi.ambisonic = true;
    const struct {
        int32_t channels;
        const ClipChannelMap* map;
        int32_t code;
        const char* name;
    } cases[] = {
        {4, &ambi, 10, "ambisonic"}, {0, &ambi, 10, "ambisonic"}, // the flag comes first
        {0, &known, 0, "0ch"},       {-2, &known, 0, "0ch"},
        {1, &unknown, 1, "mono"},    {2, &unknown, 2, "stereo"},
        {3, &unknown, 0, "3ch"},     {6, &unknown, 0, "6ch"},
        {3, &known, 3, "LCR"},       {4, &known, 4, "quad"},
        {5, &known, 5, "5.0"},       {6, &known, 6, "5.1"},
        {7, &known, 0, "7ch"},       {8, &known, 7, "7.1"},
        {9, &known, 0, "9ch"},       {10, &known, 8, "7.1.2"},
        {11, &known, 0, "11ch"},     {12, &known, 9, "7.1.4"},
        {13, &known, 0, "13ch"},     {16, &known, 0, "16ch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        int32_t code = ClassifyChannelLayout(c.channels, *c.map);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(LayoutName(code, c.channels), c.name);
    }
    // Codes outside the table fall back to the bare count. Twelve channels under code 11 stay
    // "12ch" and are not guessed to be "7.1.4".
    EXPECT_EQ(LayoutName(11, 12), "12ch");
    EXPECT_EQ(LayoutName(-1, 6), "6ch");
    EXPECT_EQ(LayoutName(0, 0), "0ch");
}

TEST(SoundFileTest, XmlTagValue) {
    const struct {
        const char* xml;
        const char* tag;
        const char* value;
    } cases[] = {
        {"<Description>Door slam</Description>", "Description", "Door slam"},
        {"<Description>Rock &amp; roll</Description>", "Description", "Rock & roll"},
        {"<Notes>&lt;a&gt; &quot;b&quot; &apos;c&apos;</Notes>", "Notes", "<a> \"b\" 'c'"},
        {"<Notes>&#38; &amp;amp; &nbsp;</Notes>", "Notes", "&#38; &amp; &nbsp;"}, // one pass, others kept
        {"<Description lang=\"en\">Door</Description>", "Description", ""},        // attributes do not match
        {"<description>Door</description>", "Description", ""},                   // case-sensitive
        {"<Description>Door", "Description", ""},                                 // no closing tag
        {"<Description>  padded \n</Description>", "Description", "  padded \n"}, // not trimmed
        {"<A>one</A><A>two</A>", "A", "one"},                                      // the first one
        {"<Keywords></Keywords>", "Keywords", ""},
        {"", "Keywords", ""},
    };
    // A missing tag, an unclosed one and an empty one all give an empty string, so a caller cannot
    // tell them apart. Entities are replaced in a single pass: "&amp;amp;" becomes "&amp;" and is
    // not decoded again.
    for (const auto& c : cases) EXPECT_EQ(XmlTagValue(c.xml, c.tag), c.value) << c.xml;
}

TEST(SoundFileTest, MergeText) {
    std::string target = "Old door slam heavy";
    // The addition loses its trailing line break first and is then looked up as a substring. "door
    // slam" already stands inside the target, so nothing is added.
    MergeText(target, "door slam\n");
    EXPECT_EQ(target, "Old door slam heavy");
    // The lookup is case-sensitive: "Slam" is not found in "slam" and is appended after one blank.
    MergeText(target, "Slam");
    EXPECT_EQ(target, "Old door slam heavy Slam");
    // Only white space is left with nothing after trimming, so not even a separating blank may be
    // added.
    MergeText(target, " \t\r\n");
    EXPECT_EQ(target, "Old door slam heavy Slam");

    std::string empty;
    MergeText(empty, "  lead kept \t\r\n");
    EXPECT_EQ(empty, "  lead kept"); // only the end is trimmed, no blank before the first text
    MergeText(empty, "");
    EXPECT_EQ(empty, "  lead kept");
}

//-----------------------------------------------------------------------------
// Analysis: metadata
//-----------------------------------------------------------------------------

class AnalyseFileTest : public testing::Test {
protected:
    // Returns the path even when writing failed. The EXPECT only records the failure, so the
    // caller's own assertion on the analysis has to stop the test.
    std::string Write(const std::string& name, SoundFixtureSpec spec) {
        std::string path = dir_ / name;
        EXPECT_TRUE(WriteSoundFixture(path, spec)) << name;
        return path;
    }
    // 9600 frames are 0.2 s at the fixture's default rate: quick to write, yet above the 2048
    // frames the analysis needs.
    static SoundFixtureSpec Short() {
        SoundFixtureSpec spec;
        spec.frames = 9600;
        return spec;
    }
    ScopedTempDir dir_;
};

TEST_F(AnalyseFileTest, FillsPropertiesIdentityAndFeatures) {
    SoundFixtureSpec spec;
    spec.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    spec.channels = 2;
    spec.sampleRate = 44100;
    spec.frames = 44100 * 2;
    std::string path = Write("Tone.take 1.wav", spec);
    AnalysedSound out;
    std::string why;
    ASSERT_TRUE(AnalyseFile(path, out, nullptr, &why)) << why;
    EXPECT_EQ(out.path, path);
    // Only the last extension is cut off, so the dot inside the name survives.
    EXPECT_EQ(out.name, "Tone.take 1");
    EXPECT_FLOAT_EQ(out.sampleRate, 44100.0f);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.bitDepth, 24);
    EXPECT_FLOAT_EQ(out.duration, 2.0f);
    EXPECT_EQ(out.channelLayout, -1); // a plain WAV has no map of its own
    EXPECT_EQ(out.modifiedTime, FileModifiedTime(path));
    EXPECT_GT(out.modifiedTime, 0);
    // The hash and size are computed a second time through ComputeFileId, so the record is
    // compared with the identity function itself and not with stored numbers.
    uint64_t hash = 0, size = 0;
    ASSERT_TRUE(ComputeFileId(path, hash, size));
    EXPECT_EQ(out.hash, hash);
    EXPECT_EQ(out.size, size);
    EXPECT_EQ(out.size, std::filesystem::file_size(path));
    EXPECT_TRUE(IsValidFileId(out.fileId));
    // The same content is the same file id.
    AnalysedSound again;
    ASSERT_TRUE(AnalyseFile(path, again, nullptr));
    EXPECT_EQ(again.fileId, out.fileId);
    // A 440 Hz tone at half scale.
    EXPECT_NEAR(out.levelDb, 20.0f * std::log10(0.5f / std::sqrt(2.0f)), 0.5f);
    // The next semitone above 440 Hz lies at about 466 Hz, so an error within these 5 Hz still
    // rounds to MIDI note 69.
    EXPECT_NEAR(out.pitchHz, 440.0f, 5.0f);
    EXPECT_EQ(out.midiNote, 69);
    EXPECT_TRUE(out.description.empty());
    EXPECT_TRUE(out.keywords.empty());
}

TEST_F(AnalyseFileTest, ScratchGivesTheSameFeaturesAsNone) {
    std::string path = dir_ / "noise.wav";
    ASSERT_TRUE(WriteNoise(path, 1.5, 2));
    // The scratch is optional and is filled by the first analysis that gets it. The third call
    // reuses what the second left behind, which would show any state carried over from one file to
    // the next.
    AnalysisScratch scratch;
    AnalysedSound a, b, c;
    ASSERT_TRUE(AnalyseFile(path, a, nullptr));
    ASSERT_TRUE(AnalyseFile(path, b, &scratch));
    ASSERT_TRUE(AnalyseFile(path, c, &scratch)); // reused
    EXPECT_TRUE(scratch.plan);
    EXPECT_EQ(scratch.window.size(), 2048u);
    // Compared for exact equality and not within a tolerance: whether a caller passes a scratch
    // must not change a stored feature at all.
    for (const AnalysedSound* s : {&b, &c}) {
        EXPECT_EQ(s->brightness, a.brightness);
        EXPECT_EQ(s->spectralFlux, a.spectralFlux);
        EXPECT_EQ(s->spectralFlatness, a.spectralFlatness);
        EXPECT_EQ(s->levelDb, a.levelDb);
    }
}

TEST_F(AnalyseFileTest, MetadataMergeOrder) {
    struct Case {
        const char* what;
        SoundFixtureSpec spec;
        const char* description;
        const char* keywords;
    };
    // The expected texts fix the order of the sources. The description takes bext, the comment,
    // then the iXML Description and Notes. The keywords take title, artist, album and genre, then
    // the iXML Keywords, Category, SubCategory and CatID. Each part goes in only if the text so
    // far does not already contain it.
    std::vector<Case> cases;
    {
        Case c{"bext then comment", Short(), "Door slam heavy", ""};
        c.spec.bextDescription = "Door slam";
        c.spec.comment = "heavy";
        cases.push_back(c);
    }
    {
        // With no other description the title serves as both description and keyword. The next
        // case shows that it stays a keyword only once bext has supplied a description.
        Case c{"title alone", Short(), "Slam", "Slam"};
        c.spec.title = "Slam";
        cases.push_back(c);
    }
    {
        Case c{"title after bext", Short(), "Door", "Slam"};
        c.spec.bextDescription = "Door";
        c.spec.title = "Slam";
        cases.push_back(c);
    }
    {
        // "slam heavy" is a substring of the bext text and is dropped. The album "Slam" is dropped
        // from the keywords because the title has already put it there.
        Case c{"comment contained in bext", Short(), "Door slam heavy", "Slam wood"};
        c.spec.bextDescription = "Door slam heavy";
        c.spec.comment = "slam heavy";
        c.spec.title = "Slam";
        c.spec.artist = "wood";
        c.spec.album = "Slam"; // already there
        cases.push_back(c);
    }
    {
        Case c{"artist album genre", Short(), "", "Foley Kit Vol 2 Impacts"};
        c.spec.artist = "Foley";
        c.spec.album = "Kit Vol 2";
        c.spec.genre = "Impacts";
        cases.push_back(c);
    }
    {
        // The comment holds the escaped text, which is not the unescaped one;
        // case decides containment ("Wood" does not hold "WOOD").
        Case c{"iXML after the strings", Short(), "Door creak &amp; slam Door creak & slam old barn",
               "Old Wood DOOR WOOD DOORWood"};
        c.spec.comment = "Door creak &amp; slam";
        c.spec.title = "Old";
        // DOORWood is still added after "Old Wood DOOR WOOD", since that text holds both halves
        // but not the joined word.
        c.spec.ixml = "<BWFXML><USER><Description>Door creak &amp; slam</Description>"
                      "<Notes>old barn</Notes><Keywords>Wood</Keywords><Category>DOOR</Category>"
                      "<SubCategory>WOOD</SubCategory><CatID>DOORWood</CatID></USER></BWFXML>";
        cases.push_back(c);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // The index keeps the files apart, and a stem such as "meta0" carries no category code
        // that would add words of its own to the expected keywords.
        std::string path = Write("meta" + std::to_string(i) + ".wav", c.spec);
        AnalysedSound out;
        ASSERT_TRUE(AnalyseFile(path, out, nullptr));
        EXPECT_EQ(out.description, c.description);
        EXPECT_EQ(out.keywords, c.keywords);
    }
}

TEST_F(AnalyseFileTest, UcsCodeOfTheNameAddsItsWords) {
    std::string air = Write("AIRBlow_Gust_01.wav", Short());
    std::string dsgn = Write("DSGNWhsh_01.wav", Short());
    std::string none = Write("Gust_01.wav", Short());
    std::string lower = Write("airblow-gust.wav", Short());
    AnalysedSound a, d, n, l;
    ASSERT_TRUE(AnalyseFile(air, a, nullptr));
    ASSERT_TRUE(AnalyseFile(dsgn, d, nullptr));
    ASSERT_TRUE(AnalyseFile(none, n, nullptr));
    ASSERT_TRUE(AnalyseFile(lower, l, nullptr));
    // The expected words are read from the category table, so editing a row's synonyms does not
    // break this test.
    const UcsCategoryRow* row = FindUcsCatIdRow("AIRBlow");
    ASSERT_NE(row, nullptr);
    // The synonyms are separated by '|' and the list also ends with one. After the replacement
    // that last one is a blank, which the shortened substr below leaves out.
    std::string synonyms(row->synonyms);
    std::replace(synonyms.begin(), synonyms.end(), '|', ' ');
    EXPECT_EQ(a.keywords, std::string(row->category) + " " + std::string(row->subCategory) + " " +
                              synonyms.substr(0, synonyms.size() - 1));
    EXPECT_EQ(l.keywords, a.keywords); // the code is matched ignoring case
    EXPECT_EQ(d.keywords, "");
    EXPECT_EQ(n.keywords, "");
}

//-----------------------------------------------------------------------------
// Analysis: channels, length, formats
//-----------------------------------------------------------------------------

TEST_F(AnalyseFileTest, ChannelLayoutFromTheFilesOwnMap) {
    SoundFixtureSpec spec = Short();
    // The extensible WAV header can carry a channel map. The same eight channels in a plain WAV
    // further down have none and must report -1.
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
    spec.channels = 8;
    spec.channelMap = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,      SF_CHANNEL_MAP_CENTER,
                       SF_CHANNEL_MAP_LFE,       SF_CHANNEL_MAP_REAR_LEFT,  SF_CHANNEL_MAP_REAR_RIGHT,
                       SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    std::string mapped = Write("eight_mapped.wav", spec);
    spec.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // The spec is reused from file to file, so the old map has to go before the next one is
    // written.
    spec.channelMap.clear();
    std::string plain = Write("eight_plain.wav", spec);
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
    spec.channels = 7;
    spec.channelMap = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                       SF_CHANNEL_MAP_LFE,       SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT,
                       SF_CHANNEL_MAP_REAR_CENTER};
    std::string seven = Write("seven_mapped.wav", spec);
    spec.channels = 4;
    // The seven-entry map would not fit four channels, and the B-format flag alone has to decide
    // this layout.
    spec.channelMap.clear();
    spec.ambisonicBFormat = true;
    std::string ambi = Write("bformat.wav", spec);

    // Two kinds of "no layout" are told apart: -1 means the file brings no map, while 0 means it
    // has one but, as with seven channels, no named layout fits it.
    const struct {
        const std::string& path;
        int32_t layout;
    } cases[] = {{mapped, 7}, {plain, -1}, {seven, 0}, {ambi, 10}};
    for (const auto& c : cases) {
        AnalysedSound out;
        ASSERT_TRUE(AnalyseFile(c.path, out, nullptr)) << c.path;
        EXPECT_EQ(out.channelLayout, c.layout) << c.path;
    }
}

TEST_F(AnalyseFileTest, LfeIsLeftOutOnlyWhenRolesAreKnown) {
    // Only the LFE (4th channel) carries sound.
    SoundFixtureSpec spec = Short();
    spec.signal = FixtureSignal::Noise;
    spec.channels = 6;
    // One gain per channel, in file order. With a single sounding channel, the measured level
    // shows whether the analysis listened to it.
    spec.channelGains = {0, 0, 0, 1, 0, 0};
    std::string six = Write("six.wav", spec);
    // Two channels: left and right, both used.
    spec.channels = 2;
    spec.channelGains = {0, 1};
    std::string two = Write("two.wav", spec);
    // Seven channels: no default layout, so every channel is used.
    spec.channels = 7;
    spec.channelGains = {0, 0, 0, 1, 0, 0, 0};
    std::string seven = Write("seven.wav", spec);

    AnalysedSound s6, s2, s7;
    ASSERT_TRUE(AnalyseFile(six, s6, nullptr));
    ASSERT_TRUE(AnalyseFile(two, s2, nullptr));
    ASSERT_TRUE(AnalyseFile(seven, s7, nullptr));
    // -100 dB is the floor, so six.wav counts as silent although its fourth channel is full of
    // noise. The seven-channel file has the same gain pattern and must be heard, because without a
    // layout no channel is taken for the LFE.
    EXPECT_LE(s6.levelDb, -99.0f); // silence: the LFE was not heard
    EXPECT_GT(s2.levelDb, -20.0f);
    EXPECT_GT(s7.levelDb, -30.0f);

    // With film order the LFE is the 6th channel instead.
    gUIState.prefs.channelOrderFallback = 1;
    AnalysedSound film;
    ASSERT_TRUE(AnalyseFile(six, film, nullptr));
    // Put back before the result is checked, because the preference is shared by the process and
    // the other tests expect the default order.
    gUIState.prefs.channelOrderFallback = 0;
    EXPECT_GT(film.levelDb, -30.0f);
}

TEST_F(AnalyseFileTest, OnlyTheFirstThirtySecondsAreDecoded) {
    // 20 minutes at a low rate: 30 s of a quiet tone, then loud noise.
    const int rate = 1000;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::string path = dir_ / "long.wav";
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> samples(static_cast<size_t>(rate) * 1200);
    uint32_t rng = 7;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i < static_cast<size_t>(rate) * 30) {
            samples[i] = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 50.0 * i / rate));
        } else {
            rng = rng * 1664525u + 1013904223u;
            // The shift leaves 24 random bits, 0 to 16777215. Divided by 2^23 and lowered by 1
            // they lie in [-1, 1), and the factor scales them to 0.9. The fixed seed makes the
            // noise the same on every run.
            samples[i] = 0.9f * (static_cast<float>(rng >> 8) / 8388608.0f - 1.0f);
        }
    }
    ASSERT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    // Closing completes the header and writes out what is buffered, so it has to come before the
    // file is analysed.
    sf_close(file);

    AnalysedSound out;
    ASSERT_TRUE(AnalyseFile(path, out, nullptr));
    // The length covers the whole file, although the features come from the first 30 s only.
    EXPECT_FLOAT_EQ(out.duration, 1200.0f);
    // The quiet tone is 0.1 / sqrt(2) = 0.0707, about -23 dB. The noise is near -6 dB, so decoding
    // even a little of it would lift the level out of the 0.5 dB range.
    EXPECT_NEAR(out.levelDb, 20.0f * std::log10(0.1f / std::sqrt(2.0f)), 0.5f);
}

TEST_F(AnalyseFileTest, ShortFileFillsTheRecordButFails) {
    SoundFixtureSpec spec;
    // 1000 frames are fewer than the 2048 that the failure text must name.
    spec.frames = 1000;
    spec.title = "Tick";
    std::string path = Write("Tick.wav", spec);
    AnalysedSound out;
    std::string why;
    // A false result does not mean an empty record: properties, file id and texts are filled in
    // before the length check fails. Files that cannot be read, tested further down, leave the
    // record untouched.
    EXPECT_FALSE(AnalyseFile(path, out, nullptr, &why));
    EXPECT_NE(why.find("2048"), std::string::npos) << why;
    EXPECT_EQ(out.path, path);
    EXPECT_EQ(out.name, "Tick");
    EXPECT_EQ(out.channels, 1);
    EXPECT_TRUE(IsValidFileId(out.fileId));
    EXPECT_EQ(out.description, "Tick");
    EXPECT_EQ(out.levelDb, -100.0f); // features untouched
    EXPECT_EQ(out.brightness, 0.5f);
}

TEST_F(AnalyseFileTest, FormatsAndSampleTypes) {
    struct Case {
        const char* name;
        int format;
        int32_t bits;
    };
    const Case cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32},
        {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 64},
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
        {"pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
        {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
        {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundFixtureSpec spec = Short();
        spec.format = c.format;
        std::string path = Write(c.name, spec);
        AnalysedSound out;
        std::string why;
        ASSERT_TRUE(AnalyseFile(path, out, nullptr, &why)) << why;
        // Vorbis has no sample width of its own, so the expected 16 is the fallback of
        // BitDepthFromSubformat.
        EXPECT_EQ(out.bitDepth, c.bits);
        EXPECT_NEAR(out.duration, 0.2f, 0.001f);
        EXPECT_NEAR(out.pitchHz, 440.0f, 10.0f);
    }
}

TEST_F(AnalyseFileTest, ClickSilenceAndParallelWorkers) {
    SoundFixtureSpec spec = Short();
    spec.signal = FixtureSignal::Click;
    spec.amplitude = 1.0f;
    std::string click = Write("click.wav", spec);
    spec.signal = FixtureSignal::Silence;
    std::string silence = Write("silence.wav", spec);

    // Several workers, each with its own scratch, as the folder scan runs them.
    std::vector<AnalysedSound> results(8);
    // Holds char and not bool, because std::vector<bool> packs its elements into shared bytes and
    // the workers would then race when they write neighbouring results.
    std::vector<char> ok(8, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        // The worker number is captured by value, since the loop goes on changing w while the
        // threads run. Everything else is captured by reference and outlives them because of the
        // join below.
        workers.emplace_back([&, w] {
            AnalysisScratch scratch;
            // Worker w takes items w and w + 4, so no two workers touch the same element: worker 1
            // fills results 1 and 5, both clicks.
            for (int i = w; i < 8; i += 4)
                ok[i] = AnalyseFile(i % 2 ? click : silence, results[i], &scratch);
        });
    }
    // The results may be read only after every worker has ended.
    for (auto& t : workers) t.join();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(ok[i]) << i;
        // Even items are the silent file and odd ones the click, so each is compared with item 0
        // or 1. Workers that met the same content must have arrived at the same id.
        EXPECT_EQ(results[i].fileId, results[i % 2].fileId);
    }
    EXPECT_NE(results[0].fileId, results[1].fileId);
    EXPECT_EQ(results[1].peakPosition, 0.0f); // the click is the first sample
    // One sample at 1.0 among 9600 gives a peak of sqrt(9600), about 98 times the RMS, or roughly
    // 39.8 dB.
    EXPECT_GT(results[1].crestDb, 30.0f);
}

//-----------------------------------------------------------------------------
// Unreadable input
//-----------------------------------------------------------------------------

TEST_F(AnalyseFileTest, UnreadableFilesFailClearlyAndLeaveTheRecordUntouched) {
    std::string good = dir_ / "good.wav";
    ASSERT_TRUE(WriteSine(good, 0.5));
    std::vector<uint8_t> bytes = ReadBytes(good);
    // The slices below take up to 44 bytes from the front, so the file must be longer than that or
    // the iterators would run past its end.
    ASSERT_GT(bytes.size(), 100u);

    std::string empty = dir_ / "empty.wav";
    ASSERT_TRUE(WriteBytes(empty, {}));
    std::string header = dir_ / "header_cut.wav";
    // 20 bytes end right after the 12-byte RIFF header and the 8-byte head of the first chunk, so
    // the format description itself is missing.
    ASSERT_TRUE(WriteBytes(header, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20)));
    std::string headerOnly = dir_ / "no_data.wav";
    // 44 bytes are the whole header of a simple PCM WAV. The file opens as valid sound but holds
    // no sample, which gives a different reason from the cut header.
    ASSERT_TRUE(WriteBytes(headerOnly, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44)));
    std::string garbage = dir_ / "garbage.wav";
    std::vector<uint8_t> noise(4096);
    // The cast keeps the low 8 bits, which gives a repeatable pattern: 7, 138, then 269 - 256 =
    // 13.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
    ASSERT_TRUE(WriteBytes(garbage, noise));
    std::string riffGarbage = dir_ / "riff_garbage.wav";
    // A genuine start followed by nonsense gets past recognition by the first bytes, so the
    // failure has to come from reading the chunks.
    std::vector<uint8_t> riff(12 + noise.size());
    std::copy_n(bytes.begin(), 12, riff.begin()); // "RIFF" size "WAVE"
    std::copy(noise.begin(), noise.end(), riff.begin() + 12);
    ASSERT_TRUE(WriteBytes(riffGarbage, riff));
    std::string fifo = dir_ / "fifo.wav";
    // Opening a FIFO for reading normally waits for a writer, and there is none here. An analysis
    // that opened it that way would hang the test and not fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = dir_ / "folder.wav";
    std::filesystem::create_directory(folder);

    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {empty, "empty"},
        {header, "cannot be decoded"},
        {headerOnly, "no audio"},
        {garbage, "cannot be decoded"},
        {riffGarbage, "cannot be decoded"},
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {folder, "not a regular file"},
        {dir_ / "missing.wav", "cannot be read: No such file or directory"},
        {"", "cannot be read: no path given"},
    };
    // Counts the entries of /proc/self/fd, which exists on Linux. Listing the folder needs a
    // descriptor of its own, but it is part of both counts and so cancels out.
    auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    // Taken after all input files are written, so only the hints and analyses in the loop can
    // change the count.
    const auto descriptorsBefore = openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The scan's read-ahead hint comes first: it must return at once (a
        // FIFO never holds it) and leave nothing open.
        HintSoundFileRead(c.path);
        AnalysedSound out;
        std::string why;
        EXPECT_FALSE(AnalyseFile(c.path, out, nullptr, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(out.path, "");
        EXPECT_EQ(out.fileId, "");
        EXPECT_EQ(out.channels, 0);
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore); // failed opens and hints leave no descriptor behind
}

TEST_F(AnalyseFileTest, AnOpenedFileReadsAsLibsndfilesOwnOpenDoes) {
    // OpenSoundFile hands libsndfile the file through its own buffered
    // reads, and ReadFloatFrames scales 16-bit PCM itself. Every format,
    // read whole or by seeks and reads of odd sizes across the buffer's
    // edges, past the end and after a move of the handle, by either read,
    // gives what libsndfile's own open and float read of the path give.
    const struct {
        const char* name;
        int format;
    } cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16}, {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},  {"pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}, {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}, {"pcm16.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
    };
    struct Step {
        sf_count_t seekTo;  // -1: read on from where the last read stopped
        sf_count_t frames;
    };
    const sf_count_t total = 3 * 44100;
    // The file has 132300 frames. The first three reads run on to frame 24096, and the jump to
    // 12345 goes back. From total - 100 only 100 of the 500 frames are left, and the read after
    // that gets 0. Seeking to the very end is allowed and also reads 0, while the last step gets
    // 132293 frames.
    const Step steps[] = {{-1, 1},         {-1, 4095},      {-1, 20000},      {12345, 777}, {-1, 50000},
                          {0, 5},          {total - 100, 500}, {-1, 10},      {total, 1},   {7, total}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundFixtureSpec spec;
        spec.format = c.format;
        spec.sampleRate = 44100;
        spec.channels = 2;
        spec.frames = total;
        spec.signal = FixtureSignal::Noise;
        const std::string path = Write(c.name, spec);

        SF_INFO plainInfo{};
        // libsndfile expects a zeroed info when opening for reading. The deleter closes the handle
        // even when an assertion leaves the test early.
        std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> plain(sf_open(path.c_str(), SFM_READ, &plainInfo), sf_close);
        ASSERT_TRUE(plain);
        std::string why;
        SoundFileHandle opened = OpenSoundFile(path, &why);
        ASSERT_TRUE(opened) << why;
        SoundFileHandle ours = std::move(opened);  // the buffer moves with the handle
        EXPECT_EQ(ours.info().frames, plainInfo.frames);
        EXPECT_EQ(ours.info().channels, plainInfo.channels);
        EXPECT_EQ(ours.info().samplerate, plainInfo.samplerate);
        EXPECT_EQ(ours.info().format, plainInfo.format);

        bool byFrames = false;
        for (const Step& step : steps) {
            // The two kinds of read take turns on one handle, so each must leave the position
            // where the other can go on. Steps that do not seek would otherwise drift away from
            // the plain handle.
            byFrames = !byFrames;
            if (step.seekTo >= 0) {
                const sf_count_t at = step.seekTo;
                ASSERT_EQ(sf_seek(ours.get(), at, SEEK_SET), sf_seek(plain.get(), at, SEEK_SET)) << at;
            }
            // Two samples per frame, filled with -7, which lies outside the normal sample range,
            // so a sample that is counted but never written stands out.
            std::vector<float> a(static_cast<size_t>(step.frames) * 2, -7.0f), b = a;
            const sf_count_t gotOurs = byFrames ? ReadFloatFrames(ours, a.data(), step.frames)
                                                : sf_readf_float(ours.get(), a.data(), step.frames);
            const sf_count_t gotPlain = sf_readf_float(plain.get(), b.data(), step.frames);
            ASSERT_EQ(gotOurs, gotPlain) << step.seekTo << " " << step.frames;
            // Only the samples reported as read are compared. A negative count is raised to 0, so
            // the end of the range never lies before its start.
            const auto read = static_cast<std::ptrdiff_t>(std::max<sf_count_t>(gotOurs, 0) * 2);
            // Comparing the bits is stricter than ==, which takes 0.0 and -0.0 for equal and would
            // reject two identical NaNs.
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + read, b.begin(), [](float x, float y) {
                return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
            })) << step.seekTo << " " << step.frames;
        }
    }
}

TEST_F(AnalyseFileTest, TruncatedDataIsAnalysedAsFarAsItGoes) {
    std::string good = dir_ / "good.wav";
    ASSERT_TRUE(WriteSine(good, 1.0));
    std::vector<uint8_t> bytes = ReadBytes(good);
    // Keep the header (which still claims one second) and 0.5 s of samples.
    std::string cut = dir_ / "cut.wav";
    // At 48000 Hz in 16-bit mono, 48000 bytes are 24000 frames, the half second that is kept.
    ASSERT_TRUE(WriteBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44 + 48000)));
    AnalysedSound out;
    std::string why;
    ASSERT_TRUE(AnalyseFile(cut, out, nullptr, &why)) << why;
    // The length follows the samples that are really there and not the one second the header
    // claims.
    EXPECT_NEAR(out.duration, 0.5f, 0.01f);
    EXPECT_NEAR(out.pitchHz, 440.0f, 5.0f);
}

} // namespace
