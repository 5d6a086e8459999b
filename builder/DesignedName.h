// Designed layer names: an alloy layer blends several sounds and has no one
// file name, so it is named from a category code, the event's words (or the
// first words of its sources) and a running number, such as HIT_Door Slam_01
// or DSGNMisc_Glass Metal Designed_02. Pure.
#pragma once

#include "model/KeywordTerms.h"

#include <cstdint>
#include <string>
#include <vector>

struct DesignedName {
    // category + "_" + body + "_%02d" of index + 1. The body is the words of
    // the terms that are not excluded (each with its first letter upper
    // case), or, without any, the first words of the two names + " Designed".
    static std::string Build(const std::vector<KeywordTerm>& terms, const std::string& primary,
                             const std::string& secondary, int32_t index);
};

// The first word of a name, split at "_", "-", "." and spaces; "Sound" when
// there is none. Case and characters are kept.
std::string CleanSoundName(const std::string& name);
