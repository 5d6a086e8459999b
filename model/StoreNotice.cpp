// Damaged-store copies and store messages (see StoreNotice.h).
#include "model/StoreNotice.h"

#include "model/AtomicWrite.h"
#include "model/UIState.h"

#include <cstdio>

bool KeepDamagedCopy(const std::string& path, std::string_view text, std::string& copyPath) {
    copyPath.clear();
    if (path.empty()) return false;
    for (int k = 1; k < 10; ++k) {
        const std::string candidate = path + (k == 1 ? std::string(".bad") : ".bad" + std::to_string(k));
        std::string why;
        // Created only where nothing stands, so an older copy is never lost.
        if (CreateFileExclusive(candidate, text, why)) {
            copyPath = candidate;
            return true;
        }
        if (why != "File exists") return false;
    }
    return false;
}

void TellStoreProblem(const char* tag, const std::string& text) {
    std::printf("[%s] %s\n", tag, text.c_str());
    SetStatus(gUIState, StatusKind::Error, text, 6.0f);
}
