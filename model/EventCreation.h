// Making new events: AddEvent gives an event its shape's defaults and
// curves and appends it to a document; BuildShapeCurves makes the default
// weight and intensity curves of a shape.
#pragma once

#include "model/Document.h"
#include "model/ShapeType.h"
#include "model/TimelineEvent.h"

#include <cstdint>

// Appends one new event of the given shape at time (seconds) and returns its
// index in document.events. The event gets the shape's default duration and
// spread, its intensity mode and sync point (a Bloom peaks halfway), and the
// shape's curves. A value outside the seven shapes is made as a Spot. Callers
// adding to gDocument hold the edit guard around the call.
int32_t AddEvent(Document& document, float time, ShapeType shape, float weightCenter);

// Overwrites both curves with the shape's defaults. syncPosition is the sync
// point as a fraction of the event's length (where a Bloom peaks).
void BuildShapeCurves(ShapeType shape, float weightCenter, float spread, float weight[kCurvePoints],
                      float intensity[kCurvePoints], float syncPosition);
