// Variation metadata (see VariationMetadata.h).
//
// Four collectors fill the result, each in first-seen order without repeats:
//   tokens     lower-case runs of letters and digits of 2+ characters
//   phrases    a source description's words, without words that hold an
//              underscore or a digit or are CatIDs (case-blind repeats drop)
//   words      title-cased keyword words of 3+ letters, no digits, no CatIDs
//   CatIDs     the CatIDs that begin source file names, with their votes
#include "export/VariationMetadata.h"

#include "interchange/SessionTextReader.h"
#include "library/CategoryInference.h"
#include "library/FileIdRegistry.h"
#include "model/TextCase.h"

#include <filesystem>
#include <unordered_set>

namespace {

// Only ASCII counts: the bytes of an accented UTF-8 letter are not letters here and end a word, so
// "Café" yields "caf" as a token.
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool HasDigit(const std::string& word) {
    for (char c : word)
        if (IsDigit(c)) return true;
    return false;
}

// Gathers for one call. Each vector keeps first-seen order while the set beside it refuses
// repeats; catIds and votes grow together in Vote, which needs no set because it searches votes
// itself.
struct Collector {
    VariationMetadata meta;
    std::unordered_set<std::string> tokenSet;
    std::vector<std::string> catIds;
    std::vector<std::pair<std::string, int32_t>> votes;
    std::vector<std::string> phrases;
    std::unordered_set<std::string> phraseSet;
    std::vector<std::string> words;
    std::unordered_set<std::string> wordSet;

    // Expects lower-cased text, since the set compares exactly. The length test also drops the
    // empty tokens that neighbouring separators produce.
    void AddToken(const std::string& token) {
        if (token.size() >= 2 && tokenSet.insert(token).second) meta.tokens.push_back(token);
    }
    void TokenizeKeywords(const std::string& text) {
        std::string token;
        for (char c : text) {
            if (IsAlnum(c)) {
                token.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            } else {
                AddToken(token);
                token.clear();
            }
        }
        AddToken(token);
    }
    // Words end at blanks only, so punctuation stays inside them. An underscore condemns its whole
    // word: "Metal hit_a HEAVY x2" becomes "Metal HEAVY".
    void AddDescriptionPhrase(const std::string& text) {
        std::string cleaned, word;
        bool marked = false;
        auto end = [&] {
            if (!word.empty() && !marked && !HasDigit(word) && !FindUcsCatIdRow(word)) {
                if (!cleaned.empty()) cleaned.push_back(' ');
                cleaned += word;
            }
            word.clear();
            marked = false;
        };
        for (char c : text) {
            if (c == ' ' || c == '\t') end();
            else if (c == '_') marked = true;
            else word.push_back(c);
        }
        end();
        const std::string phrase = TrimBlanks(cleaned);
        if (phrase.size() < 2) return;
        if (phraseSet.insert(ToLowerCopy(phrase)).second) phrases.push_back(phrase);
    }
    void AddKeywordWords(const std::string& text) {
        std::string word;
        auto end = [&] {
            // The set is asked last, so a rejected word never enters it. A digit rejects the whole
            // run: "hit02" gives nothing, while "hit-02" still gives "Hit".
            if (word.size() >= 3 && !HasDigit(word) && !FindUcsCatIdRow(word) &&
                wordSet.insert(ToLowerCopy(word)).second)
                words.push_back(TitleCase(word));
            word.clear();
        };
        for (char c : text) {
            if (IsAlnum(c)) word.push_back(c);
            else end();
        }
        // The last word has no separator after it and would be lost without this call.
        end();
    }
    // The comparison is exact, which works because the caller passes the table's own spelling of
    // the CatID and not the file name's.
    void Vote(const std::string& catId) {
        for (auto& [id, count] : votes)
            if (id == catId) {
                ++count;
                return;
            }
        catIds.push_back(catId);
        votes.emplace_back(catId, 1);
    }
};

// Drops the folders and whatever follows the last dot, so a name without an extension loses text
// too: "Hit 1.5" becomes "Hit 1".
std::string FileStem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

} // namespace

