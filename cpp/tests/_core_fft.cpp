// zyvratoolkit._core_fft: a private module that exposes the core's transforms as they are to
// the tests that compare them with scipy.fft (tests/dsp/test_dsp_fft.py); not part of the
// package's interface. Arrays are read as 1-D float64 or complex128; n = 0 means the input's
// length, as the core takes it.
#include <pybind11/complex.h>

#include <complex>
#include <span>
#include <vector>
#include <zyvra/dsp/fft.hpp>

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

}  // namespace

PYBIND11_MODULE(_core_fft, m) {
    gl::ModuleScope scope;
    gl::def(m, "fft", &fft, "fft(x, n=0)", py::arg("x"), py::arg("n") = 0);
    gl::def(m, "ifft", &ifft, "ifft(x, n=0)", py::arg("x"), py::arg("n") = 0);
    gl::def(m, "rfft", &rfft, "rfft(x, n=0)", py::arg("x"), py::arg("n") = 0);
    gl::def(m, "irfft", &irfft, "irfft(x, n=0)", py::arg("x"), py::arg("n") = 0);
    gl::def(m, "fftfreq", [](std::size_t n, double d) { return to_array(dsp::fftfreq(n, d)); },
            "fftfreq(n, d=1.0)", py::arg("n"), py::arg("d") = 1.0);
    gl::def(m, "rfftfreq", [](std::size_t n, double d) { return to_array(dsp::rfftfreq(n, d)); },
            "rfftfreq(n, d=1.0)", py::arg("n"), py::arg("d") = 1.0);
}
