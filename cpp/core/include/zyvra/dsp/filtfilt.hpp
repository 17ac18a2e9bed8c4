// Zero-phase filtering with the semantics of scipy.signal.filtfilt, method 'pad': the run
// is extended at both ends (odd reflection by default, 3 * max(len(a), len(b)) samples),
// filtered forward and backward with lfilter, each pass started from lfilter_zi scaled by
// the pass's first sample, and cropped back. Errors carry scipy's ValueError messages.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zyvra::dsp {

enum class PadType { none, odd, even, constant };

struct FiltfiltOptions {
    PadType padtype = PadType::odd;
    std::optional<std::size_t> padlen;  // nullopt: 3 * max(len(a), len(b))
    // The input was float32: numpy builds the edge extension in float32 before filtering
    // in float64, so the extension values are rounded to float32 as well.
    bool float32_input = false;
};

// Edge extension length filtfilt would use for these coefficients and options.
std::size_t filtfilt_padlen(std::span<const double> b, std::span<const double> a,
                            const FiltfiltOptions& opt = {});

// scipy.signal.filtfilt(b, a, x, padtype=..., padlen=...) over one 1-D run.
std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x, const FiltfiltOptions& opt = {});

// The same over a strided run (numpy arrays along any axis), strides in elements. x and y
// may be the same memory.
void filtfilt_strided(std::span<const double> b, std::span<const double> a, const double* x,
                      std::ptrdiff_t x_stride, double* y, std::ptrdiff_t y_stride, std::size_t n,
                      const FiltfiltOptions& opt = {});

}  // namespace zyvra::dsp
