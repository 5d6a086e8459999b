// Candidate search and the weighted draw: library filters, keyword values
// (and their memo and threads), the top-n list, bans, the re-use penalty and
// the draw's proportions over many draws with a fixed seed.
#include "builder/CandidateSearch.h"

#include "builder/BuildRandom.h"
#include "support/LibraryFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// Each library holds three sounds, so the counts expected below are multiples of three. The seed
// is the length of the name, which keeps the content the same from run to run. The bus goes into
// userTag, where -1 lets a library through for any bus.
SfxLibrary NamedLibrary(const std::string& name, int32_t bus, std::vector<std::string> previous = {}) {
    SfxLibrary lib = MakeSyntheticLibrary(name, 3, static_cast<uint32_t>(name.size()));
    lib.userTag = bus;
    lib.previousName = std::move(previous);
    return lib;
}

TEST(CandidateSearch, FilterByBusNameAndPreviousNames) {
    std::vector<SfxLibrary> libs = {NamedLibrary("Foley", -1), NamedLibrary("Impacts", 1, {"Hits"}),
                                    NamedLibrary("Wind", 2), NamedLibrary("Off", -1)};
    // The fourth library is switched off, so an unfiltered search gives 3 x 3 = 9 sounds and not
    // 12, and asking for it by name gives none.
    libs[3].enabled = false;
    struct Case {
        int32_t bus;
        const char* filter;
        size_t count;
    };
    // A request for bus 1 takes Impacts (bus 1) and Foley (bus -1), hence 6, while bus 0 finds
    // only Foley. Both the bus and the name must pass: "Impacts,,Wind" on bus 2 loses Impacts and
    // keeps 3. A null or empty filter means no filter, but one made only of separators names
    // nothing and gives 0. Names are matched with their case, and "Hits" reaches Impacts through
    // its previous name.
    const Case cases[] = {
        {-1, nullptr, 9},        {-1, "", 9},           {1, nullptr, 6},         {0, nullptr, 3},
        {-1, "Foley, Wind", 6},  {-1, "Hits", 3},       {-1, "foley", 0},        {-1, "~none~", 0},
        {2, "Impacts,,Wind", 3}, {-1, " , ,", 0},       {-1, "Off", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildCandidateFilter(libs, c.bus, c.filter).size(), c.count) << c.bus << " " << (c.filter ? c.filter : "null");
}

TEST(CandidateSearch, KeywordValues) {
    SfxLibrary lib;
    AnalysedSound a = MakeSyntheticSound("Door_Slam_01", 0.5f, 1.0f);
    AnalysedSound b = MakeSyntheticSound("Glass_Break", 0.5f, 1.0f);
    b.description = "door knock";
    lib.files = {a, b};
    // The list holds pointers into lib.files, so that vector must not grow or be replaced while
    // the list is in use.
    CandidateList list = {&lib.files[0], &lib.files[1]};
    Document doc;
    auto values = [&](const char* text) { return ScoreCandidatesParallel(doc, list, ParseKeywordTerms(text)); };
    // A match in the name earns the full 50. The second sound has "door" only in its description,
    // which counts two thirds.
    EXPECT_EQ(values("door"), (std::vector<float>{50.0f, 2.0f / 3.0f * 50.0f}));
    // The value is averaged over the plain terms: the second sound gets 2/3 for "door" and 0 for
    // "slam", so (2/3 + 0) / 2 x 50 = 1/3 x 50.
    EXPECT_EQ(values("door slam"), (std::vector<float>{50.0f, 1.0f / 3.0f * 50.0f}));
    // The value -1 marks a sound as ruled out, here for lacking a required term. It differs from
    // 0, which only means that no keyword spoke for the sound.
    EXPECT_EQ(values("+slam"), (std::vector<float>{50.0f, -1.0f}));
    EXPECT_EQ(values("-glass"), (std::vector<float>{0.0f, -1.0f}));
    EXPECT_EQ(values("+s"), (std::vector<float>{-1.0f, -1.0f}));  // one character never matches
    EXPECT_EQ(values("s -x"), (std::vector<float>{0.0f, 0.0f}));   // short plain and excluded terms are ignored
}

TEST(CandidateSearch, KeywordMemoAndThreadsAgree) {
    SfxLibrary lib = MakeSyntheticLibrary("Big", 5000, 3);
    CandidateList list;
    for (const AnalysedSound& s : lib.files) list.push_back(&s);
    Document doc;
    const auto terms = ParseKeywordTerms("door -wind");
    // The scores are copied out here, so this vector stays independent of the memo that later
    // calls rewrite.
    const std::vector<float> parallel = ScoreCandidatesParallel(doc, list, terms);
    std::vector<float> serial(list.size());
    // One chunk over the whole range is the serial reference. The comparison is exact because
    // splitting the list must not change a single value.
    ScoreCandidatesChunk(list, terms, 0, list.size(), serial.data());
    EXPECT_EQ(parallel, serial);
    EXPECT_TRUE(doc.scoreMemoValid);
    const float* before = doc.scoreMemoScores.data();
    // The call hands back the memo's own buffer, not a copy. A caller that needs the scores after
    // the next scoring or invalidation must copy them.
    EXPECT_EQ(ScoreCandidatesParallel(doc, list, terms).data(), before);  // memo hit
    // A different list of the same length, or other terms, recompute.
    CandidateList shorter(list.begin(), list.begin() + 3999);
    EXPECT_EQ(ScoreCandidatesParallel(doc, shorter, terms).size(), 3999u);
    EXPECT_EQ(doc.scoreMemoCount, 3999u);
    InvalidateKeywordMemo(doc);
    EXPECT_FALSE(doc.scoreMemoValid);
}

TEST(CandidateSearch, FindCandidatesTopNBansAndFallback) {
    SfxLibrary lib = MakeSyntheticLibrary("L", 400, 11);
    CandidateList list;
    for (const AnalysedSound& s : lib.files) list.push_back(&s);
    Document doc;
    PickInputs pick;
    pick.target = 0.4f;
    pick.wantedDuration = 2.0f;
    const std::vector<KeywordTerm> none;
    // With no keywords and no bans, the order rests on the pick inputs alone.
    std::vector<ScoredCandidate> top = FindCandidates(doc, BannedSounds{}, MakeCandidatePool(list), pick, none, 12);
    ASSERT_EQ(top.size(), 12u);
    for (size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1].score, top[i].score);
    // The 12 are the 12 best of a full scoring.
    std::vector<float> all;
    // The last argument is the keyword value, 0 here because the search above had no terms.
    for (const AnalysedSound* s : list) all.push_back(ScoreCandidate(*s, pick, 0.0f));
    std::sort(all.rbegin(), all.rend());
    for (size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(top[i].score, all[i]);

    EXPECT_TRUE(FindCandidates(doc, BannedSounds{}, MakeCandidatePool(list), pick, none, 0).empty());

    // Banned by path and by id: never offered.
    doc.bannedFiles = {top[0].sound->path, "/elsewhere.wav"};
    // The two bans are kept apart on purpose. The best sound is banned by path alone, since its id
    // entry is empty, and the second best by id alone, since the path beside it belongs to no
    // sound in the list.
    doc.bannedFileIds = {"", top[1].sound->fileId};
    const BannedSounds banned = MakeBannedSounds(doc);
    // Asking for all 400 means a banned sound can only be absent because of its ban, not because
    // better ones pushed it out.
    for (const ScoredCandidate& c : FindCandidates(doc, banned, MakeCandidatePool(list), pick, none, 400)) {
        EXPECT_NE(c.sound, top[0].sound);
        EXPECT_NE(c.sound, top[1].sound);
    }

    // Every score 5 or less: the single best, raised to at least 0.01.
    AnalysedSound weak = MakeSyntheticSound("weak", 0.5f, 0.01f);
    weak.bandTilt = 0.1f + 0.8f * 0.5f - 0.39f;
    for (float& b : weak.bandEnergy) b = 0.0f;
    weak.bandEnergy[0] = 1.0f;
    weak.crestDb = 100.0f;
    weak.temporalCentroid = 0.0f;
    weak.attackTime = 10.0f;
    weak.spectralFlux = 0.0f;
    CandidateList one = {&weak};
    // The other pick inputs, such as the target of 0.4, carry over from the searches above.
    pick.shape = 1;
    pick.wantedDuration = 10.0f;
    std::vector<ScoredCandidate> fallback = FindCandidates(doc, BannedSounds{}, MakeCandidatePool(one), pick, none, 5);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_GE(fallback[0].score, 0.01f);
    EXPECT_LE(fallback[0].score, 5.0f);
}

TEST(CandidateSearch, RequiredTermThatMatchesNothingFindsNothing) {
    SfxLibrary lib = MakeSyntheticLibrary("L", 50, 5);
    CandidateList list;
    for (const AnalysedSound& s : lib.files) list.push_back(&s);
    Document doc;
    // Each sound is ruled out by the missing required term, so the single-best fallback must not
    // bring one back.
    EXPECT_TRUE(FindCandidates(doc, BannedSounds{}, MakeCandidatePool(list), PickInputs{}, ParseKeywordTerms("+zzzz"), 10).empty());
}

TEST(CandidateSearch, SeenRecentlyFactor) {
    AnalysedSound s = MakeSyntheticSound("s", 0.5f, 1.0f);
    s.groupId = 7;
    UsedSoundList event, others;
    EXPECT_FLOAT_EQ(SeenRecentlyFactor(s, event, others, 10.0f), 1.0f);
    // The fourth field is the time of use and the last one the group. At time 10 the use is 2 s
    // away, which gives 0.1, and one earlier use multiplies that by 0.75. The next checks put it
    // 4.5 s (0.2), 11 s (0.5) and 22 s (no time penalty) away.
    others.Add({s.path, 0, 1, 8.0f, 0});
    EXPECT_FLOAT_EQ(SeenRecentlyFactor(s, event, others, 10.0f), 0.1f * 0.75f);
    EXPECT_FLOAT_EQ(SeenRecentlyFactor(s, event, others, 12.5f), 0.2f * 0.75f);
    EXPECT_FLOAT_EQ(SeenRecentlyFactor(s, event, others, 19.0f), 0.5f * 0.75f);
    EXPECT_FLOAT_EQ(SeenRecentlyFactor(s, event, others, 30.0f), 0.75f);
    // Four uses in all, the nearest 100 s away, leave only the penalty for the count, 0.3.
    for (int i = 0; i < 3; ++i) others.Add({s.path, 0, 1, 100.0f, 0});
    EXPECT_FLOAT_EQ(SeenRecentlyFactor(s, event, others, 200.0f), 0.3f);
    UsedSoundList group;
    // Within the event's own list a shared group is enough to rule a sound out, even when the path
    // differs.
    group.Add({"/other.wav", 0, 1, 0, 7});
    EXPECT_EQ(SeenRecentlyFactor(s, group, others, 0.0f), 0.0f);
    event.Add({s.path, 0, 1, 0, 0});
    EXPECT_EQ(SeenRecentlyFactor(s, event, others, 0.0f), 0.0f);
}

// The draw picks each entry in proportion to its score. 60,000 draws with a
// fixed generator; each share must lie within 1 % (absolute) of its
// expected share, about six standard errors at these counts.
TEST(CandidateSearch, WeightedDrawProportions) {
    AnalysedSound a = MakeSyntheticSound("a", 0.5f, 1), b = MakeSyntheticSound("b", 0.5f, 1),
                  c = MakeSyntheticSound("c", 0.5f, 1), d = MakeSyntheticSound("d", 0.5f, 1);
    // The scores add up to 100, so each one is also the expected share in percent.
    const std::vector<ScoredCandidate> scored = {{&a, 50.0f}, {&b, 30.0f}, {&c, 15.0f}, {&d, 5.0f}};
    std::map<const AnalysedSound*, int> counts;
    uint32_t rng = 12345;
    const int draws = 60000;
    UsedSoundList none;
    for (int i = 0; i < draws; ++i) {
        // Each draw gets a fresh copy, so nothing a draw does to its list can reach the next. Only
        // the generator state carries over.
        std::vector<ScoredCandidate> list = scored;
        ++counts[DrawCandidate(list, none, none, 0.0f, rng)];
    }
    EXPECT_NEAR(counts[&a] / double(draws), 0.50, 0.01);
    EXPECT_NEAR(counts[&b] / double(draws), 0.30, 0.01);
    EXPECT_NEAR(counts[&c] / double(draws), 0.15, 0.01);
    EXPECT_NEAR(counts[&d] / double(draws), 0.05, 0.01);
}

TEST(CandidateSearch, DrawEdgeCases) {
    AnalysedSound a = MakeSyntheticSound("a", 0.5f, 1), b = MakeSyntheticSound("b", 0.5f, 1);
    UsedSoundList event, none;
    uint32_t rng = 99;
    std::vector<ScoredCandidate> empty;
    EXPECT_EQ(DrawCandidate(empty, event, none, 0, rng), nullptr);
    // Only one survivor of the penalty: taken without advancing the generator.
    event.Add({a.path, 0, 1, 0, 0});
    // The first sound is already in the event's list, so its factor is 0 and its higher score of
    // 10 does not help it.
    std::vector<ScoredCandidate> list = {{&a, 10.0f}, {&b, 1.0f}};
    EXPECT_EQ(DrawCandidate(list, event, none, 0, rng), &b);
    EXPECT_EQ(rng, 99u);
    // Scores of zero or less cannot be drawn, and a list without a positive score gives null.
    list = {{&a, 0.0f}, {&b, -1.0f}};
    EXPECT_EQ(DrawFromScored(list, rng), nullptr);
}

TEST(BuildRandom, GeneratorAndSeedSource) {
    uint32_t state = 0;
    // From state 0 the step leaves only the increment, 12345. The value comes from the upper 16
    // bits, which are still 0.
    EXPECT_EQ(LcgNext(state), 0.0f);
    EXPECT_EQ(state, 12345u);
    SetBuildSeedSource([] { return 42u; });
    EXPECT_EQ(BuildClockSeed(), 42u);
    // The value depends on nothing but the two arguments, so a repeated call agrees with the
    // first.
    EXPECT_EQ(FillDrawValue(3, 9), FillDrawValue(3, 9));
    EXPECT_NE(FillDrawValue(3, 9), FillDrawValue(4, 9));
    // The seed source is global. Passing null puts the default back, so that the fixed 42 does not
    // leak into later tests.
    SetBuildSeedSource(nullptr);
    EXPECT_NE(BuildClockSeed(), 42u);
}

} // namespace
