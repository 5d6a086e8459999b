// Fuzzes the readers of names and small texts found in files: the delivered
// base name, the multi-mono channel suffix, iXML tag values, metadata text
// merging, path stems and index paths.
#include "library/IXmlChunk.h"
#include "library/LibraryIndex.h"
#include "library/MultiMono.h"
#include "library/SoundFile.h"

#include "FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [first, second] = SplitFuzzInput(data, size);
    const std::string a(first), b(second);

    const std::string base = DeliveredBaseName(first);
    FUZZ_CHECK(base.empty() || first.substr(0, base.size()) == base);

    std::string stem;
    const int32_t slot = ParseSoundFileName(a, stem);
    FUZZ_CHECK(slot >= -1 && slot < 12);
    if (slot >= 0) FUZZ_CHECK(stem.size() < a.size());

    const std::string value = XmlTagValue(second, first.substr(0, 16));
    FUZZ_CHECK(value.size() <= second.size());

    std::string target = b;
    MergeText(target, first);
    FUZZ_CHECK(target.size() <= b.size() + 1 + a.size());

    FUZZ_CHECK(PathStem(first).size() <= first.size());
    const std::string indexPath = LibraryIndexPath(b, a);
    if (!indexPath.empty()) FUZZ_CHECK(indexPath.find('/', b.size() + 1) == std::string::npos);
    return 0;
}
