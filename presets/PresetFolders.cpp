// Recipe and chain folders and their save paths.
#include "presets/PresetFolders.h"

#include "documents/Json.h"
#include "model/Paths.h"
#include "presets/PresetFileRead.h"

// Finds the user's preset folders and picks the file a save may write. PresetSavePath compares the
// wanted name with the one StoredPresetName finds inside a taken candidate, so saving again under
// one name reuses its file, while a different name moves on to the next number.
std::string GetRecipesDir() {
    const std::string documents = GetUserDocumentsDir();
    return documents.empty() ? std::string() : documents + "/Recipes";
}

std::string GetChainsDir() {
    const std::string documents = GetUserDocumentsDir();
    return documents.empty() ? std::string() : documents + "/Chains";
}

std::string StoredPresetName(const std::string& path) {
    std::string text;
    if (ReadPresetFile(path, text) != PresetFileRead::Ok) return {};
    std::string name = GetJsonString(ParseJsonText(text), "name");
    if (name.size() > 63) name.resize(63);
    if (const size_t zero = name.find('\0'); zero != std::string::npos) name.resize(zero);
    return name;
}

std::string PresetSavePath(const std::string& folder, const char* name, const char* fallback, const char* extension) {
    std::string stem = SanitizeFileName(name);
    // SanitizeFileName falls back to "recipe"; chains use their own word.
    bool anyKept = false;
    for (const char* p = name; p && *p; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_')
            anyKept = true;
    }
    if (!anyKept) stem = fallback;
    std::string wanted = name ? std::string(name) : std::string();
    // Cut to the same 63 bytes as in StoredPresetName; otherwise a longer name would not match its
    // own file, and saving it again would take a new number.
    if (wanted.size() > 63) wanted.resize(63);
    for (int k = 1; k < 1000; ++k) {
        const std::string candidate = folder + "/" + (k == 1 ? stem : stem + "_" + std::to_string(k)) + extension;
        bool ok = false;
        if (!PathPresent(candidate, ok)) {
            // An unreadable state could hide an existing file, so no path is offered rather than
            // one that might overwrite it.
            if (!ok) return {};
            return candidate;
        }
        if (StoredPresetName(candidate) == wanted) return candidate;
    }
    return {};
}
