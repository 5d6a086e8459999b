// A generated project for the document benchmarks: events and layers shaped
// like a real score, the same for every bench that saves, writes or reads
// them, so their figures compare.
#pragma once

#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstddef>
#include <vector>

// count events spread over the timeline, 0.37 s apart: every seventh a Bed
// with two pinned files (valid ids, so readers never try to identify a
// missing file), the others cycling through the plain shapes; all three
// curves set (a varying trace gain).
std::vector<TimelineEvent> MakeBenchEvents(size_t count);

// count layers spread over eventCount events (0 counts as 1), 0.11 s apart,
// with weight, track, group and format set, one of 97 distinct files with
// distinct file ids, and every other layer carrying an intGain curve.
std::vector<Result> MakeBenchLayers(size_t count, size_t eventCount);
