/*
 * Turns a raw signal segment and its sampling rate into band information, and that into one array
 * of eight values, keeping numpy's behaviour for an empty segment, a zero rate and a signal
 * without power.
 */
#include "quality_binding.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zyvra/core/errors.hpp>

#include "callables.hpp"
#include "pyrules.hpp"

namespace zyvra::quality_binding {

namespace gl = zyvra::glue;

namespace {

constinit gl::Lazy np_zeros("numpy.zeros");
constinit gl::Lazy np_int64("numpy.int64");

}  // namespace

double rate(py::handle fs, std::size_t n) {
    if (n == 0) throw zyvra::ValueError("invalid number of data points (0) specified");
    const double r = gl::rate_for_division(fs);
    if (r == 0) gl::warn(zyvra::Warning::divide_by_zero);  // numpy's zero: 1 / fs is inf
    return r;
}

quality::BandInformation band_information(py::handle datum, py::handle fs) {
    const gl::OneChannel x(datum, "compute_band_power_information");
    const double r = rate(fs, x.span().size());
    // Released only after the rate is read, which may warn or raise through Python; x is destroyed
    // after nogil, so with the GIL held again.
    py::gil_scoped_release nogil;
    return quality::band_information(x.span(), r);
}

py::array band_feature_array(const quality::BandInformation& info) {
    if (info.zero_power) return np_zeros(8, py::arg("dtype") = np_int64.get());
    return gl::array_of(quality::band_features(info));
}

}  // namespace zyvra::quality_binding
