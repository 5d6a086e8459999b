// Reading a returned AAF session (a workstation's, or an original delivery of
// ours read back) into an AafImportSession: the sound tracks of its main
// composition, every clip with its absolute position, length, source offset,
// gain and multichannel grouping, and the audio file each clip plays
// (AafMediaResolver). Reads only; never changes the AAF file. Called by the
// re-conform worker on the busy-task thread.
//
// The rules a returned file is read by:
// - The composition: of several, the one whose usage is TopLevel, else one
//   that no other mob references, else the first by mob id; the choice is
//   noted in the diagnostics when there was one to make.
// - Positions count from timecode zero: the composition's start timecode
//   (its first timecode segment) is added to every clip, so an AAF starting
//   at 01:00:00:00 gives the positions its session text gives. Its frames
//   count at the timecode slot's edit rate as written (2997/25 at 119.88),
//   the rate the tracks count in, whenever that is the timecode's rate.
// - Source offsets add up the start times met on the way from the clip to its
//   source mob, each converted from the edit rate of the slot it lies in to
//   the clip's track rate.
// - A clip's gain is the product of the gains of the gain operations around
//   it: constant values, and gain automation whose points are all equal.
//   Other operations' values (a warp's rate, a pan) are not gains; the
//   diagnostics name each such operation once.
// - Edit rates are taken as written, a rounded NTSC form (2997/25)
//   included: the file's positions count in that rate.
// - An operation group whose input is longer or shorter than it runs that
//   input on a timeline of its own: at the rate the file states for it (an
//   EditRate of the input, or the tagged values _MIXMATCH_RATE_NUM and
//   _MIXMATCH_RATE_DENOM of the input, its clip or the group), else at a
//   film or video rate when the length ratio says so, else a speed change
//   whose start times count at the enclosing rate.
// - Nesting is bounded (100 groups or sequences between a slot and its
//   clip, each counted once, as independent readers follow; 8 mobs from a
//   clip to its source), so a hostile file costs at most its own size in
//   work; a clip that lies deeper is not read, and is told (unreadClips)
//   with the reason, never refusing the rest of the file.
#pragma once

#include "interchange/ReturnedSession.h"

#include <string>
#include <vector>

// True when the file opened and held a composition mob; session then holds
// what was found (maybe no clips). False otherwise, with a diagnostic.
// mediaFolder receives extracted essence ("" leaves embedded sources
// unresolved). External media are taken only from inside the AAF's folder
// and mediaRoots (AafMediaResolver.h).
bool ImportAafSession(const std::string& aafPath, const std::string& mediaFolder, AafImportSession& session,
                      const std::vector<std::string>& mediaRoots = {});

// True when text holds "~QF" followed by eight Crockford base-32 characters
// (case ignored): the print reference of a delivered file's name.
bool HasPrintReference(const std::string& text);
