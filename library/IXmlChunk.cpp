// iXML chunk reading and delivered-name parsing.
#include "library/IXmlChunk.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

// Finds the chunk by id, then asks for its size and only then for its bytes, because libsndfile
// fills a buffer that the caller must have allocated. Each failing step returns an empty string.
std::string ReadIXMLChunk(SNDFILE* file) {
    if (!file) return {};
    SF_CHUNK_INFO query{};
    std::memcpy(query.id, "iXML", 4);
    query.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &query);
    if (!it) return {};
    SF_CHUNK_INFO chunk{};
    if (sf_get_chunk_size(it, &chunk) != SF_ERR_NO_ERROR || chunk.datalen == 0) return {};
    // Checked before the buffer is allocated, since the size comes from the file.
    if (chunk.datalen > kIXmlReadCap) {
        std::printf("[iXML] chunk is %u bytes, over the %u-byte read cap - refusing (provenance present but unread)\n",
                    chunk.datalen, kIXmlReadCap);
        return {};
    }
    std::vector<char> data(chunk.datalen);
    chunk.data = data.data();
    if (sf_get_chunk_data(it, &chunk) != SF_ERR_NO_ERROR) return {};
    // libsndfile pads the chunk to a multiple of 4 with NULs; the text ends
    // at the first NUL.
    size_t length = 0;
    size_t limit = std::min<size_t>(chunk.datalen, data.size());
    while (length < limit && data[length] != '\0') ++length;
    return std::string(data.data(), length);
}

std::string DeliveredBaseName(std::string_view name) {
    // The last "-t" followed by at least 6 digits: a take stamp.
    size_t stampEnd = std::string_view::npos;
    for (size_t pos = name.find("-t"); pos != std::string_view::npos; pos = name.find("-t", pos + 1)) {
        // In "door-t123456-t12" the second mark has only two digits, so stampEnd stays after the
        // first and the result is "door-t123456".
        size_t end = pos + 2;
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
        if (end - (pos + 2) >= 6) stampEnd = end;
    }
    // A stamp takes precedence over a "~QF" mark, wherever the two stand in the name.
    if (stampEnd != std::string_view::npos) return std::string(name.substr(0, stampEnd));

    size_t mark = name.rfind("~QF");
    // A found mark has 3 characters, so the subtraction cannot wrap. "boom~QFab12cd34_x" has its
    // mark at 4 and is cut at 15, giving "boom~QFab12cd34".
    if (mark == std::string_view::npos || name.size() - (mark + 3) < 8) return {};
    for (size_t i = mark + 3; i < mark + 11; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return {};
    return std::string(name.substr(0, mark + 11));
}
