// zyvratoolkit._core_measures: a private module that exposes the core's analytic signal,
// phase, peak search and prominences, entropies, fluctuation analysis and order statistics as
// they are, for the tests that compare them with scipy, numpy and antropy
// (tests/dsp/test_dsp_measures.py); not part of the package's interface. Inputs are read as
// 1-D float64.
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/entropy.hpp>
#include <zyvra/dsp/fluctuation.hpp>
#include <zyvra/dsp/hilbert.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/dsp/peaks.hpp>
#include <zyvra/dsp/phase.hpp>

#include "casters.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dsp = zyvra::dsp;

namespace {

using Complexes = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

// The numbers are copied into an array that Python owns, so the core's vector can be freed as soon
// as the binding returns. An empty vector gives an array of length 0.
py::array complex_array(const std::vector<dsp::Complex>& v) {
    Complexes out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

}  // namespace

ZYVRA_MODULE(_core_measures, m) {
    gl::def(m, "hilbert",
            [](std::span<const double> x) { return complex_array(dsp::hilbert(x)); },
            "hilbert(x)");
    // The Complexes parameter makes pybind11 convert its argument to contiguous complex128 first.
    // The span below needs that: it walks z.data() without strides, so a reversed or stepped view
    // read where it lies would give the wrong elements.
    gl::def(m, "angle",
            [](const Complexes& z) {
                // The span borrows z's buffer, which the parameter keeps alive until the lambda
                // returns. size() counts the elements over all dimensions, so a 2-D input is read
                // as one run, row after row.
                const std::span<const dsp::Complex> s(z.data(), static_cast<std::size_t>(z.size()));
                return gl::array_of(dsp::angle(s));
            },
            "angle(z)");
    gl::def(m, "unwrap", [](std::span<const double> p) { return gl::array_of(dsp::unwrap(p)); },
            "unwrap(p)");
    gl::def(m, "find_peaks",
            [](std::span<const double> x, std::optional<double> distance,
               std::optional<double> height, std::optional<double> height_max,
               std::optional<double> prominence) {
                // None arrives as an empty optional and is handed on as such, so no number stands
                // in for a missing condition. The fields are set by name because their order
                // differs from that of the Python arguments; distance is a double, so 2.5 reaches
                // the core unrounded.
                const std::vector<std::size_t> peaks =
                    dsp::find_peaks(x, dsp::PeakConditions{.height = height,
                                                           .height_max = height_max,
                                                           .distance = distance,
                                                           .prominence = prominence});
                return std::vector<py::ssize_t>(peaks.begin(), peaks.end());
            },
            "find_peaks(x, distance=None, height=None, height_max=None, prominence=None)",
            py::arg("x"), py::arg("distance") = py::none(), py::arg("height") = py::none(),
            py::arg("height_max") = py::none(), py::arg("prominence") = py::none());
    gl::def(m, "peak_prominences",
            [](std::span<const double> x, const std::vector<py::ssize_t>& peaks) {
                // Indices come in signed and are checked before the cast: -1 would otherwise turn
                // into the largest std::size_t. Python's counting from the end is therefore
                // refused with a ValueError that names the index.
                std::vector<std::size_t> at;
                for (py::ssize_t p : peaks) {
                    if (p < 0)
                        throw zyvra::ValueError("peak " + std::to_string(p) +
                                                " is not a valid index for `x`");
                    at.push_back(static_cast<std::size_t>(p));
                }
                const dsp::Prominences r = dsp::peak_prominences(x, at);
                // The order is that of scipy.signal.peak_prominences: prominences, left bases,
                // right bases. The bases go back to signed integers, like the peaks that came in.
                return py::make_tuple(
                    gl::array_of(r.prominences),
                    std::vector<py::ssize_t>(r.left_bases.begin(), r.left_bases.end()),
                    std::vector<py::ssize_t>(r.right_bases.begin(), r.right_bases.end()));
            },
            "peak_prominences(x, peaks)", py::arg("x"), py::arg("peaks"));
    gl::def(m, "app_entropy", [](std::span<const double> x) { return dsp::app_entropy(x); },
            "app_entropy(x)");
    gl::def(m, "spectral_entropy",
            [](std::span<const double> x, double sf) { return dsp::spectral_entropy(x, sf); },
            "spectral_entropy(x, sf)");
    gl::def(m, "detrended_fluctuation",
            [](std::span<const double> x) { return dsp::detrended_fluctuation(x); },
            "detrended_fluctuation(x)");
    gl::def(m, "percentile",
            [](std::span<const double> x, double q) { return dsp::percentile(x, q); },
            "percentile(x, q)");
    // The two percentiles are fixed here and asked for in one call, whereas percentile takes a
    // single q from the caller.
    gl::def(m, "percentiles_60_90",
            [](std::span<const double> x) { return dsp::percentiles(x, {60, 90}); },
            "percentiles_60_90(x)");
    gl::def(m, "median", [](std::span<const double> x) { return dsp::median(x); }, "median(x)");
}
