// The median of one downsampling window.
//
// The result is defined by a selection procedure: rank k of a list is found by partitioning the
// list around its middle element (lows: the elements less than it, highs: those greater, each in
// list order; equal and unordered elements, NaN, join neither side) and going on in the side that
// holds rank k, or taking the middle element when neither does. On a window crafted so that the
// middle element is always the largest or the smallest left, that takes quadratic time.
//
// A window without NaN is totally ordered, so its rank-k value is one number whatever procedure
// finds it: it is found in linear time by std::nth_element. Two things the order does not settle
// are left to the procedure, without running it round by round:
// - NaN: it joins neither side of any partition, so only the first round ever sees one (a NaN
//   pivot ends it there, with that NaN). That round is run as written; what it leaves is a list
//   without NaN.
// - Zero: 0.0 and -0.0 compare equal, and which of them is returned depends on the pivots. When
//   the rank-k value is zero and both zeros are present, the rounds are replayed on a sorted copy
//   with a count of the positions still in play, each round taking O(log n), so the pivot that
//   ends the selection is found in O(n log n) whatever the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qn::dsp {

// Buffers reused from window to window.
struct MedianScratch {
    std::vector<double> values;
    std::vector<double> side;
    // For the replay of the selection's rounds:
    std::vector<std::pair<double, std::size_t>> sorted;  // (value, position), ascending values
    std::vector<std::size_t> sorted_index;                // position -> its index in `sorted`
    std::vector<std::uint64_t> present_words;             // the positions in play, a bit each
    std::vector<std::uint32_t> present_tree;              // counts of those bits by word
};

// Median of a non-empty window: w = 1, the sample; w odd, rank w / 2; w even, the sum of the
// ranks w / 2 - 1 and w / 2 times 0.5 (ranks from 0, ascending).
double window_median(std::span<const double> window, MedianScratch& scratch);

// The same by the selection procedure alone, whatever the window holds: the reference the fast
// path must agree with bit for bit.
double window_median_by_selection(std::span<const double> window, MedianScratch& scratch);

}  // namespace qn::dsp
