// zyvratoolkit._core_fft: a private module that exposes the core's transforms and the power
// spectrogram built on them as they are to the tests that compare them with scipy.fft and
// scipy.signal (tests/dsp/test_dsp_fft.py, tests/dsp/test_dsp_spectrogram.py); not part of the
// package's interface. Arrays are read as 1-D float64 or complex128; n = 0 means the input's
// length, as the core takes it.
#include <pybind11/complex.h>

#include <complex>
#include <cstdint>
#include <span>
#include <vector>
#include <zyvra/dsp/fft.hpp>
#include <zyvra/dsp/spectrogram.hpp>

#include "convert.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dsp = zyvra::dsp;

namespace {

using Reals = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Complexes = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

template <typename T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

template <typename T>
std::span<const T> view(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

py::array fft(py::array x, std::size_t n) {
    std::vector<dsp::Complex> out;
    if (x.dtype().kind() == 'c') {
        const Complexes c = Complexes::ensure(x);
        py::gil_scoped_release nogil;
        out = dsp::fft(view(c), n);
    } else {
        const Reals r = Reals::ensure(x);
        py::gil_scoped_release nogil;
        out = dsp::fft(view(r), n);
    }
    return to_array(out);
}

py::array ifft(const Complexes& x, std::size_t n) {
    std::vector<dsp::Complex> out;
    {
        py::gil_scoped_release nogil;
        out = dsp::ifft(view(x), n);
    }
    return to_array(out);
}

py::array rfft(const Reals& x, std::size_t n) {
    std::vector<dsp::Complex> out;
    {
        py::gil_scoped_release nogil;
        out = dsp::rfft(view(x), n);
    }
    return to_array(out);
}

py::array irfft(const Complexes& x, std::size_t n) {
    std::vector<double> out;
    {
        py::gil_scoped_release nogil;
        out = dsp::irfft(view(x), n);
    }
    return to_array(out);
}

// (f, t, Sxx, shortened) for a 2-D float64 array, Sxx rows x bins x segments as scipy gives it.
py::tuple spectrogram(const gl::Float64Array& x, double fs, std::int64_t nperseg,
                      std::int64_t noverlap, std::int64_t nfft) {
    if (x.ndim() != 2) throw py::value_error("spectrogram takes a 2-D array");
    const auto rows = static_cast<std::size_t>(x.shape(0));
    const auto cols = static_cast<std::size_t>(x.shape(1));
    const dsp::Spectrogram s = dsp::spectrogram(std::span<const double>(x.data(), rows * cols),
                                                rows, cols, fs, nperseg, noverlap, nfft);
    py::array_t<double> sxx({static_cast<py::ssize_t>(s.rows), static_cast<py::ssize_t>(s.bins),
                             static_cast<py::ssize_t>(s.segments)});
    std::copy(s.power.begin(), s.power.end(), sxx.mutable_data());
    return py::make_tuple(to_array(s.freq), to_array(s.time), sxx, s.nperseg_shortened);
}

// (f, Pxx, shortened) of a 1-D float64 run.
py::tuple welch(const Reals& x, double fs) {
    const dsp::Welch w = dsp::welch(view(x), fs);
    return py::make_tuple(to_array(w.freq), to_array(w.psd), w.nperseg_shortened);
}

}  // namespace

ZYVRA_MODULE(_core_fft, m) {
    gl::def(m, "fft", &fft, "fft(x, n=0)", py::arg("x"), py::arg("n") = 0);
    gl::def(m, "ifft", &ifft, "ifft(x, n=0)", py::arg("x"), py::arg("n") = 0);
    gl::def(m, "rfft", &rfft, "rfft(x, n=0)", py::arg("x"), py::arg("n") = 0);
    gl::def(m, "irfft", &irfft, "irfft(x, n=0)", py::arg("x"), py::arg("n") = 0);
    gl::def(m, "fftfreq", [](std::size_t n, double d) { return to_array(dsp::fftfreq(n, d)); },
            "fftfreq(n, d=1.0)", py::arg("n"), py::arg("d") = 1.0);
    gl::def(m, "rfftfreq", [](std::size_t n, double d) { return to_array(dsp::rfftfreq(n, d)); },
            "rfftfreq(n, d=1.0)", py::arg("n"), py::arg("d") = 1.0);
    gl::def(
        m, "tukey",
        [](std::size_t n, double alpha) { return to_array(dsp::tukey_periodic(n, alpha)); },
        "tukey(n, alpha=0.25)", py::arg("n"), py::arg("alpha") = 0.25);
    gl::def(m, "spectrogram", &spectrogram,
            "spectrogram(x, fs, nperseg, noverlap, nfft=0) -> (f, t, Sxx, shortened)",
            py::arg("x"), py::arg("fs"), py::arg("nperseg"), py::arg("noverlap"),
            py::arg("nfft") = 0);
    gl::def(m, "welch", &welch, "welch(x, fs) -> (f, Pxx, shortened)", py::arg("x"),
            py::arg("fs"));
}
