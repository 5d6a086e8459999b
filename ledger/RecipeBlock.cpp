// Recipe blocks (see RecipeBlock.h).
#include "ledger/RecipeBlock.h"

#include "documents/EventJson.h"
#include "documents/SharedJsonBlocks.h"
#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "ledger/ProvenanceText.h"
#include "model/Base64.h"

#include <cstdio>

namespace {

// Packs events into a tagged base64 block for iXML, and reads or removes such a block again.
// BuildRecipeBlock encodes the JSON from BuildRecipeBlob, and ParseRecipeBlock undoes the same
// steps in reverse. Building, parsing and stripping share these two tags, so changing one leaves
// blocks already embedded in files unfound.
constexpr std::string_view kRecipeOpenTag = "<QUILLFEN_RECIPE>";
constexpr std::string_view kRecipeCloseTag = "</QUILLFEN_RECIPE>";

} // namespace

std::string BuildRecipeBlob(const std::vector<TimelineEvent>& events) {
    JsonWriter w;
    BeginJsonDocument(w);
    JsonInt(w, "qf_recipe_version", 1);
    JsonString(w, "app", "Quillfen");
    JsonString(w, "app_version", kLedgerAppVersion);
    WriteEventListJson(w, events);
    EndJsonDocument(w);
    return std::move(w.out);
}

std::string BuildRecipeBlock(const std::vector<TimelineEvent>& events) {
    if (events.empty()) return {};
    const std::string blob = BuildRecipeBlob(events);
    std::string b64 = Base64Encode(blob.data(), blob.size());
    // The cap applies to the encoded text. Base64 turns 3 bytes into 4, so 900,000 characters hold
    // at most 675,000 bytes of JSON.
    if (b64.size() > kProvenanceBase64Cap) {
        std::printf("[Recipe] blob too large to embed (%zu b64 bytes, %d events) - skipping\n", b64.size(),
                    static_cast<int>(events.size()));
        return {};
    }
    std::string block;
    block.reserve(kRecipeOpenTag.size() + b64.size() + kRecipeCloseTag.size());
    block.append(kRecipeOpenTag).append(b64).append(kRecipeCloseTag);
    return block;
}

bool ParseRecipeBlock(std::string_view ixml, std::vector<TimelineEvent>& events) {
    const size_t open = ixml.find(kRecipeOpenTag);
    if (open == std::string_view::npos) return false;
    const size_t begin = open + kRecipeOpenTag.size();
    // Searching from behind the opening tag keeps a stray closing tag earlier in the text from
    // being paired with it.
    const size_t close = ixml.find(kRecipeCloseTag, begin);
    if (close == std::string_view::npos) return false;
    const std::string_view payload = TrimProvenanceSpace(ixml.substr(begin, close - begin));
    if (payload.empty()) return false;
    const std::vector<uint8_t> bytes = Base64Decode(payload);
    if (bytes.empty()) return false;
    const JsonValue root = ParseJsonText(std::string(bytes.begin(), bytes.end()));
    if (!root.IsObject()) return false;
    const JsonValue& list = root["events"];
    if (!list.IsArray()) return false;
    // Has to come before the reserve and the loop, which allocate a full event per element. The
    // empty value stands for the layers, as a recipe holds events only.
    if (!ProvenanceRecordsFit(list, JsonValue(), bytes.size())) return false;
    events.reserve(events.size() + list.elements().size());
    for (const JsonValue& element : list.elements()) {
        TimelineEvent event;
        ReadEventJson(event, element, false, kAnyUserShapeLimit);
        events.push_back(std::move(event));
    }
    return !events.empty();
}

std::string StripRecipeBlock(std::string_view ixml) {
    const size_t open = ixml.find(kRecipeOpenTag);
    if (open == std::string_view::npos) return std::string(ixml);
    const size_t close = ixml.find(kRecipeCloseTag, open);
    if (close == std::string_view::npos) return std::string(ixml);
    // The cut widens over blanks before the block and line ends after it, but the line end before
    // it stays. So A, a line end, two blanks, the block, a line end and B become A, a line end and
    // B.
    size_t from = open;
    while (from > 0 && (ixml[from - 1] == ' ' || ixml[from - 1] == '\t')) --from;
    size_t to = close + kRecipeCloseTag.size();
    while (to < ixml.size() && (ixml[to] == '\n' || ixml[to] == '\r')) ++to;
    std::string out;
    out.reserve(ixml.size() - (to - from));
    out.append(ixml.substr(0, from)).append(ixml.substr(to));
    return out;
}
