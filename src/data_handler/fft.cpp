#include "data_handler/fft.hpp"

#include <atomic>
#include <cmath>
#include <complex>
#include <list>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>

#include <kissfft.hh>

namespace qn::dsp {

namespace {

using Complex = std::complex<double>;

std::atomic<std::size_t> g_plans_built{0};

// Frequency of bin k: bins 0 .. (n-1)/2 are the non-negative frequencies (numpy's fftfreq
// convention, so an odd n keeps its highest positive bin), the others the negative ones.
inline double bin_frequency(std::size_t k, std::size_t n, double step) {
    if (k <= (n - 1) / 2) return static_cast<double>(k) * step;
    return (static_cast<double>(k) - static_cast<double>(n)) * step;
}

// kissfft handles a prime factor p of the length with a generic butterfly costing about n * p
// operations: a block whose length is a large prime (100,003 samples) would take minutes, and
// one of a million samples hours. Lengths with a prime factor above this go through Bluestein's
// algorithm instead, which costs two power-of-two transforms.
constexpr std::size_t kLargestDirectPrimeFactor = 100;

bool has_large_prime_factor(std::size_t n) {
    for (std::size_t p = 2; p <= kLargestDirectPrimeFactor && p <= n; ++p) {
        while (n % p == 0) n /= p;
    }
    return n > 1;
}

// Everything the transform of one length needs that does not depend on the samples.
//   Real:      an even length n: kissfft's real transform, a complex transform of n / 2 points
//              and a split of its result;
//   Complex:   an odd length without a large prime factor: a complex transform of n points;
//   Bluestein: a length with a large prime factor: X[k] = conj(c[k]) * (a (*) c)[k] with
//              a[j] = x[j] * conj(c[j]) and the chirp c[j] = exp(i * pi * j^2 / n), the circular
//              convolution taken at a power-of-two length m of at least 2n - 1; the transform of
//              the chirp filter is kept with the plan.
class Plan {
public:
    enum class Kind { Real, Complex, Bluestein };

    explicit Plan(std::size_t n) : n_(n) {
        g_plans_built.fetch_add(1, std::memory_order_relaxed);
        if (has_large_prime_factor(n)) {
            kind_ = Kind::Bluestein;
            std::size_t m = 1;
            while (m < 2 * n - 1) m <<= 1;
            fft_.emplace(m, false);
            // j^2 mod 2n keeps the chirp's angle exact for long blocks (j^2 itself loses precision).
            chirp_.resize(n);
            for (std::size_t j = 0; j < n; ++j) {
                const auto square = static_cast<unsigned __int128>(j) * j % (2 * static_cast<unsigned __int128>(n));
                chirp_[j] = std::polar(1.0, std::numbers::pi * static_cast<double>(square) / static_cast<double>(n));
            }
            std::vector<Complex> b(m);
            b[0] = chirp_[0];
            for (std::size_t j = 1; j < n; ++j) b[j] = b[m - j] = chirp_[j];
            filter_.resize(m);
            fft_->transform(b.data(), filter_.data());
        } else if (n % 2 == 0) {
            kind_ = Kind::Real;
            fft_.emplace(n / 2, false);
        } else {
            kind_ = Kind::Complex;
            fft_.emplace(n, false);
        }
    }

    std::size_t length() const { return n_; }

    // Roughly what the plan holds, for the cache's budget.
    std::size_t bytes() const {
        const std::size_t points = kind_ == Kind::Real ? n_ / 2 : kind_ == Kind::Complex ? n_ : filter_.size();
        return sizeof(Complex) * (points + chirp_.size() + filter_.size()) + sizeof(Plan);
    }

    // Transforms `x` (n samples) and fills `spectrum` so that bin(k) below gives X[k]. `work`
    // is scratch space kept by the plan's user between calls.
    void transform(const double* x, std::vector<Complex>& spectrum, std::vector<Complex>& work) const {
        switch (kind_) {
            case Kind::Real:
                // Bins 0 to n/2 - 1, with X[n/2] in the imaginary part of bin 0.
                spectrum.resize(n_ / 2);
                fft_->transform_real(x, spectrum.data());
                return;
            case Kind::Complex:
                work.resize(n_);
                for (std::size_t i = 0; i < n_; ++i) work[i] = {x[i], 0.0};
                spectrum.resize(n_);
                fft_->transform(work.data(), spectrum.data());
                return;
            case Kind::Bluestein: {
                const std::size_t m = filter_.size();
                work.assign(2 * m, Complex{});
                Complex* a = work.data();
                Complex* fa = work.data() + m;
                for (std::size_t j = 0; j < n_; ++j) a[j] = x[j] * std::conj(chirp_[j]);
                fft_->transform(a, fa);
                // One plan serves both ways: the inverse transform is conj(forward(conj(x))).
                for (std::size_t j = 0; j < m; ++j) fa[j] = std::conj(fa[j] * filter_[j]);
                fft_->transform(fa, a);  // conj of the convolution, times m
                const double scale = 1.0 / static_cast<double>(m);
                spectrum.resize(n_);
                for (std::size_t k = 0; k < n_; ++k) spectrum[k] = std::conj(chirp_[k] * a[k]) * scale;
                return;
            }
        }
    }

