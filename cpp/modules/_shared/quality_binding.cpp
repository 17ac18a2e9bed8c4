#include "quality_binding.hpp"

#include <zyvra/core/errors.hpp>

#include "glue.hpp"
#include "pyrules.hpp"

namespace zyvra::quality_binding {

namespace gl = zyvra::glue;

namespace {

constinit gl::Lazy np_float64("numpy.float64");
constinit gl::Lazy np_zeros("numpy.zeros");
constinit gl::Lazy np_int64("numpy.int64");

}  // namespace

double rate(py::handle fs, std::size_t n) {
    if (n == 0) throw zyvra::ValueError("invalid number of data points (0) specified");
    return gl::rate_for_division(fs);
}

quality::BandInformation band_information(py::handle datum, py::handle fs) {
    const gl::OneChannel x(datum, "compute_band_power_information");
    const double r = rate(fs, x.span().size());
    py::gil_scoped_release nogil;
    return quality::band_information(x.span(), r);
}

py::tuple band_information_result(const quality::BandInformation& info) {
    py::list bp, bp_rel;
    for (std::size_t k = 0; k < 4; ++k) {
        if (info.zero_power) {
            bp.append(py::int_(0));
            bp_rel.append(py::int_(0));
        } else {
            bp.append(np_float64(info.power[k]));
            bp_rel.append(np_float64(info.relative[k]));
        }
    }
    return py::make_tuple(bp, bp_rel);
}

py::array band_feature_array(const quality::BandInformation& info) {
    if (info.zero_power) return np_zeros(8, py::arg("dtype") = np_int64.get());
    return gl::array_of(quality::band_features(info));
}

}  // namespace zyvra::quality_binding
