// zyvratoolkit._core_kernels: a private module that runs the core's kernels written with SSE2
// intrinsics on both their paths, the SSE2 loop and the scalar fallback (zyvra/core/simd.hpp),
// whatever path the package itself takes, for the tests that compare the two with each other
// and with numpy (tests/dsp/test_scalar_fallbacks.py); not part of the package's interface.
// Inputs are read as 1-D float64 where they lie, strided and reversed views included.
#include <cstddef>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/core/simd.hpp>
#include <zyvra/dsp/pairwise_abs.hpp>
#include <zyvra/eye/gaze.hpp>

#include "arrays.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

gl::Float64View one_dimensional(py::handle x) {
    gl::Float64View v(x);
    if (v.ndim() != 1) throw zyvra::ValueError("a 1-D array is needed");
    return v;
}

template <bool Sse2>
py::tuple abs_sum(py::handle x) {
    const gl::Float64View v = one_dimensional(x);
    std::size_t missing = 0;
    const double sum =
        zyvra::dsp::numpy_abs_sum_skipping_nan<Sse2>(v.data(), v.stride(0), v.shape(0), missing);
    return py::make_tuple(sum, missing);
}

template <bool Sse2>
std::vector<std::size_t> zero_crossings(py::handle x, double level) {
    const gl::Float64View v = one_dimensional(x);
    std::vector<double> run(v.size());
    v.copy_to(run.data());
    return zyvra::eye::zero_crossings<Sse2>(run, level);
}

}  // namespace

ZYVRA_MODULE(_core_kernels, m) {
#if defined(__SSE2__)
    gl::bind(m, "sse2_compiled", py::bool_(true));
#else
    gl::bind(m, "sse2_compiled", py::bool_(false));
#endif
    gl::bind(m, "package_uses_sse2", py::bool_(zyvra::kUseSse2));
    gl::def(m, "abs_sum_sse2", &abs_sum<true>,
            "(np.nansum(np.abs(x)), NaN count) on the SSE2 path.", py::arg("x"));
    gl::def(m, "abs_sum_scalar", &abs_sum<false>,
            "(np.nansum(np.abs(x)), NaN count) on the scalar path.", py::arg("x"));
    gl::def(m, "zero_crossings_sse2", &zero_crossings<true>,
            "Indices where sign(x - level) changes, on the SSE2 path.", py::arg("x"),
            py::arg("level"));
    gl::def(m, "zero_crossings_scalar", &zero_crossings<false>,
            "Indices where sign(x - level) changes, on the scalar path.", py::arg("x"),
            py::arg("level"));
}
