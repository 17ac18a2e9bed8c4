// Everything the glue takes from pybind11's internals (namespace pybind11::detail), which may
// change in any release without notice. Each piece says the release it is written for, and the
// check below refuses every other release, so that a new pybind11 stops the build here instead
// of misbehaving at run time. To move the bound: check each piece against the new release's
// headers, then change the bound below and, to the same specifier, pybind11's requirement in
// pyproject.toml (build-system and the `dev` extra) and in the Makefile's BUILD_TOOLS; a test
// (tests/glue/test_pybind_bound.py) holds the four in agreement.
//
// The type casters of casters.hpp specialise pybind11::detail::type_caster too, pybind11's
// documented way to teach it a type; casters.hpp includes this header (through arrays.hpp), so
// the check covers them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

// Tested with pybind11>=3.1,<3.2.
#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR < 1 || PYBIND11_VERSION_MINOR >= 2
#error "zyvratoolkit needs pybind11>=3.1,<3.2 (the internals in cpp/glue/pybind_internals.hpp)"
#endif

namespace zyvra::glue::internals {

namespace py = pybind11;

// ---- numpy's C API (pybind11 3.1) ------------------------------------------------------

// pybind11's table of numpy's C API functions, loaded once per process, with numpy's
// constants (NPY_DOUBLE_, NPY_ARRAY_ALIGNED_...) as members. These run on every chunk and
// packet, where a call through Python would cost more than the work.
using NumpyApi = py::detail::npy_api;
inline const NumpyApi& numpy_api() { return NumpyApi::get(); }

// numpy's array and dtype structs as pybind11 mirrors them (data, nd, dimensions, strides,
// descr, flags; type_num, byteorder).
using ArrayFields = py::detail::PyArray_Proxy;
using DescrFields = py::detail::PyArrayDescr_Proxy;
// x must be a numpy array.
inline const ArrayFields* array_fields(PyObject* x) { return py::detail::array_proxy(x); }
inline const DescrFields* descr_fields(const ArrayFields* a) {
    return py::detail::array_descriptor_proxy(a->descr);
}

// numpy's type number for the C++ type T (NPY_DOUBLE_ for double...).
template <typename T>
inline constexpr int numpy_type_num = py::detail::npy_format_descriptor<T>::value;

// ---- the module cache (pybind11 3.1) ---------------------------------------------------

// pybind11's per-interpreter state made before a module's body runs, and its cache of
// finished modules: a module whose initialisation runs again in one interpreter (a second
// import after its entry in sys.modules was removed) gets its finished self back instead of
// running its body twice.
void ensure_internals();
bool module_finished(const py::str& name);
void cache_finished_module(const py::module_& m);

// ---- the module entry point (pybind11 3.1) ---------------------------------------------

// ZYVRA_MODULE (module.hpp) uses PYBIND11_MODULE_PYINIT and defines the function it names,
// pybind11_exec_<name>, as PYBIND11_MODULE_EXEC does, with the three calls above.

}  // namespace zyvra::glue::internals
