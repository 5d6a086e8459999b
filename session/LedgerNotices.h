// What the ledger did on its own that the user should hear of, said once
// on the status line.
#pragma once

#include "model/UIState.h"

#include <string>
#include <vector>

// The words for records set aside as "<name>.quarantined" (their new file
// names, in order): "A damaged ledger record was set aside as <name>", or
// "N damaged ledger records were set aside as <first name> and others";
// "" for none.
std::string SetAsideRecordsText(const std::vector<std::string>& names);

// Says once on the status line that ledger records were set aside since the
// last frame (TakeSetAsideRecords). UI thread, every frame.
void ServeSetAsideRecords(UIState& ui);
