// The seven event shapes and their per-shape tables (default length and
// spread, display name). Indexed by the shape's value.
#pragma once

#include <cstdint>

// Stored as its value (0..6) in every document.
enum class ShapeType : int32_t {
    Spot = 0,
    Bloom = 1,
    Contour = 2,
    Fill = 3,
    Scatter = 4,
    Clip = 5,
    Bed = 6,
};

inline constexpr int kShapeTypeCount = 7;

// Seconds; used by AddEvent.
inline constexpr float kShapeDefaultDuration[kShapeTypeCount] = {1.5f, 4.0f, 4.0f, 8.0f, 4.0f, 2.0f, 8.0f};
inline constexpr float kShapeDefaultSpread[kShapeTypeCount] = {0.0f, 0.3f, 0.3f, 0.1f, 0.5f, 0.0f, 0.0f};

// Display names; a user shape's name replaces them where an event refers to one.
inline constexpr const char* kShapeTypeNames[kShapeTypeCount] = {"Spot",    "Bloom", "Contour", "Fill",
                                                                 "Scatter", "Clip",  "Bed"};

// True for the seven defined values; anything read from outside is checked
// with this before it indexes the tables.
constexpr bool IsValidShapeType(int32_t value) { return value >= 0 && value < kShapeTypeCount; }

constexpr int ShapeIndex(ShapeType shape) { return static_cast<int>(shape); }
