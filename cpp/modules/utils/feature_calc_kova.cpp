// zyvratoolkit.utils.feature_calc_kova: the onset model's EMG values of an epoch. It takes
// every public name of signal_tools and then of feature_calc (so compute_band_powers is the
// decibel edition); `simps` is scipy.integrate.simpson, the name current scipy offers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <span>
#include <string>
#include <zyvra/core/errors.hpp>
#include <zyvra/sleep/eog_emg.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "casters.hpp"
#include "module.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace sl = zyvra::sleep;

namespace {

// One channel of samples, 0-d or 1-d: np.abs of the percentile refuses None and text with
// numpy's TypeError, so they are refused before anything is computed.
py::array get_kova_emg_epoch_features(py::handle emg_epoch_data, py::object fs) {
    const gl::Float64Values x(emg_epoch_data, gl::numeric_window_conversion);
    if (x.view().ndim() > 1)
        throw zyvra::ValueError(
            "get_kova_emg_epoch_features takes one channel: a 1-D array of samples, got " +
            std::to_string(x.view().ndim()) + "-D");
    // The powers come from windows of int(fs * 30) samples: text repeats there, into no whole
    // window (or into int()'s ValueError), and the first power is then missing.
    if (py::isinstance<py::str>(fs)) {
        (void)py::int_(fs * py::int_(30));
        throw zyvra::IndexError("index 0 is out of bounds for axis 0 with size 0");
    }
    const double rate = gl::rate_for_numpy(fs, gl::epoch_samples_rate);
    const std::array<double, 4> values = [&] {
        py::gil_scoped_release nogil;
        return sl::onset_emg_features(x.span(), rate);
    }();
    return gl::array_of(values);
}

const char* const kKovaEmgDoc = R"(get_kova_emg_epoch_features(emg_epoch_data, fs)

The onset model's EMG values of an epoch: the 30-40, 40-50 and 50-60 Hz powers in dB of the
first whole 30-s window and the 25th percentile of the absolute values of all samples.
)";

}  // namespace

ZYVRA_MODULE(feature_calc_kova, m) {
    m.doc() =
        "The sleep features of a 30-s epoch as the onset calculator computes them, with the\n"
        "onset model's EMG values.";
    py::module_ scipy = gl::import("scipy");
    py::module_ sp_fft = gl::import("scipy.fft");
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "scipy", scipy);
    gl::bind(m, "signal", gl::import("scipy.signal"));
    gl::bind(m, "fft", sp_fft.attr("fft"));
    gl::bind(m, "fftfreq", sp_fft.attr("fftfreq"));
    gl::bind(m, "simps", gl::import("scipy.integrate").attr("simpson"));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    gl::star_import(m, "zyvratoolkit.utils.feature_calc");
    gl::def(m, "get_kova_emg_epoch_features", &get_kova_emg_epoch_features, kKovaEmgDoc,
            py::arg("emg_epoch_data"), py::arg("fs"));
}
