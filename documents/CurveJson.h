// Reading a 256-point curve from JSON, for the event reader, the project
// reader's user shapes and the recipe and chain readers. (Writing is
// WriteCurveJson in documents/JsonWriter.h.)
#pragma once

#include "documents/Json.h"
#include "model/TimelineEvent.h"

// Overwrites curve from value. Not an array: every point 0.5. An array gives
// its first 256 elements (a non-number element reads as 0.5); a shorter array
// repeats its last point to the end, an empty one gives 0.5 everywhere.
void ReadCurveJson(const JsonValue& value, float curve[kCurvePoints]);
