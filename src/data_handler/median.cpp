#include "data_handler/median.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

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

// The positions still in play in a replay: one bit per position, and a Fenwick tree of the counts
// of set bits of each 64-position word, so that taking a position out and finding the position of
// a given rank cost O(log(n / 64)) in a tree small enough to stay in cache, plus one word.
class PresentPositions {
public:
    PresentPositions(std::vector<std::uint64_t>& words, std::vector<std::uint32_t>& tree, std::size_t n)
        : words_(words), tree_(tree) {
        const std::size_t count = (n + 63) / 64;
        words_.assign(count, ~std::uint64_t{0});
        if (n % 64 != 0) words_.back() = (std::uint64_t{1} << (n % 64)) - 1;
        tree_.assign(count + 1, 0);
        for (std::size_t i = 1; i <= count; ++i) {
            tree_[i] += static_cast<std::uint32_t>(std::popcount(words_[i - 1]));
            const std::size_t parent = i + (i & (~i + 1));
            if (parent <= count) tree_[parent] += tree_[i];
        }
        top_ = 1;
        while (top_ * 2 <= count) top_ *= 2;
    }

    void remove(std::size_t position) {
        words_[position / 64] &= ~(std::uint64_t{1} << (position % 64));
        for (std::size_t i = position / 64 + 1; i < tree_.size(); i += i & (~i + 1)) --tree_[i];
    }

    // The position with `rank` positions in play before it (rank < the number in play).
    std::size_t find(std::size_t rank) const {
        std::size_t word = 0;  // built bit by bit: the words before the one holding the answer
        for (std::size_t step = top_; step > 0; step /= 2) {
            if (word + step < tree_.size() && tree_[word + step] <= rank) {
                word += step;
                rank -= tree_[word];
            }
        }
        std::uint64_t bits = words_[word];
        unsigned base = 0;
        for (;; base += 8) {
            const auto in_byte = static_cast<std::size_t>(std::popcount((bits >> base) & 0xFF));
            if (rank < in_byte) break;
            rank -= in_byte;
        }
        bits >>= base;
        for (; rank > 0; --rank) bits &= bits - 1;
        return word * 64 + base + static_cast<std::size_t>(std::countr_zero(bits));
    }

private:
    std::vector<std::uint64_t>& words_;
    std::vector<std::uint32_t>& tree_;
    std::size_t top_;
};

// The ranks sought in one list: one (the middle of an odd window) or two adjacent ones (the
// middles of an even window), each with the slot its value goes to.
struct Ranks {
    std::size_t k[2];
    double* out[2];
    std::size_t count;

    // A partition round around `pivot`, whose equals hold the ranks from `lows` up to `end`
    // (exclusive): the ranks among them get the pivot and leave. Returns false when none is
    // left. The ones left, being adjacent, lie all among the lows or all among the highs.
    bool settle(double pivot, std::size_t lows, std::size_t end) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (k[i] >= lows && k[i] < end) {
                *out[i] = pivot;
            } else {
                k[kept] = k[i];
                out[kept] = out[i];
                ++kept;
            }
        }
        count = kept;
        return count > 0;
    }

    bool among_lows(std::size_t lows) const { return k[0] < lows; }

    void skip(std::size_t before) {
        for (std::size_t i = 0; i < count; ++i) k[i] -= before;
    }
};

