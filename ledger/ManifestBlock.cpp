// Manifest blocks (see ManifestBlock.h).
#include "ledger/ManifestBlock.h"

#include "documents/EventJson.h"
#include "documents/SharedJsonBlocks.h"
#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "documents/LayerJson.h"
#include "ledger/ForeignFileRefs.h"
#include "ledger/ProvenanceText.h"
#include "model/Base64.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <unordered_map>

namespace {

// Stops short of the attributes and the closing ">", so ParseManifest finds the block whatever
// codec it names. BuildManifestBlock spells its opening tag out in full, so the two spellings must
// change together.
constexpr std::string_view kOpenTag = "<QUILLFEN_MANIFEST";
constexpr std::string_view kCloseTag = "</QUILLFEN_MANIFEST>";

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Building
//-----------------------------------------------------------------------------

std::vector<TimelineEvent> RealignEventsToPrint(const std::vector<TimelineEvent>& events, float t0) {
    std::vector<TimelineEvent> out = events;
    for (TimelineEvent& event : out) event.time -= t0;
    return out;
}

// Layers refer to events by their index in the Document, while the manifest stores only the
// print's own events, so each index is translated through a lookup table. With eventIndices {7,
// 3}, a layer of event 3 comes out with eventIdx 1, one of event 7 with 0, and one of event 5 is
// dropped.
std::vector<Result> RemapBlocksToEvents(const std::vector<Result>& layers, const std::vector<int32_t>& eventIndices) {
    if (eventIndices.empty()) return layers;
    std::unordered_map<int32_t, int32_t> position;
    for (size_t i = 0; i < eventIndices.size(); ++i) position[eventIndices[i]] = static_cast<int32_t>(i);
    std::vector<Result> chosen;
    for (const Result& layer : layers) {
        auto it = position.find(layer.eventIdx);
        if (it == position.end()) continue;
        chosen.push_back(layer);
        chosen.back().eventIdx = it->second;
    }
    return chosen;
}

std::string BuildManifestJson(const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                              const std::vector<std::string>& bannedFileIds, float t0, const std::string& printId) {
    JsonWriter w;
    BeginJsonDocument(w);
    JsonInt(w, "qf_manifest_version", 1);
    JsonString(w, "app", "Quillfen");
    JsonString(w, "app_version", kLedgerAppVersion);
    if (!printId.empty()) JsonString(w, "printId", printId);
    // JSON has no notation for infinity or NaN, so a start time that is not finite is written as
    // 0.
    JsonFloat(w, "t0", std::isfinite(t0) ? t0 : 0.0f);
    WriteEventsLayersAndRefsJson(w, events, layers, bannedFileIds);
    EndJsonDocument(w);
    w.out += '\n';
    // The text is a member of the local writer, which a plain return would copy; the move hands
    // over the buffer instead.
    return std::move(w.out);
}

void ManifestDeflate(std::string_view json, std::string& payload, std::string& codec) {
    // compressBound gives the worst-case size, so compress2 cannot run out of room. The variable
    // goes in as the capacity and comes back as the number of bytes written, which is why only
    // that much of packed is encoded below.
    uLongf bound = compressBound(static_cast<uLong>(json.size()));
    std::string packed(bound, '\0');
    const int status = compress2(reinterpret_cast<Bytef*>(packed.data()), &bound,
                                 reinterpret_cast<const Bytef*>(json.data()), static_cast<uLong>(json.size()), 9);
    if (status == Z_OK) {
        codec = "deflate";
        payload = Base64Encode(packed.data(), bound);
        return;
    }
    std::printf("[Manifest] deflate failed - falling back to raw\n");
    codec = "raw";
    payload = Base64Encode(json.data(), json.size());
}

std::string BuildManifestBlock(const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                               const std::vector<std::string>& bannedFileIds, float t0, const std::string& printId,
                               const std::vector<int32_t>& eventIndices) {
    if (layers.empty()) return {};
    const std::vector<Result> chosen = RemapBlocksToEvents(layers, eventIndices);
    // Layers may exist and still all belong to events outside this print, so the check is repeated
    // after the filtering.
    if (chosen.empty()) return {};
    // Only the events are shifted by t0; the layers keep their session times. The stored t0 is
    // what lets a reader relate the two.
    const std::string json = BuildManifestJson(RealignEventsToPrint(events, t0), chosen, bannedFileIds, t0, printId);
    std::string payload, codec;
    ManifestDeflate(json, payload, codec);
    if (payload.empty()) return {};
    // The limit applies to the encoded text, which is a third larger than the deflated bytes:
    // 900,000 characters carry 675,000 bytes.
    if (payload.size() > kProvenanceBase64Cap) {
        std::printf("[Manifest] too large to embed (%zu b64 bytes from %zu JSON, enc=%s, %d blocks) - skipping; "
                    "the recipe still travels\n",
                    payload.size(), json.size(), codec.c_str(), static_cast<int>(chosen.size()));
        return {};
    }
    std::printf("[Manifest] %d block(s), %zu JSON -> %zu b64 (enc=%s)\n", static_cast<int>(chosen.size()),
                json.size(), payload.size(), codec.c_str());
    std::string block;
    // The 64 spare bytes cover both tags: with "deflate" the opening one takes 33 characters and
    // the closing one 20.
    block.reserve(payload.size() + 64);
    block.append("<QUILLFEN_MANIFEST enc=\"").append(codec).append("\">").append(payload).append(kCloseTag);
    return block;
}

//-----------------------------------------------------------------------------
// [SECTION] Reading
//-----------------------------------------------------------------------------

// Streams the zlib data into json, never past kManifestJsonCap bytes of
// output, so a small crafted payload cannot claim memory without bound.
static bool InflateCapped(const std::vector<uint8_t>& packed, std::string& json) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    int status = Z_OK;
    // Growing the buffer can throw. Catching it here lets inflateEnd run on every path after a
    // successful inflateInit, so zlib's own state is released.
    try {
        // The first guess is four times the packed size, held between 64 KiB and the cap: 10,000
        // packed bytes start with 65,536, and 100,000 start with 400,000.
        out.resize(std::min<size_t>(kManifestJsonCap, std::max<size_t>(packed.size() * 4, 65536)));
        size_t used = 0;
        for (;;) {
            if (used == out.size()) {
                // Leaving here keeps the status of the previous round, which was not Z_STREAM_END,
                // so the check after the loop rejects the data.
                if (out.size() >= kManifestJsonCap) break;  // over the cap
                out.resize(std::min(kManifestJsonCap, out.size() * 2));
            }
            // Set anew each round because resize may have moved the buffer.
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            stream.avail_out = static_cast<uInt>(out.size() - used);
            status = inflate(&stream, Z_NO_FLUSH);
            used = out.size() - stream.avail_out;
            if (status == Z_STREAM_END) break;
            // Z_OK: more to come. Z_BUF_ERROR with room left: the input ended
            // before the stream did. Anything else: damaged data.
            if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_out == 0)) break;
        }
        out.resize(used);
    } catch (const std::bad_alloc&) {
        status = Z_MEM_ERROR;
    }
    inflateEnd(&stream);
    // Only a stream that reached its own end counts. Output from a cut or damaged one is
    // discarded, and the caller's json is left as it was.
    if (status != Z_STREAM_END) return false;
    json = std::move(out);
    return true;
}

