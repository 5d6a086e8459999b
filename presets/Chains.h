// The user's saved chains (".qfchain"): a group of events saved with their
// timing, written from the events tab and placed again from the "Place
// Chain" menu. The file writer and reader and the chain list. UI thread; the
// file identity registry locks itself. A chain from a newer version still
// loads, with a warning on standard error; the reader never fails.
#pragma once

#include "model/EventRecipe.h"
#include "model/TimelineEvent.h"

#include <string>
#include <vector>

// Sorted by name ignoring ASCII case; rebuilt whole by RefreshChains
// (place-menu command 3000 + index). UI thread.
extern std::vector<ChainItem> gSavedChains;

// The whole ".qfchain" text for the events at indices (in that order; an
// index outside events is skipped), relTime measured from the earliest of
// them.
std::string ChainJsonText(const char* name, const std::vector<TimelineEvent>& events, const std::vector<int>& indices);

// Writes the chain into the chain folder (created when missing; a failure to
// create it throws std::filesystem::filesystem_error). Named after the
// sanitised name ("group" when nothing survives); a file of that name
// holding another chain is never replaced ("_2", "_3" ... instead). Nothing
// happens without a documents folder or with no indices. Returns the path
// written, or "" (a failed write says "Could not save the chain to <path>:
// <system's reason>" on standard output and the status line).
std::string SaveGroupChain(const char* name, const std::vector<TimelineEvent>& events, const std::vector<int>& indices);

// Reads one chain file: unopenable gives a nameless, empty chain with its
// path; an empty file or one above 64 MiB a nameless, empty chain without a
// path; otherwise its name and entries.
ChainItem LoadChain(const std::string& path);
ChainItem ParseChainText(const std::string& text, const std::string& path);

// Appends every ".qfchain" and ".json" file directly in folder, in listing
// order (extensions compared exactly). Nothing for a missing folder.
void LoadAllChains(const std::string& folder, std::vector<ChainItem>& list);

// Rebuilds gSavedChains and sets gPlaceMenusDirty.
void RefreshChains();
