#pragma once
// The median of side-by-side ratios and how well it is known, for the benchmarks that
// measure the host against an anchor in the same run.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace morvane::bench {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The median and a distribution-free 95 % confidence interval for it: the order statistics
// n/2 ∓ 0.98·√n (the normal approximation of the binomial rank interval), so no shape of
// the distribution is assumed. With fewer than 6 values the interval is the full range.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
    std::size_t count = 0;
    // Half the interval's width relative to the median: 0.02 means ±2 %.
    double relative() const { return median > 0 ? (high - low) / 2 / median : INFINITY; }
};

inline Spread spreadOf(std::vector<double> values) {
    Spread spread;
    spread.count = values.size();
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    spread.median = median(values);
    const double n = static_cast<double>(values.size());
    const double half = 0.98 * std::sqrt(n);
    auto at = [&](double rank) {  // 1-based rank, clamped
        long i = std::lround(rank);
        i = std::clamp(i, 1L, static_cast<long>(values.size()));
        return values[static_cast<std::size_t>(i - 1)];
    };
    spread.low = values.size() < 6 ? values.front() : at(std::floor(n / 2 - half));
    spread.high = values.size() < 6 ? values.back() : at(std::ceil(n / 2 + 1 + half));
    return spread;
}

// When to stop repeating: at least minimum repetitions, then until the median ratio is
// known to within tolerance (relative half-width of its interval), at most maximum.
// Benchmarks alternate which side goes first, so they stop after an even count.
struct Repetitions {
    int minimum = 10;
    int maximum = 30;
    double tolerance = 0.02;

    bool enough(const std::vector<std::vector<double>>& ratioSets, int done) const {
        if (done < minimum) return false;
        if (done >= maximum) return true;
        if (done % 2 != 0) return false;  // each order of the pair as often as the other
        for (const auto& ratios : ratioSets)
            if (spreadOf(ratios).relative() > tolerance) return false;
        return true;
    }
};

// "1.04x [1.01–1.08], 12 runs"
inline void printSpread(const Spread& spread) {
    std::printf("%.2fx [%.2f-%.2f], %zu runs", spread.median, spread.low, spread.high, spread.count);
}

}  // namespace morvane::bench