bool ManifestInflate(std::string_view payload, std::string_view codec, std::string& json) {
    const std::vector<uint8_t> bytes = Base64Decode(payload);
    if (bytes.empty()) return false;
    if (codec.empty() || codec == "raw") {
        json.assign(bytes.begin(), bytes.end());
        return true;
    }
    if (codec == "deflate") {
        if (InflateCapped(bytes, json)) return true;
        std::printf("[Manifest] inflate failed - payload unreadable\n");
        return false;
    }
    std::printf("[Manifest] unknown payload codec \"%.*s\" - cannot read\n", static_cast<int>(codec.size()),
                codec.data());
    return false;
}

bool ParseManifest(std::string_view ixml, Manifest& manifest) {
    const size_t open = ixml.find(kOpenTag);
    if (open == std::string_view::npos) return false;
    const size_t tagEnd = ixml.find('>', open);
    if (tagEnd == std::string_view::npos) return false;

    // A tag without a complete enc attribute is read as plain base64.
    std::string_view codec = "raw";
    const std::string_view tag = ixml.substr(open, tagEnd - open);
    if (const size_t enc = tag.find("enc=\""); enc != std::string_view::npos) {
        // The 5 skips the characters of enc=" to reach the value. Since the view ends before ">",
        // the search for the closing quote cannot run on into the payload.
        const size_t quote = tag.find('"', enc + 5);
        if (quote != std::string_view::npos) codec = tag.substr(enc + 5, quote - (enc + 5));
    }

    const size_t close = ixml.find(kCloseTag, tagEnd + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view payload = TrimProvenanceSpace(ixml.substr(tagEnd + 1, close - (tagEnd + 1)));
    if (payload.empty()) return false;

    std::string json;
    if (!ManifestInflate(payload, codec, json)) return false;
    const JsonValue root = ParseJsonText(json);
    if (!root.IsObject()) return false;
    const JsonValue& events = root["events"];
    const JsonValue& results = root["results"];
    // Nothing has been written to manifest up to this point, so a failure here or earlier leaves
    // it untouched.
    if (!ProvenanceRecordsFit(events, results, json.size())) return false;

    const double version = GetJsonDouble(root, "qf_manifest_version", 0.0);
    // Converting a double outside the range of uint32_t is undefined, so the range is tested
    // first. NaN fails both comparisons and also becomes 0.
    manifest.version = (version >= 0.0 && version <= 4294967295.0) ? static_cast<uint32_t>(version) : 0;
    manifest.appVersion = GetJsonString(root, "app_version");
    manifest.printId = GetJsonString(root, "printId");
    manifest.t0 = GetJsonFloat(root, "t0", 0.0f);

    RegisterForeignFileRefs(root["fileRefs"]);

    manifest.events.reserve(manifest.events.size() + events.elements().size());
    for (const JsonValue& element : events.elements()) {
        TimelineEvent event;
        ReadEventJson(event, element, false, kAnyUserShapeLimit);
        manifest.events.push_back(std::move(event));
    }
    // Marks where this block's layers begin, in case the list already holds some.
    const size_t firstLayer = manifest.results.size();
    manifest.results.reserve(firstLayer + results.elements().size());
    // Each element yields exactly one layer, with none skipped, so layer firstLayer + i always
    // matches results element i.
    for (const JsonValue& element : results.elements()) {
        Result layer;
        ReadLayerJson(layer, element);
        manifest.results.push_back(std::move(layer));
    }
    // Runs once all the layers are in place, on this block's part alone, so that positions in the
    // span and in the JSON array agree. With two layers already present and three read, the span
    // covers indices 2 to 4.
    ResolveFoldPartners(std::span<Result>(manifest.results).subspan(firstLayer), results);
    manifest.hasLayers = !manifest.results.empty();
    return manifest.hasLayers;
}
