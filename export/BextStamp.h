// The bext chunk of the delivered Broadcast Wave files: the per-file override
// the callers arm (the print token and the coding history), the stamp that
// puts it and the origination date and time into libsndfile's record, the
// time reference, and the cut of user text to a bext field.
#pragma once

#include "ledger/PrintIdentity.h"

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The bext override for the files written next. Armed before the files it
// covers (SetCodingHistory) and cleared after them (ClearBwfOverrides);
// while not armed the two texts are ignored. One per thread: the kinds of a
// WAV delivery are written side by side, and each writer arms, writes and
// clears on its own thread. A file written on a thread other than the one
// that knows its print is armed by the write itself, on the thread that
// runs it (ArmedPrintWrite), so every file carries its print's token.
struct BwfOverrides {
    std::string originatorReference;  // the print token of the file being written
    std::string codingHistory;        // one line, without its CR LF
    bool armed = false;
};
extern thread_local BwfOverrides gBwfOverrides;

// Arms gBwfOverrides for one print: originator reference = the print token;
// coding history "A=PCM,F=<rate>,W=24,M=<mono|stereo>,T=Quillfen <app
// version> <operation> <print reference>" (M=stereo for every file of two or
// more channels; a null app version is empty, a null operation "export"),
// at most 255 bytes; armed only for an identity with a 32-digit printId.
void SetCodingHistory(const PrintIdentity& identity, const char* operation, const char* appVersion,
                      uint32_t sampleRate, int32_t channels);

// Empties both texts and disarms.
void ClearBwfOverrides();

// Writes the origination date ("%Y-%m-%d", UTC) and time ("%H:%M:%S") of now
// and, when armed, the originator reference (first 32 bytes) and the coding
// history with its size. Other fields are left as they are.
void ApplyBextStamp(SF_BROADCAST_INFO& bext);

// The bext time reference of a file starting at startSeconds on the
// timeline: llround(startSeconds × sampleRate) in double precision, 0 for a
// negative, non-finite or rate-less start. A start given as whole samples
// survives the trip: samples / rate in double comes back as the same sample
// (for any count below 10^15).
uint64_t BwfTimeReference(double startSeconds, int32_t sampleRate);

// The length of the longest start of text that fits `limit` bytes without
// splitting a UTF-8 character (an invalid byte counts as one character), and
// that stops before any NUL byte.
size_t Utf8PrefixLength(std::string_view text, size_t limit);
