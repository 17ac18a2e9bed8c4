// zyvratoolkit.STATE.algorithms.blink_finder: the stateless blink functions and the window
// constants of blink detection on the ear-side EOG pair. Both tests work on the virtual
// channel, the mean of the left and right segments (zyvra::eye, blink.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <span>
#include <vector>

#include "arrays.hpp"
#include "binding.hpp"
#include "blink_binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "pyrules.hpp"
#include "zyvra/core/errors.hpp"
#include "zyvra/eye/blink.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zblink = zyvra::blink_binding;
namespace eye = zyvra::eye;

namespace {

constexpr const char* kCandidateDoc =
    "candidate_blink_region(eogl, eogr, amplitude_std_dev_thresh=50)\n\n"
    "True when the population standard deviation of the mean of the left and right segments\n"
    "reaches amplitude_std_dev_thresh.";
constexpr const char* kConsecutiveDoc =
    "get_consective_inds(inds)\n\n"
    "The runs of consecutive indices of inds (each greater by 1 than the one before), in order.";
constexpr const char* kPeaksDoc =
    "get_blink_peak_inds(eogl_seg, eogr_seg, fs, start_idx=0, min_blink_amp=100, "
    "max_blink_amp=400, min_blink_prominence=125, lr_correlation_thresh=0.6)\n\n"
    "Blink peaks of a segment pair, each plus start_idx: per run of samples of the mean channel\n"
    "at or above min_blink_amp its highest sample, kept when its prominence reaches\n"
    "min_blink_prominence, neither side exceeds max_blink_amp there and the two segments\n"
    "correlate at least lr_correlation_thresh.";

// A segment as a 1-D float64 run (numpy's errors for anything else, None and text included).
gl::Float64Array segment(py::handle x) {
    // Text and None already fail in this conversion, so the check below only has to turn away
    // scalars and arrays of two or more dimensions. Without it, span_of would take a
    // channels-by-samples array for one long trace, because it looks at the total size alone.
    gl::Float64Array a = gl::numeric_window(x);
    if (a.ndim() != 1) throw zyvra::ValueError("a segment must be one-dimensional");
    return a;
}

// The span borrows the array's memory and owns nothing, so callers keep the array in a named local
// for as long as the span is in use. An empty array gives an empty span.
std::span<const double> span_of(const gl::Float64Array& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

py::bool_ candidate_blink_region(py::handle eogl, py::handle eogr, py::handle thresh) {
    const gl::Float64Array l = segment(eogl), r = segment(eogr);
    // The threshold is converted after both segments, so when several arguments are bad the caller
    // sees the segment's error first.
    const double t = gl::to_float(thresh);
    return py::bool_(
        gl::call_core([&] { return eye::blink_candidate(span_of(l), span_of(r), t); }));
}

// Works on the Python objects themselves, so each run holds the caller's own elements in their
// original type. For example, [3, 4, 5, 9, 10] gives [[3, 4, 5], [9, 10]]. A repeated or falling
// index also starts a new run: [4, 4] gives [[4], [4]].
py::list get_consective_inds(py::handle inds) {
    py::list runs;
    // Without this return, the append after the loop would add one empty run for empty input.
    if (py::len(inds) == 0) return runs;
    py::list current;
    bool first = true;
    py::object one = py::int_(1);
    for (py::handle x : inds) {
        if (first) {
            current.append(x);
            first = false;
            continue;
        }
        py::object last = current[py::len(current) - 1];
        // equal() asks Python whether the values match; == on pybind11 handles would compare
        // object identity instead.
        if (py::reinterpret_borrow<py::object>(x).equal(last + one)) {
            current.append(x);
        } else {
            runs.append(current);
            // A fresh list is needed because runs now holds a reference to the old one; clearing
            // it in place would empty the run just stored.
            current = py::list();
            current.append(x);
        }
    }
    // The loop stores a run only when the next one starts, so the last run is still pending here.
    runs.append(current);
    return runs;
}

}  // namespace

ZYVRA_MODULE(blink_finder, m) {
    m.doc() =
        "Blink tests on a pair of ear-side EOG segments: whether a stretch moves enough for a\n"
        "blink, the blink peaks of a segment, and runs of consecutive indices.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "signal", gl::import("scipy.signal"));
    gl::bind(m, "blink_window_len_s", py::float_(0.25));
    gl::bind(m, "blink_window_stride_s", py::float_(0.25));
    gl::bind(m, "blink_search_region_size", py::int_(1));

    gl::def(m, "candidate_blink_region", &candidate_blink_region, kCandidateDoc,
            py::arg("eogl"), py::arg("eogr"), py::arg("amplitude_std_dev_thresh") = 50);
    // The function object is kept so that the peak search can be given both this one and whatever
    // the module holds under the name at call time.
    py::object native = gl::def(m, "get_consective_inds", &get_consective_inds, kConsecutiveDoc,
                                py::arg("inds"));
    const gl::Namespace g(m);
    gl::def(
        m, "get_blink_peak_inds",
        [g, native](py::handle eogl_seg, py::handle eogr_seg, py::handle /*fs*/,
                    py::handle start_idx, py::handle min_blink_amp, py::handle max_blink_amp,
                    py::handle min_blink_prominence, py::handle lr_correlation_thresh) {
            const gl::Float64Array l = segment(eogl_seg), r = segment(eogr_seg);
            // The bounds are filled by position, so their order must match the struct's fields.
            // Braces also convert them left to right, so the first bad one raises.
            const eye::BlinkPeakBounds bounds{
                gl::to_float(min_blink_amp), gl::to_float(max_blink_amp),
                gl::to_float(min_blink_prominence), gl::to_float(lr_correlation_thresh)};
            // Looked up on each call, so a replacement assigned in the module takes effect. The
            // string must keep the same spelling as the definition above.
            py::object consecutive = g("get_consective_inds");
            return zblink::blink_peak_inds(span_of(l), span_of(r), start_idx, bounds, consecutive,
                                           native);
        },
        kPeaksDoc, py::arg("eogl_seg"), py::arg("eogr_seg"), py::arg("fs"),
        py::arg("start_idx") = 0, py::arg("min_blink_amp") = 100,
        py::arg("max_blink_amp") = 400, py::arg("min_blink_prominence") = 125,
        py::arg("lr_correlation_thresh") = 0.6);
}
