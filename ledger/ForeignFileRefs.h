// File references read from files that came from outside (a delivered file's
// manifest, a ledger record, a sidecar): the ids, hashes and paths in them
// are hints, not facts. They may come from another machine or be crafted, so
// they must never re-point an id the user's registry already knows, nor
// claim content for an id that the file on disk does not have. Any thread
// (the registry locks itself).
#pragma once

#include "documents/Json.h"

#include <cstdint>
#include <string>

// Registers one reference in gFileIdRegistry only when it is safe:
// - an id that is malformed, or that the registry already knows (directly
//   or as an alias), is left alone;
// - when path names a regular file here, its content is hashed and the
//   reference is registered with the measured hash and size, and only when
//   the claimed hash and size (either 0 for unknown) agree with them;
// - when no file is there, the id is registered with the path alone and no
//   content claim, so it can never take over local content.
// Returns true when the reference was registered.
bool RegisterForeignFileRef(const std::string& fileId, const std::string& path, uint64_t claimedHash,
                            uint64_t claimedSize);

// Each element of a "fileRefs" array: "id", "path", "hash" (hex text) and
// "size" (decimal text), through RegisterForeignFileRef.
void RegisterForeignFileRefs(const JsonValue& refs);
