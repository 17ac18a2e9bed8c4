#include "quality_binding.hpp"

#include <zyvra/core/errors.hpp>

#include "glue.hpp"

namespace zyvra::quality_binding {

namespace gl = zyvra::glue;

namespace {

constinit gl::Lazy np_float64("numpy.float64");
constinit gl::Lazy np_zeros("numpy.zeros");
constinit gl::Lazy np_int64("numpy.int64");

[[noreturn]] void raise(const char* type, const std::string& message) {
    py::set_error(gl::lazy(type), message.c_str());
    throw py::error_already_set();
}

}  // namespace

py::object global(const py::dict& g, const char* name) {
    py::str key(name);
    if (!g.contains(key))
        raise("builtins.NameError", "name '" + std::string(name) + "' is not defined");
    return g[key];
}

bool truth(py::handle v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

namespace {

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool greater_equal(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

Samples::Samples(py::handle x, const char* what, Shape shape) : view_(x) {
    if (shape == Shape::one_channel && view_.ndim() != 1)
        throw zyvra::ValueError(std::string(what) +
                                " takes one channel: a 1-D array of samples, got " +
                                std::to_string(view_.ndim()) + "-D");
    if (view_.c_contiguous()) {
        span_ = view_.span();
    } else {
        copy_.resize(view_.size());
        view_.copy_to(copy_.data());
        span_ = copy_;
    }
}

double rate(py::handle fs, std::size_t n) {
    if (n == 0) throw zyvra::ValueError("invalid number of data points (0) specified");
    if (PyLong_Check(fs.ptr()) && PyLong_AsLongLong(fs.ptr()) == 0 && !PyErr_Occurred())
        throw zyvra::ZeroDivisionError("division by zero");
    PyErr_Clear();
    if (PyFloat_CheckExact(fs.ptr()) && PyFloat_AS_DOUBLE(fs.ptr()) == 0.0)
        throw zyvra::ZeroDivisionError("float division by zero");
    // __float__ (or __index__) as 1 / fs would use it; text is no rate.
    const double r = PyFloat_AsDouble(fs.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

quality::BandInformation band_information(py::handle datum, py::handle fs) {
    Samples x(datum, "compute_band_power_information", Shape::one_channel);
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

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyErr_Clear();
        raise("builtins.TypeError",
              "cannot unpack non-iterable " + gl::type_name(value) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    while (true) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (items.size() == n) {
            Py_DECREF(item);
            raise("builtins.ValueError",
                  "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (items.size() < n)
        raise("builtins.ValueError", "not enough values to unpack (expected " +
                                         std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    return items;
}

}  // namespace zyvra::quality_binding
