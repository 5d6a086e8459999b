// Reading a delivered file's provenance: the manifest and the recipe in its
// iXML chunk, falling back to the print ledger when the file carries none
// (a workstation stripped it) or cannot be read. Misses are quiet: false,
// and an unchanged event.
//
// ClipHasManifest serves the event context menu on the UI thread, which must
// never wait for a recovery (a full content hash, a fingerprint, index loads,
// maybe a rebuild): it answers from its cache and evaluates unknown files on
// a worker of its own, answering "not known yet" meanwhile.
#pragma once

#include "ledger/ManifestBlock.h"
#include "model/TimelineEvent.h"

#include <chrono>
#include <string>

// The file's embedded manifest when it holds a layer, else the ledger's
// recovery of the file's print. Only regular files are opened.
// why (when given) receives the ledger's reason when it cannot tell which
// print the file is (LedgerRecover).
bool ReadManifest(const std::string& path, Manifest& manifest, std::string* why = nullptr);

// Fills the event's empty bounce-source list from the file's recipe block,
// else its manifest's events, else the ledger's record of its print; false
// (nothing changed) when the list is already filled, the path is empty or
// nothing was found.
bool TryReadRecipeFromFile(TimelineEvent& event, const std::string& path);

// Whether a Clip event's source file has a manifest (or a ledger record).
// known (when given) tells whether the answer is settled: while the file is
// still being looked at the result is false and known false. Non-Clip
// events and Clip events without a source are settled false. why (when
// given) receives, for a settled false, the reason the ledger gave (several
// matching prints), else "". UI thread.
bool ClipHasManifest(const TimelineEvent& event, bool* known = nullptr, std::string* why = nullptr);

// Waits up to timeout for the files asked about to be answered; true when
// none is left. For callers that must act on the answer (tests, a script).
bool WaitForClipManifests(std::chrono::milliseconds timeout);

// Empties the cache (a file may have gained a manifest or a ledger record);
// an answer still being worked out is dropped, and worked out again when
// its file has been asked about since.
void ForgetClipManifests();

// Stops and joins the worker (at exit and before a project is replaced);
// the next question starts it again.
void StopClipManifestWorker();
