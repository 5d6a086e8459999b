// Our own small RIFF chunk code for what libsndfile cannot write as the
// delivered files need: appending a long iXML chunk to a closed file, the
// channel mask and the absence of "fact" in an extensible file, and the bext
// body (version 1, our coding history alone). Everything is done in place
// with 64-bit offsets: no file is ever copied, and files of 2 GiB and more
// are handled like small ones. A RIFF size never passes 0xFFFFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One chunk of a RIFF/WAVE file: its identifier, the offset of its 8-byte
// header and the size its header declares (without the pad byte).
struct RiffChunk {
    std::string id;
    uint64_t offset = 0;
    uint32_t size = 0;
};

// The chunks of a RIFF/WAVE file in file order and the RIFF size of its
// header. False for a file that cannot be read, is not RIFF/WAVE, or ends
// inside a chunk header or a chunk (a short last pad byte is allowed).
bool ListRiffChunks(const std::string& path, std::vector<RiffChunk>& chunks, uint32_t& riffSize);

// Appends an "iXML" chunk of exactly `length` bytes of data (plus one zero
// pad byte when the length is odd, and one before the chunk when the file's
// length is odd) and sets the RIFF size to the new length - 8. False when
// there is nothing to append, the file is not RIFF/WAVE or is shorter than
// 13 bytes (all silent), when the result would pass 4 GiB, or when a write
// fails ("[Export] iXML append failed (N bytes) - path"); the file is then
// cut back to its old length.
bool AppendIXML(const std::string& path, const char* data, size_t length);

// Finishes an extensible file in place: every "fact" chunk is renamed
// "JUNK", and dwChannelMask of a "fmt " of 40 bytes or more becomes `mask`.
// False when the file cannot be walked or written; a file without an
// extensible "fmt " is walked and left as it is (true).
bool FinalizeWavFile(const std::string& path, uint32_t mask);

// Rewrites the body of the file's "bext" chunk after libsndfile closed it:
// Version 1, and the coding history `codingHistory` + CR LF (nothing when
// empty) with the rest of the chunk NUL, dropping libsndfile's own line. The
// chunk's size and everything after it stay where they are. False when the
// file has no bext chunk, the text does not fit it, or a write fails.
bool PatchBextBody(const std::string& path, std::string_view codingHistory);
