/*
 * Finds blink peaks in a left and a right segment and returns their positions, shifted by a start
 * index, as a Python list. One virtual channel is built from both sides, each run of threshold
 * samples gives one candidate, and the core selects among the candidates. The runs are found in
 * C++ or by a Python callable, and both ways feed the same selection.
 */
#include "blink_binding.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "callables.hpp"
#include "errors.hpp"
#include "numbers.hpp"
#include "zyvra/core/errors.hpp"

namespace zyvra::blink_binding {

namespace gl = zyvra::glue;
namespace eye = zyvra::eye;

namespace {

constinit gl::Lazy warnings_warn("warnings.warn");
constinit gl::Lazy peak_property_warning("scipy.signal._peak_finding_utils.PeakPropertyWarning");

// numpy.argmax(v[run]) mapped back to the run's own index: the first of equal values, a NaN
// counting as the largest. An empty run: numpy's ValueError.
std::size_t run_peak(std::span<const double> v, const std::vector<std::size_t>& run) {
    if (run.empty()) throw zyvra::ValueError("attempt to get argmax of an empty sequence");
    std::size_t best = run[0];
    for (std::size_t i : run) {
        // No value compares greater than a NaN, so the search ends at the first one: values 1,
        // NaN, 5 give the index of the NaN.
        if (std::isnan(v[best])) break;
        if (std::isnan(v[i]) || v[i] > v[best]) best = i;
    }
    return best;
}

// The run peaks through a replaced get_consective_inds: it gets the threshold samples as a
// list of ints and its runs are read back as indices into v.
std::vector<std::size_t> run_peaks_through(py::handle consecutive, std::span<const double> v,
                                           double min_amp) {
    const std::vector<std::size_t> samples = eye::blink_threshold_samples(v, min_amp);
    // Without threshold samples the callable is not called at all.
    if (samples.empty()) return {};
    py::list inds(samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k) inds[k] = py::int_(samples[k]);
    std::vector<std::size_t> peaks;
    for (py::handle run : consecutive(inds)) {
        std::vector<std::size_t> members;
        for (py::handle item : run) {
            const py::ssize_t i = gl::as_index(item);
            const py::ssize_t n = static_cast<py::ssize_t>(v.size());
            // Indices follow Python's rule: for 100 samples, -1 means 99 and -101 raises. The
            // check must come before run_peak, which indexes the span unchecked.
            if (i < -n || i >= n)
                throw py::index_error("index " + std::to_string(i) +
                                      " is out of bounds for axis 0 with size " +
                                      std::to_string(n));
            members.push_back(static_cast<std::size_t>(i < 0 ? i + n : i));
        }
        peaks.push_back(run_peak(v, members));
    }
    return peaks;
}

}  // namespace

py::list blink_peak_inds(std::span<const double> left, std::span<const double> right,
                         py::handle start_idx, const eye::BlinkPeakBounds& bounds,
                         py::handle consecutive, py::handle native) {
    bool zero_prominence = false;
    const std::vector<double> v =
        gl::call_core([&] { return eye::blink_virtual_channel(left, right); });
    // The test is object identity, so even a wrapper that behaves the same takes the Python path.
    const std::vector<std::size_t> candidates =
        consecutive.is(native) ? eye::blink_run_peaks(v, bounds.min_amp)
                               : run_peaks_through(consecutive, v, bounds.min_amp);
    const std::vector<std::size_t> peaks = gl::call_core([&] {
        return eye::select_blink_peaks(left, right, v, candidates, bounds, &zero_prominence);
    });
    // The core just sets a flag; the Python warning is raised here. If warnings are turned into
    // errors, this call throws and no list is returned.
    if (zero_prominence)
        warnings_warn("some peaks have a prominence of 0", peak_property_warning.get(), 1);
    py::list out(peaks.size());
    const auto start = py::reinterpret_borrow<py::object>(start_idx);
    for (std::size_t k = 0; k < peaks.size(); ++k) out[k] = start + py::int_(peaks[k]);
    return out;
}

}  // namespace zyvra::blink_binding
