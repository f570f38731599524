#include "data_handler/median.hpp"

#include <algorithm>
#include <cmath>

namespace qn::dsp {

namespace {

// Rank k (from 0) of `values` by repeated partition around the middle element. Elements equal
// to the pivot, or unordered with it (NaN), join neither side. `values` is consumed; `side`
// holds the next round's list.
double select_rank(std::vector<double>& values, std::vector<double>& side, std::size_t k) {
    while (true) {
        const std::size_t len = values.size();
        if (len == 1) return values[0];
        const double pivot = values[len / 2];
        std::size_t lows = 0, highs = 0;
        for (double v : values) {
            if (v < pivot) ++lows;
            else if (v > pivot) ++highs;
        }
        side.clear();
        if (k < lows) {
            for (double v : values) if (v < pivot) side.push_back(v);
        } else if (k < len - highs) {
            return pivot;
        } else {
            k -= len - highs;
            for (double v : values) if (v > pivot) side.push_back(v);
        }
        values.swap(side);
    }
}

// Rank k of the window by the procedure (the window itself is not reordered).
double rank_by_selection(std::span<const double> window, MedianScratch& scratch, std::size_t k) {
    scratch.values.assign(window.begin(), window.end());
    return select_rank(scratch.values, scratch.side, k);
}

}  // namespace

double window_median_by_selection(std::span<const double> window, MedianScratch& scratch) {
    const std::size_t w = window.size();
    if (w == 1) return window[0];
    if (w % 2 == 1) return rank_by_selection(window, scratch, w / 2);
    const double lo = rank_by_selection(window, scratch, w / 2 - 1);
    const double hi = rank_by_selection(window, scratch, w / 2);
    return (lo + hi) * 0.5;
}

double window_median(std::span<const double> window, MedianScratch& scratch) {
    const std::size_t w = window.size();
    if (w == 1) return window[0];
    bool positive_zero = false;
    bool negative_zero = false;
    for (double v : window) {
        if (std::isnan(v)) return window_median_by_selection(window, scratch);
        if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
    }

    // Without NaN the order is total: the value of each rank is what any selection finds.
    std::vector<double>& values = scratch.values;
    values.assign(window.begin(), window.end());
    const std::size_t upper = w / 2;
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(upper);
    std::nth_element(values.begin(), nth, values.end());
    double hi = *nth;
    // For an even window the rank below is the largest of the elements before the nth.
    double lo = w % 2 == 0 ? *std::max_element(values.begin(), nth) : 0.0;

    // A zero rank in a window holding both zeros: the procedure's pivots pick the sign.
    if (positive_zero && negative_zero) {
        if (hi == 0.0) hi = rank_by_selection(window, scratch, upper);
        if (w % 2 == 0 && lo == 0.0) lo = rank_by_selection(window, scratch, upper - 1);
    }
    return w % 2 == 1 ? hi : (lo + hi) * 0.5;
}

}  // namespace qn::dsp
