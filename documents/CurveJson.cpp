/*
 * Reads a JSON value into a curve, setting all kCurvePoints entries whatever its type or length.
 */
#include "documents/CurveJson.h"

#include <algorithm>

void ReadCurveJson(const JsonValue& value, float curve[kCurvePoints]) {
    const JsonElements& elements = value.elements();
    if (!value.IsArray() || elements.empty()) {
        std::fill(curve, curve + kCurvePoints, 0.5f);
        return;
    }
    const int n = static_cast<int>(std::min<size_t>(elements.size(), kCurvePoints));
    for (int i = 0; i < n; ++i)
        curve[i] = GetJsonFloat(elements[i], 0.5f);  // non-numbers read as 0.5
    // A short [0.2, 0.8] continues at 0.8; the empty check above keeps n - 1 valid.
    std::fill(curve + n, curve + kCurvePoints, curve[n - 1]);
}
