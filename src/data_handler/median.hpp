// The median of one downsampling window.
//
// The result is defined by a selection procedure: rank k of a list is found by partitioning the
// list around its middle element (lows: the elements less than it, highs: those greater, each in
// list order; equal and unordered elements, NaN, join neither side) and going on in the side that
// holds rank k, or taking the middle element when neither does. On a window crafted so that the
// middle element is always the largest or the smallest left, that takes quadratic time.
//
// A window without NaN is totally ordered, so its rank-k value is one number whatever procedure
// finds it: it is found in linear time by std::nth_element. The one exception is zero: 0.0 and
// -0.0 compare equal, and which of them the procedure returns depends on its pivots. So a window
// holding a NaN, or one whose rank-k value is zero while it holds zeros of both signs, goes
// through the procedure itself.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qn::dsp {

// Buffers reused from window to window.
struct MedianScratch {
    std::vector<double> values;
    std::vector<double> side;
};

// Median of a non-empty window: w = 1, the sample; w odd, rank w / 2; w even, the sum of the
// ranks w / 2 - 1 and w / 2 times 0.5 (ranks from 0, ascending).
double window_median(std::span<const double> window, MedianScratch& scratch);

// The same by the selection procedure alone, whatever the window holds: the reference the fast
// path must agree with bit for bit.
double window_median_by_selection(std::span<const double> window, MedianScratch& scratch);

}  // namespace qn::dsp