VariationMetadata FormatVariationMetadata(const std::vector<Result>& layers, const std::set<int32_t>& selection,
                                          const std::vector<TimelineEvent>& events) {
    Collector c;
    std::unordered_set<std::string> seenSources;
    for (const Result& layer : layers) {
        if (!selection.count(layer.eventIdx) || layer.muted) continue;
        // A source used by several layers is taken once, so it casts one vote however often it
        // sounds. The name stands in for a missing file id; a layer with neither is skipped even
        // if it has a path.
        const std::string key = !layer.fileId.empty() ? layer.fileId : layer.name;
        if (key.empty() || !seenSources.insert(key).second) continue;
        const std::string stem = FileStem(!layer.name.empty() ? layer.name : layer.filepath);
        if (stem.empty()) continue;
        const size_t cut = stem.find_first_of("_ -");
        const std::string prefix = stem.substr(0, cut);
        std::string rest = stem;
        // If DOORWood is in the table, "DOORWood_Creak Old 01.wav" votes for it and leaves "_Creak
        // Old 01": tokens creak, old and 01, phrase "Creak Old". Without a match the whole stem
        // stays as text.
        if (const UcsCategoryRow* row = FindUcsCatIdRow(prefix)) {
            c.Vote(std::string(row->catId));
            rest = cut == std::string::npos ? std::string() : stem.substr(cut);
        }
        const std::string text = LookupFileText(layer.fileId, layer.filepath);
        // The vote above is already cast, so a library description replaces only the file name's
        // words, not its CatID.
        if (text.empty()) {
            c.TokenizeKeywords(rest);
            std::string phrase = rest;
            // Must come before AddDescriptionPhrase, which would otherwise drop every word joined
            // by an underscore.
            for (char& ch : phrase)
                if (ch == '_' || ch == '-') ch = ' ';
            c.AddDescriptionPhrase(TrimBlanks(phrase));
            c.AddKeywordWords(phrase);
        } else {
            c.TokenizeKeywords(text);
            size_t from = 0;
            // Each comma-separated piece becomes a phrase of its own. The last piece runs to the
            // end of the text; after a trailing comma it is empty and adds nothing.
            while (true) {
                const size_t comma = text.find(',', from);
                const std::string piece = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                c.AddDescriptionPhrase(piece);
                c.AddKeywordWords(piece);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
    }
    // Runs after the sources, so their words come first in the lists. Indices outside the events
    // are skipped.
    for (int32_t index : selection) {
        if (index < 0 || index >= static_cast<int32_t>(events.size())) continue;
        const TimelineEvent& event = events[static_cast<size_t>(index)];
        if (event.keywords[0] == '\0') continue;
        for (const KeywordTerm& term : ParseKeywordTerms(event.keywords)) {
            // An excluded term names what the event should not contain, so it must not describe
            // the take.
            if (term.kind == KeywordExcluded) continue;
            c.AddKeywordWords(term.text);
            c.TokenizeKeywords(term.text);
        }
    }

    int32_t best = 0, withBest = 0;
    std::string candidate;
    // A higher count resets withBest. Votes of 1, 1 and 2 leave it at 1 and the third CatID wins;
    // 2 and 2 leave it at 2, and no votes leave it at 0, both giving no dominant CatID.
    for (const auto& [id, count] : c.votes) {
        if (count > best) {
            best = count;
            withBest = 1;
            candidate = id;
        } else if (count == best) {
            ++withBest;
        }
    }
    VariationMetadata& meta = c.meta;
    meta.dominantCatId = withBest == 1 ? candidate : std::string();
    const UcsCategoryRow* row = meta.dominantCatId.empty() ? nullptr : FindUcsCatIdRow(meta.dominantCatId);
    if (row) {
        meta.catId = std::string(row->catId);
        meta.category = std::string(row->category);
        meta.subCategory = std::string(row->subCategory);
    } else {
        // Needs the finished token list, so it follows both loops. On a tie catId can thus be
        // filled while dominantCatId stays empty.
        const UcsInference inferred = InferUcsCategory(meta.tokens);
        meta.catId = inferred.catId;
        meta.category = inferred.category;
        meta.subCategory = inferred.subCategory;
    }
    meta.description = "Quillfen variation";
    // Every CatID voted for is listed, not just the winner.
    for (const std::string& id : c.catIds) meta.description += ", " + id;
    for (const std::string& phrase : c.phrases) meta.description += ", " + phrase;
    // AddKeywordWords refuses CatIDs, so the second list does not repeat an entry of the first.
    for (const std::vector<std::string>* list : {&c.catIds, &c.words})
        for (const std::string& item : *list) {
            if (!meta.keywords.empty()) meta.keywords += ", ";
            meta.keywords += item;
        }
    return meta;
}
