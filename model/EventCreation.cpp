/*
 * Turns a shape, a time and a weight centre into a complete event at the end of a document's list.
 * The shape is checked first, then its table defaults and sync point are set, and the curves come
 * last because a Bloom's peak depends on the sync point and length. The curve builder can also be
 * called alone and overwrites both arrays completely.
 */
#include "model/EventCreation.h"

#include "model/ShapeCurves.h"

#include <algorithm>
#include <utility>

namespace {

void FillCurve(float curve[kCurvePoints], float value) {
    std::fill(curve, curve + kCurvePoints, value);
}

}  // namespace

void BuildShapeCurves(ShapeType shape, float weightCenter, float spread, float weight[kCurvePoints],
                      float intensity[kCurvePoints], float syncPosition) {
    switch (shape) {
    case ShapeType::Spot:
        FillCurve(weight, weightCenter);
        FillCurve(intensity, 0.65f);
        break;
    case ShapeType::Bloom:
        FillCurve(weight, 0.5f);
        PeakedCosineCurve(intensity, syncPosition, 0.0f, 1.0f);
        break;
    case ShapeType::Contour:
    case ShapeType::Fill:
        FillCurve(weight, 0.5f);
        FillCurve(intensity, 0.5f);
        break;
    case ShapeType::Scatter: {
        // Sparse bursts around the weight centre: the pattern dips a little
        // below it and reaches further above it.
        const float low = std::clamp(weightCenter - 0.2f * spread, 0.0f, 1.0f);
        // With centre 0.5 and spread 0.3 the pattern runs from 0.44 to 0.59; with centre 0.95 the
        // upper end would be 1.04 and is cut to 1.
        const float high = std::clamp(weightCenter + 0.3f * spread, 0.0f, 1.0f);
        ScatterDensityPattern(weight, low, high, 42);
        ScatterDensityPattern(intensity, 0.15f, 0.8f, 137);
        break;
    }
    case ShapeType::Clip:
    case ShapeType::Bed:
        FillCurve(weight, 0.5f);
        FillCurve(intensity, 1.0f);
        break;
    // AddEvent has replaced such a value with Spot already, so only a direct caller gets here.
    default:
        FillCurve(weight, weightCenter);
        FillCurve(intensity, 0.5f);
        break;
    }
}

int32_t AddEvent(Document& document, float time, ShapeType shape, float weightCenter) {
    // The per-shape tables have seven entries; anything else would read past
    // them, so it is made as the plainest shape.
    if (!IsValidShapeType(ShapeIndex(shape))) shape = ShapeType::Spot;

    TimelineEvent event;
    event.time = time;
    event.weightCenter = weightCenter;
    event.shape = shape;
    // A negative index makes ShapeName use the built-in shape's name.
    event.userShapeIdx = -1;
    event.duration = kShapeDefaultDuration[ShapeIndex(shape)];
    event.spread = kShapeDefaultSpread[ShapeIndex(shape)];

    switch (shape) {
    case ShapeType::Bloom:
        event.intensityMode = 0;
        event.syncOffset = event.duration * 0.5f;
        break;
    case ShapeType::Contour:
    case ShapeType::Fill:
    case ShapeType::Bed:
        event.intensityMode = 2;
        break;
    default:
        break;
    }

    // The test avoids a division by zero. Only a Bloom's curve uses the result.
    const float syncPosition = event.duration > 0.0f ? event.syncOffset / event.duration : 0.5f;
    BuildShapeCurves(shape, weightCenter, event.spread, event.weight, event.intensity, syncPosition);

    document.events.push_back(std::move(event));
    return static_cast<int32_t>(document.events.size() - 1);
}
