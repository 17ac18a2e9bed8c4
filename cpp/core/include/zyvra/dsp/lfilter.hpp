// Linear filtering with the semantics of scipy.signal.lfilter (direct form II transposed,
// coefficients normalised by a[0], zero-padded to a common length) and
// scipy.signal.lfilter_zi (the state of the step response's steady state).
// Errors carry scipy's ValueError messages (thrown as zyvra::ValueError).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

// The steady-state system has no solution, as for a filter with a pole at z = 1: thrown
// by lfilter_zi_checked and filtfilt (the glue raises numpy.linalg.LinAlgError for it).
using LinAlgError = zyvra::LinAlgError;

// lfilter's coefficients prepared once: b and a divided by a[0] and zero-padded to a common
// length, as scipy's filter loop uses them. One LinearFilter serves any number of runs (rows,
// chunks). Filters of up to 17 coefficients (order-8 band-passes) keep them inline, without
// allocating, and run with their delay line in registers.
class LinearFilter {
public:
    // Throws lfilter's ValueErrors for an empty b or a and for a[0] == 0.
    LinearFilter(std::span<const double> b, std::span<const double> a);

    // Delay-line values: max(len(a), len(b)) - 1.
    std::size_t state_size() const { return size_ - 1; }

    // lfilter over n samples, strides counted in elements (x and y may be the same memory).
    // z holds state_size() values: the initial state, overwritten with the final one.
    void run(const double* x, std::ptrdiff_t x_stride, double* y, std::ptrdiff_t y_stride,
             std::size_t n, double* z) const;

    // The same for `rows` signals of n samples each, stored one after another in x and y
    // (which may be the same memory), with their states one after another in z.
    void run_rows(const double* x, double* y, std::size_t rows, std::size_t n, double* z) const;

private:
    friend void lfilter_cascade(std::span<const LinearFilter* const>, std::span<double* const>,
                                const double*, std::ptrdiff_t, double*, std::size_t);
    friend bool lfilter_side_by_side(const LinearFilter&, const LinearFilter&, const double*,
                                     const double*, double*, double*, std::size_t, double*,
                                     double*);
    friend bool lfilter_cascade_beside_pair(std::span<const LinearFilter* const>,
                                            std::span<double* const>, const double*,
                                            std::ptrdiff_t, double*, const LinearFilter&,
                                            const LinearFilter&, const double*, const double*,
                                            double*, double*, double*, double*, std::size_t);

    // Stored values per side: c[0], then c[1...] padded with zeros to whole pairs.
    std::size_t width() const { return 2 * (size_ / 2) + 1; }
    const double* b() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    const double* a() const { return b() + width(); }

    static constexpr std::size_t kInline = 17;
    std::size_t size_ = 0;  // coefficients per side after padding
    std::array<double, 2 * kInline> inline_;  // only the part in use is written
    std::vector<double> heap_;  // used instead of inline_ for longer filters
};

// One signal through filters in cascade (each one's output feeds the next), each from its own
// state (z[i]: filters[i]->state_size() values, moved on to the final state). Gives exactly what
// running them one after the other gives; two or three filters of common sizes run in one pass,
// so that their recursions overlap. x has n samples `x_stride` elements apart; y (n contiguous
// samples) may be the same memory when the stride is 1.
void lfilter_cascade(std::span<const LinearFilter* const> filters, std::span<double* const> z,
                     const double* x, std::ptrdiff_t x_stride, double* y, std::size_t n);

// Two signals of n contiguous samples, each through its own filter from its own state (z0, z1:
// the initial states, moved on to the final ones), side by side so that the two recursions
// overlap: each gets exactly what LinearFilter::run gives it. Both filters must have the same
// number of state values, from 1 to 8 (order-8 filters, order-4 band-passes); otherwise
// nothing is done and false is returned. y0 and y1 may be the memory of x0 and x1.
bool lfilter_side_by_side(const LinearFilter& f0, const LinearFilter& f1, const double* x0,
                          const double* x1, double* y0, double* y1, std::size_t n, double* z0,
                          double* z1);

// n samples of three signals in one loop: the first (x, `x_stride` elements apart, into y)
// through one filter or two in cascade (states z), the other two side by side as
// lfilter_side_by_side runs them, so that all their recursions overlap. Each signal gets
// exactly what it gets alone. Only for filters of 2 or 4 state values (second-order sections,
// order-2 band-passes), the two side by side of one size; otherwise nothing is done and false
// is returned. No output may overlap another signal's input or output.
bool lfilter_cascade_beside_pair(std::span<const LinearFilter* const> cascade,
                                 std::span<double* const> z, const double* x,
                                 std::ptrdiff_t x_stride, double* y, const LinearFilter& f0,
                                 const LinearFilter& f1, const double* x0, const double* x1,
                                 double* y0, double* y1, double* z0, double* z1, std::size_t n);

// scipy.signal.lfilter_zi(b, a), within 2 ulps of the exact steady state of the given
// coefficients however ill-conditioned the system (scipy's elimination loses up to all digits
// when poles crowd z = 1). A singular steady-state system (a pole at z = 1) is not refused
// here: the result then holds inf/nan or meaningless values, and the caller decides (see below).
std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a);

// The same, refusing a singular system as scipy does: LinAlgError "Singular matrix".
std::vector<double> lfilter_zi_checked(std::span<const double> b, std::span<const double> a);

// Number of state values lfilter uses: max(len(a), len(b)) - 1.
std::size_t lfilter_state_size(std::span<const double> b, std::span<const double> a);

// scipy.signal.lfilter over one 1-D run of x into y (same length; y may alias x). zi
// (length max(len a, len b) - 1) is the initial state and is overwritten with the final
// state zf. Pass zeros for scipy's default (no zi: filtering from rest).
void lfilter(std::span<const double> b, std::span<const double> a, std::span<const double> x,
             std::span<double> y, std::span<double> zi);

// The same over a strided run (numpy arrays along any axis): n samples, strides counted in
// elements (may be negative or zero-length runs); x and y may be the same memory.
void lfilter_strided(std::span<const double> b, std::span<const double> a, const double* x,
                     std::ptrdiff_t x_stride, double* y, std::ptrdiff_t y_stride, std::size_t n,
                     std::span<double> zi);

}  // namespace zyvra::dsp
