// A layer's fixed-length gain curve, held in an immutable block that copies
// of the layer share: copying a layer (into an undo step, to a render
// worker, back into the document) copies a pointer, not the points. The
// block is never written once made; Set puts a new one in its place, so a
// copy taken before keeps the points it had. A curve never set reads as all
// zeros and holds no block.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

template <size_t N>
class LayerCurve {
public:
    using Points = std::array<float, N>;

    static constexpr size_t size() { return N; }

    // Valid while this curve is neither set nor destroyed.
    const float* data() const { return block_ ? block_->data() : Zeros().data(); }
    operator const float*() const { return data(); }
    const float* begin() const { return data(); }
    const float* end() const { return data() + N; }

    // The points as a value to edit and Set back.
    Points Copy() const { return block_ ? *block_ : Points{}; }

    void Set(const Points& points) { block_ = std::make_shared<const Points>(points); }
    void Set(const float (&points)[N]) {
        auto block = std::make_shared<Points>();
        std::copy(points, points + N, block->begin());
        block_ = std::move(block);
    }
    // One point changed: a new block like the old one but at i (< N).
    void SetPoint(size_t i, float value) {
        Points points = Copy();
        points[i] = value;
        Set(points);
    }
    // Back to all zeros, without a block.
    void Clear() { block_.reset(); }

    // Point by point, as floats compare (a NaN never equals itself).
    bool operator==(const LayerCurve& other) const { return std::equal(begin(), end(), other.begin()); }

private:
    static const Points& Zeros() {
        static const Points zeros{};
        return zeros;
    }

    std::shared_ptr<const Points> block_;
};
