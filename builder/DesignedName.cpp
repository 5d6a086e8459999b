/*
 * Builds a layer name from a category, a body and a number. The body comes from the event's terms,
 * and only when these give no words does it fall back on CleanSoundName for the two source names.
 */
#include "builder/DesignedName.h"

#include "library/CategoryInference.h"

#include <cctype>
#include <cstdio>

std::string CleanSoundName(const std::string& name) {
    std::string word;
    for (char c : name) {
        if (c == '_' || c == '-' || c == '.' || c == ' ') {
            // Leading separators are skipped, so "__Glass_01" gives "Glass".
            if (!word.empty()) return word;
            continue;
        }
        word.push_back(c);
    }
    return word.empty() ? std::string("Sound") : word;
}

std::string DesignedName::Build(const std::vector<KeywordTerm>& terms, const std::string& primary,
                                const std::string& secondary, int32_t index) {
    std::string category = terms.empty() ? std::string() : FindUcsCategory(terms);
    if (category.empty()) category = "DSGNMisc";
    std::string body;
    for (const KeywordTerm& t : terms) {
        // A list holding only excluded or empty terms leaves the body empty and so takes the
        // fallback below.
        if (t.kind == KeywordExcluded || t.text.empty()) continue;
        if (!body.empty()) body.push_back(' ');
        std::string word = t.text;
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        body += word;
    }
    if (body.empty()) {
        body = CleanSoundName(primary);
        if (!secondary.empty()) {
            const std::string second = CleanSoundName(secondary);
            // Two sources with the same first word name it once.
            if (second != body) body += " " + second;
        }
        body += " Designed";
    }
    char number[24];
    // Two digits are a minimum: index 0 gives _01 and index 99 gives _100.
    std::snprintf(number, sizeof number, "_%02d", index + 1);
    return category + "_" + body + number;
}
