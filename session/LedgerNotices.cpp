/*
 * Turns the names of ledger records set aside since the last call into one warning on the status
 * line, which is left untouched when there are none.
 */
#include "session/LedgerNotices.h"

#include "ledger/LedgerIndex.h"

std::string SetAsideRecordsText(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    if (names.size() == 1) return "A damaged ledger record was set aside as " + names.front();
    return std::to_string(names.size()) + " damaged ledger records were set aside as " + names.front() +
           " and others";
}

void ServeSetAsideRecords(UIState& ui) {
    const std::string text = SetAsideRecordsText(TakeSetAsideRecords());
    if (!text.empty()) SetStatus(ui, StatusKind::Warning, text, 8.0f);
}
