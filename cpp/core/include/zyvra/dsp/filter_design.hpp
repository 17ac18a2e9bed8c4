// IIR filter design in transfer-function form, with the semantics of scipy.signal
// (scipy 1.11 or later): butter and iirfilter (Butterworth prototype, bilinear transform,
// output 'ba') and iirnotch. Coefficients agree with scipy's within a few ulps of the largest
// (scipy's own vary that much with numpy's SIMD loops from CPU to CPU); errors carry scipy's
// ValueError messages (thrown as zyvra::ValueError).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zyvra::dsp {

// scipy's (b, a): numerator and denominator coefficients, highest power first.
struct TransferFunction {
    std::vector<double> b, a;
};

enum class BandType { lowpass, highpass, bandpass, bandstop };

// Parses the btype strings scipy accepts ("low", "lowpass", "lp", "l", "band", "bp",
// "bandpass", "pass", "bands", "stop", "bs", "bandstop", "high", "highpass", "hp", "h");
// case-insensitive. Unknown: ValueError "'<btype>' is an invalid bandtype for filter.".
BandType parse_band_type(const std::string& btype);

// scipy.signal.butter(N, Wn, btype, analog=False, output='ba', fs=fs).
TransferFunction butter(int order, std::span<const double> wn, BandType btype,
                        std::optional<double> fs = std::nullopt);

// scipy.signal.iirfilter(N, Wn, btype=..., ftype='butter', output='ba', fs=fs).
TransferFunction iirfilter(int order, std::span<const double> wn, BandType btype,
                           std::optional<double> fs = std::nullopt);

// The same designs with an order that is read only where scipy reads it, at the analog
// prototype, after the critical frequencies have been checked: `order` is called then, and
// whatever it throws (an order that cannot be read at all) leaves the design there.
using OrderReader = std::function<int()>;
TransferFunction butter(const OrderReader& order, std::span<const double> wn, BandType btype,
                        std::optional<double> fs = std::nullopt);
TransferFunction iirfilter(const OrderReader& order, std::span<const double> wn,
                           BandType btype, std::optional<double> fs = std::nullopt);

// scipy.signal.iirnotch(w0, Q, fs): second-order notch at w0 Hz (fs = 2.0: w0 as a
// fraction of Nyquist), -3 dB width w0 / Q. fs or Q of 0: ZeroDivisionError, as scipy.
TransferFunction iirnotch(double w0, double Q, double fs = 2.0);

}  // namespace zyvra::dsp
