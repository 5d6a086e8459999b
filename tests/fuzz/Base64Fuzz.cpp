// Fuzzes Base64Decode on any text, and the encode/decode round trip on any
// bytes: decoding what Base64Encode wrote gives the bytes back.
#include "model/Base64.h"

#include "FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<uint8_t> decoded = Base64Decode(text);
    FUZZ_CHECK(decoded.size() <= size * 3 / 4);
    if (!decoded.empty()) {
        // What decodes, re-encoded, decodes to the same bytes.
        const std::string encoded = Base64Encode(decoded.data(), decoded.size());
        FUZZ_CHECK(Base64Decode(encoded) == decoded);
    }
    const std::string encoded = Base64Encode(data, size);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    FUZZ_CHECK(Base64Decode(encoded) == std::vector<uint8_t>(data, data + size));
    return 0;
}