    // X[k] from what transform() left in `spectrum`.
    Complex bin(const std::vector<Complex>& spectrum, std::size_t k) const {
        if (kind_ != Kind::Real) return spectrum[k];
        const std::size_t half = n_ / 2;
        if (k == 0) return {spectrum[0].real(), 0.0};
        if (k == half) return {spectrum[0].imag(), 0.0};
        if (k < half) return spectrum[k];
        return std::conj(spectrum[n_ - k]);  // a real input's spectrum is conjugate-symmetric
    }

private:
    std::size_t n_;
    Kind kind_ = Kind::Complex;
    std::optional<kissfft<double>> fft_;
    std::vector<Complex> chirp_;
    std::vector<Complex> filter_;
};

// Plans kept across calls, most recently used first, within a memory budget. A plan is lent
// out whole (kissfft's generic butterfly writes scratch space inside the plan, so one plan
// serves one call at a time) and returned after the call; concurrent calls for one length build
// a plan each. Lives for the whole process. `mutex` guards `idle` and `bytes` only and is never
// held while a plan is built or used.
class PlanCache {
public:
    static PlanCache& global() {
        static auto* cache = new PlanCache;
        return *cache;
    }

    std::unique_ptr<Plan> take(std::size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if ((*it)->length() == n) {
                    std::unique_ptr<Plan> plan = std::move(*it);
                    bytes_ -= plan->bytes();
                    idle_.erase(it);
                    return plan;
                }
            }
        }
        return std::make_unique<Plan>(n);
    }

    void give_back(std::unique_ptr<Plan> plan) {
        const std::size_t size = plan->bytes();
        if (size > kBudgetBytes) return;  // too large to keep: built again next time
        std::list<std::unique_ptr<Plan>> evicted;  // destroyed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_front(std::move(plan));
        bytes_ += size;
        while (bytes_ > kBudgetBytes || idle_.size() > kMaxPlans) {
            bytes_ -= idle_.back()->bytes();
            evicted.splice(evicted.begin(), idle_, std::prev(idle_.end()));
        }
    }

private:
    static constexpr std::size_t kBudgetBytes = std::size_t{64} << 20;
    static constexpr std::size_t kMaxPlans = 8;

    std::mutex mutex_;
    std::list<std::unique_ptr<Plan>> idle_;
    std::size_t bytes_ = 0;
};

// Scratch space of the calls on this thread.
struct Scratch {
    std::vector<Complex> spectrum;
    std::vector<Complex> work;
};

}  // namespace

std::size_t fft_plans_built() { return g_plans_built.load(std::memory_order_relaxed); }

FftSpectrum calculate_fft_data(std::span<const double> data, double fs) {
    FftSpectrum out;
    const std::size_t n = data.size();
    if (n == 0) return out;

    const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
    std::size_t first = 0, last = 0;  // kept bins are first .. last - 1 when contiguous
    std::vector<std::size_t> scattered;
    if (step > 0.0 && std::isfinite(step)) {
        // Positive step: the kept bins are 1, 2, ... up to the last positive-frequency bin below
        // 80 Hz, in ascending order.
        first = 1;
        last = 1;
        const double bins_below = kFftMaxFrequency / step;
        out.frequencies.reserve(bins_below < static_cast<double>(n) ? static_cast<std::size_t>(bins_below) + 1 : n);
        for (std::size_t k = 1; k <= (n - 1) / 2; ++k) {
            const double f = static_cast<double>(k) * step;
            if (!(f < kFftMaxFrequency)) break;
            out.frequencies.push_back(f);
            last = k + 1;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const double f = bin_frequency(k, n, step);
            if (f > 0.0 && f < kFftMaxFrequency) {
                scattered.push_back(k);
                out.frequencies.push_back(f);
            }
        }
    }
    if (out.frequencies.empty()) return out;

    // Scratch space stays with the thread for blocks up to this length; longer ones use their own.
    constexpr std::size_t kKeptScratchLength = std::size_t{1} << 18;
    thread_local Scratch kept;
    Scratch own;
    Scratch& scratch = n <= kKeptScratchLength ? kept : own;
    PlanCache& cache = PlanCache::global();
    std::unique_ptr<Plan> plan = cache.take(n);
    plan->transform(data.data(), scratch.spectrum, scratch.work);

    const double half_fs = fs * 0.5;
    out.amplitudes.reserve(out.frequencies.size());
    auto amplitude = [&](std::size_t k) {
        const Complex x = plan->bin(scratch.spectrum, k);
        return std::hypot(x.real(), x.imag()) / half_fs;
    };
    if (scattered.empty()) {
        for (std::size_t k = first; k < last; ++k) out.amplitudes.push_back(amplitude(k));
    } else {
        for (std::size_t k : scattered) out.amplitudes.push_back(amplitude(k));
    }
    cache.give_back(std::move(plan));
    return out;
}

}  // namespace qn::dsp