// Sorts the positions of `list` (no NaN in it) by value, for replay_selection. A merge sort: its
// time does not depend on the order of the input (which may be crafted).
void sort_for_replay(std::span<const double> list, MedianScratch& scratch) {
    const std::size_t n = list.size();
    auto& sorted = scratch.sorted;
    sorted.resize(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {list[i], i};
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    scratch.sorted_index.resize(n);
    for (std::size_t i = 0; i < n; ++i) scratch.sorted_index[sorted[i].second] = i;
}

// What select_rank returns for the ranks of `list` (no NaN in it), without its quadratic worst
// case. Every round's list is the elements of `list` whose values lie strictly between two
// bounds, in list order: in the sorted copy, the slice [lo, hi). The positions of that slice are
// kept apart, so a round's pivot (the present position of rank len / 2) takes O(log n); the
// pivot's equals, found next to it in the sorted copy, leave the slice in that round, like every
// element on the side not taken, so each element is met a bounded number of times.
void replay_selection(std::span<const double> list, Ranks ranks, MedianScratch& scratch) {
    sort_for_replay(list, scratch);
    const auto& sorted = scratch.sorted;
    PresentPositions present(scratch.present_words, scratch.present_tree, list.size());
    std::size_t lo = 0, hi = list.size();
    while (true) {
        const std::size_t len = hi - lo;
        const std::size_t position = present.find(len / 2);
        const double pivot = list[position];
        if (len == 1) {
            ranks.settle(pivot, 0, 1);
            return;
        }
        std::size_t equal_lo = scratch.sorted_index[position];
        std::size_t equal_hi = equal_lo + 1;
        while (equal_lo > lo && !(sorted[equal_lo - 1].first < pivot)) --equal_lo;
        while (equal_hi < hi && !(pivot < sorted[equal_hi].first)) ++equal_hi;
        const std::size_t lows = equal_lo - lo;
        const std::size_t highs = hi - equal_hi;
        if (!ranks.settle(pivot, lows, len - highs)) return;
        if (ranks.among_lows(lows)) {
            for (std::size_t i = equal_lo; i < hi; ++i) present.remove(sorted[i].second);
            hi = equal_lo;
        } else {
            ranks.skip(len - highs);
            for (std::size_t i = lo; i < equal_hi; ++i) present.remove(sorted[i].second);
            lo = equal_hi;
        }
    }
}

// The ranks of `list` (no NaN in it) as the procedure finds them: the values by
// std::nth_element on a copy (for two ranks, the lower one is the largest element before the
// upper one), and only when one is a zero among zeros of both signs the replay, for the sign.
void ranks_without_nan(std::span<const double> list, Ranks ranks, MedianScratch& scratch) {
    std::vector<double>& values = scratch.values;
    values.assign(list.begin(), list.end());
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(ranks.k[ranks.count - 1]);
    std::nth_element(values.begin(), nth, values.end());
    *ranks.out[ranks.count - 1] = *nth;
    if (ranks.count == 2) *ranks.out[0] = *std::max_element(values.begin(), nth);
    bool zero = false;
    for (std::size_t i = 0; i < ranks.count; ++i) zero = zero || *ranks.out[i] == 0.0;
    if (!zero) return;
    bool positive_zero = false, negative_zero = false;
    for (double v : list) {
        if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
    }
    if (positive_zero && negative_zero) replay_selection(list, ranks, scratch);
}

// The ranks of a window that holds a NaN: the procedure's first round as written, then the rest
// of the selection on the side it keeps, which holds no NaN.
void ranks_with_nan(std::span<const double> window, Ranks ranks, MedianScratch& scratch) {
    const std::size_t len = window.size();
    const double pivot = window[len / 2];
    std::size_t lows = 0, highs = 0;
    for (double v : window) {
        if (v < pivot) ++lows;
        else if (v > pivot) ++highs;
    }
    if (!ranks.settle(pivot, lows, len - highs)) return;
    std::vector<double>& side = scratch.side;
    side.clear();
    if (ranks.among_lows(lows)) {
        for (double v : window) if (v < pivot) side.push_back(v);
    } else {
        ranks.skip(len - highs);
        for (double v : window) if (v > pivot) side.push_back(v);
    }
    ranks_without_nan(side, ranks, scratch);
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
    double value[2] = {0.0, 0.0};
    Ranks ranks = w % 2 == 1 ? Ranks{{w / 2, 0}, {&value[0], nullptr}, 1}
                             : Ranks{{w / 2 - 1, w / 2}, {&value[0], &value[1]}, 2};
    const bool nan = std::any_of(window.begin(), window.end(), [](double v) { return std::isnan(v); });
    if (nan) ranks_with_nan(window, ranks, scratch);
    else ranks_without_nan(window, ranks, scratch);
    return w % 2 == 1 ? value[0] : (value[0] + value[1]) * 0.5;
}

}  // namespace qn::dsp
