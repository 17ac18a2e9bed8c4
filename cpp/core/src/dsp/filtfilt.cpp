// Forward-backward filtering as scipy.signal.filtfilt does it with method 'pad'.
#include "zyvra/dsp/filtfilt.hpp"

#include <algorithm>
#include <string>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/lfilter.hpp"

namespace zyvra::dsp {

// With padtype none an explicit padlen is ignored and the edge is 0. Otherwise the default is
// three times the longer coefficient list: 3 coefficients in each give 9 extra samples per side,
// so x needs at least 10.
std::size_t filtfilt_padlen(std::span<const double> b, std::span<const double> a,
                            const FiltfiltOptions& opt) {
    if (opt.padtype == PadType::none) return 0;
    if (opt.padlen) return *opt.padlen;
    return 3 * std::max(a.size(), b.size());
}

void filtfilt_strided(std::span<const double> b, std::span<const double> a, const double* x,
                      std::ptrdiff_t x_stride, double* y, std::ptrdiff_t y_stride, std::size_t n,
                      const FiltfiltOptions& opt) {
    const std::size_t edge = filtfilt_padlen(b, a, opt);
    // The reflections below read x as far as index edge and back to n - 1 - edge, so n must exceed
    // edge. With edge 0 this still rejects n = 0, which guarantees that ext[0] exists.
    if (n <= edge)
        throw ValueError("The length of the input vector x must be greater than padlen, which is " +
                         std::to_string(edge) + ".");
    const std::vector<double> zi = lfilter_zi_checked(b, a);

    const std::size_t total = n + 2 * edge;
    std::vector<double> ext(total);
    auto xs = [&](std::size_t i) { return x[static_cast<std::ptrdiff_t>(i) * x_stride]; };
    for (std::size_t i = 0; i < n; ++i) ext[edge + i] = xs(i);
    if (edge > 0) {
        const double first = xs(0), last = xs(n - 1);
        for (std::size_t i = 0; i < edge; ++i) {
            // x[edge:0:-1] on the left, x[-2:-(edge + 2):-1] on the right.
            const double l = xs(edge - i), r = xs(n - 2 - i);
            switch (opt.padtype) {
                case PadType::odd:
                    // Odd padding mirrors through the end sample: first = 1 and l = 3 give -1.
                    ext[i] = 2 * first - l;
                    ext[edge + n + i] = 2 * last - r;
                    break;
                case PadType::even:
                    ext[i] = l;
                    ext[edge + n + i] = r;
                    break;
                case PadType::constant:
                    ext[i] = first;
                    ext[edge + n + i] = last;
                    break;
                case PadType::none:
                    break;
            }
            if (opt.float32_input) {
                ext[i] = static_cast<float>(ext[i]);
                ext[edge + n + i] = static_cast<float>(ext[edge + n + i]);
            }
        }
    }

    std::vector<double> state(zi.size());
    const double x0 = ext[0];
    // Scaling the unit-step steady state by the first sample starts the filter as if that value
    // had always been its input, which avoids a start-up transient.
    for (std::size_t i = 0; i < zi.size(); ++i) state[i] = zi[i] * x0;
    lfilter_strided(b, a, ext.data(), 1, ext.data(), 1, total, state);

    // Read this before the backward pass overwrites ext. The forward pass also changed state, so
    // it must be refilled from zi.
    const double y0 = ext[total - 1];
    for (std::size_t i = 0; i < zi.size(); ++i) state[i] = zi[i] * y0;
    // Backward pass straight over the reversed run (negative stride), in place.
    lfilter_strided(b, a, ext.data() + total - 1, -1, ext.data() + total - 1, -1, total, state);

    // The padding is dropped here. x is no longer read, so y may share its memory.
    for (std::size_t i = 0; i < n; ++i)
        y[static_cast<std::ptrdiff_t>(i) * y_stride] = ext[edge + i];
}

std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x, const FiltfiltOptions& opt) {
    std::vector<double> y(x.size());
    filtfilt_strided(b, a, x.data(), 1, y.data(), 1, x.size(), opt);
    return y;
}

}  // namespace zyvra::dsp
