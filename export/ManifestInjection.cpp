// Manifest and recipe block injection (see ManifestInjection.h).
#include "export/ManifestInjection.h"

#include "ledger/ManifestBlock.h"
#include "ledger/RecipeBlock.h"

#include <cstdio>
#include <string_view>

// Splices generated blocks into iXML text by searching for the closing root tag.
// InjectIxmlManifest builds its block first, falls back to this default for an empty host and
// weighs the sizes before inserting; InsertIxmlBlock adds a recipe block without a budget test.
// Both edit a copy, so each early exit can return the caller's host.
const char* const kDefaultIxmlHost =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML>\n"
    "  <IXML_VERSION>1.5</IXML_VERSION>\n"
    "  <PROJECT>Quillfen</PROJECT>\n"
    "</BWFXML>\n";

namespace {

constexpr std::string_view kCloseRoot = "</BWFXML>";

// `at` is where the closing tag starts, so the tag moves down behind the new line.
void InsertLine(std::string& text, size_t at, const std::string& block) {
    text.insert(at, "  " + block + "\n");
}

} // namespace

std::string InjectIxmlManifest(const std::string& host, const std::vector<TimelineEvent>& events,
                               const std::vector<Result>& layers, const std::vector<std::string>& bannedFileIds,
                               float t0, const std::string& printId, const std::vector<int32_t>& eventIndices) {
    const std::string manifest = BuildManifestBlock(events, layers, bannedFileIds, t0, printId, eventIndices);
    if (manifest.empty()) return host;
    std::string working = host.empty() ? std::string(kDefaultIxmlHost) : host;
    size_t at = working.rfind(kCloseRoot);
    if (at == std::string::npos) return host;
    // InsertLine adds three bytes (two blanks and a line feed), so the 4 covers them with one to
    // spare.
    if (working.size() + manifest.size() + 4 > kIxmlBudgetBytes) {
        std::string stripped = StripRecipeBlock(working);
        if (stripped.size() + manifest.size() + 4 > kIxmlBudgetBytes) {
            std::printf("[Manifest] will not fit the iXML budget even alone (%zu b64) - skipping; %zu-byte host kept "
                        "intact\n",
                        manifest.size(), stripped.size());
            // Returns the host with its recipe still in it, not the stripped text.
            return host;
        }
        std::printf("[Manifest] dropping the recipe to fit the manifest (%zu + %zu > %zu) - the manifest carries the "
                    "same events\n",
                    working.size(), manifest.size(), kIxmlBudgetBytes);
        working = std::move(stripped);
        // Stripping shortened the text, so the earlier position no longer points at the tag.
        at = working.rfind(kCloseRoot);
        if (at == std::string::npos) return host;
    }
    InsertLine(working, at, manifest);
    return working;
}

std::string InsertIxmlBlock(const std::string& host, const std::vector<TimelineEvent>& events) {
    const std::string block = BuildRecipeBlock(events);
    if (block.empty() || host.size() < kCloseRoot.size()) return host;
    const size_t at = host.rfind(kCloseRoot);
    if (at == std::string::npos) return host;
    std::string out = host;
    InsertLine(out, at, block);
    return out;
}
