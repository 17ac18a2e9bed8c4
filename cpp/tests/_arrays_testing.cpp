// zyvratoolkit._arrays_testing: a private module that exposes the glue's array, byte,
// caster and fast-call helpers to their own tests (tests/glue/). Not part of the package's
// interface.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>
#include <stdexcept>
#include <zyvra/core/errors.hpp>

#include "arrays.hpp"
#include "casters.hpp"
#include "fastcall.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

// What a Float64View saw: whether it read the caller's storage, its address, shape and
// element strides, and the values in row-major order.
py::dict describe_view(py::handle x) {
    // The view stays on the stack for the whole function, since the shape, address and values
    // below are all read through it; the returned dict keeps neither x nor the view alive.
    gl::Float64View v(x);
    py::list shape, strides;
    for (std::size_t k = 0; k < v.ndim(); ++k) {
        shape.append(v.shape(k));
        strides.append(v.stride(k));
    }
    // The values go into a fresh one-dimensional array of v.size() elements, so a 2 x 3 input
    // reports six values here and its shape separately.
    py::array values = gl::new_array<double>({static_cast<py::ssize_t>(v.size())});
    v.copy_to(gl::data_of<double>(values));
    py::dict d;
    d["in_place"] = v.in_place();
    // The address is returned as a plain integer, good for comparing with an array's own address
    // but not for reading through later.
    d["address"] = reinterpret_cast<std::uintptr_t>(v.data());
    d["shape"] = py::tuple(shape);
    d["strides"] = py::tuple(strides);
    d["contiguous"] = v.c_contiguous();
    d["values"] = values;
    return d;
}

// Counts up from T(0) across all elements in storage order, whatever the shape: (2, 3) holds 0 to
// 5, and a shape with a zero in it writes nothing. With T = uint8 the count wraps, so element 256
// is 0 again.
template <typename T>
py::array filled(py::tuple shape) {
    std::vector<py::ssize_t> dims;
    for (auto d : shape) dims.push_back(d.cast<py::ssize_t>());
    py::array a = gl::new_array<T>(std::span<const py::ssize_t>(dims));
    std::iota(gl::data_of<T>(a), gl::data_of<T>(a) + a.size(), T(0));
    return a;
}

// Fast-call methods: echo what the parser matched.
constexpr gl::FastMethod kEcho{"echo", {"first", "second", "third"}, 1, "echo(self, first, "
                                                                      "second=None, third=None)"};

// Returns self followed by three slots, with "-" for a parameter that was not given: echo(1,
// third=3) yields (self, 1, "-", 3). Borrowing takes a new reference to each object, so the tuple
// owns its entries independently of args.
py::object echo(py::handle self, const gl::FastArgs& args) {
    py::list got;
    got.append(py::reinterpret_borrow<py::object>(self));
    for (std::size_t i = 0; i < 3; ++i)
        got.append(args.given(i) ? py::reinterpret_borrow<py::object>(args[i]) : py::str("-"));
    return py::tuple(got);
}

// The same parameters as a function of the module, and one whose parameters are all required.
constexpr gl::FastMethod kEchoFunction{
    "echo", {"first", "second", "third"}, 1, "echo(first, second=None, third=None)"};
constexpr gl::FastMethod kPair{"pair", {"first", "second"}, 2, "pair(first, second)"};

// No parameter is required, so numbers() is a valid call. The defaults in this text are only
// documentation; the values come from the fallbacks in the function below, and both must change
// together.
constexpr gl::FastMethod kNumbers{"numbers", {"n", "scale"}, 0, "numbers(self, n=6, scale=0.5)"};

py::object numbers(py::handle, const gl::FastArgs& args) {
    // Arguments are fetched by their position in kNumbers' name list, so reordering the names
    // means renumbering these calls.
    const long n = args.as_long(0, 6);
    const double scale = args.as_double(1, 0.5);
    if (n < 0) throw zyvra::ValueError("n must not be negative");
    // A negative n leaves through the core's own exception type and 99 through a standard library
    // one, so both kinds can be raised from inside a fast call.
    if (n == 99) throw std::out_of_range("ninety-nine");
    return py::make_tuple(n, scale);
}

}  // namespace

ZYVRA_MODULE(_arrays_testing, m) {

    gl::def(m, "describe_view", &describe_view, "What a float64 view of x reads.", py::arg("x"));
    gl::def(
        m, "new_float64", [](py::tuple shape) { return filled<double>(shape); },
        "A new float64 array of shape holding 0, 1, 2...", py::arg("shape"));
    gl::def(
        m, "new_int64", [](py::tuple shape) { return filled<std::int64_t>(shape); },
        "A new int64 array of shape holding 0, 1, 2...", py::arg("shape"));
    gl::def(
        m, "new_uint8", [](py::tuple shape) { return filled<std::uint8_t>(shape); },
        "A new uint8 array of shape holding 0, 1, 2...", py::arg("shape"));
    gl::def(
        m, "byte_view",
        [](py::handle x) {
            // The span points into what v reads, so v must outlive it. py::bytes copies the data,
            // which leaves the result valid once v is gone.
            gl::ByteView v(x);
            const auto s = v.span();
            return py::make_tuple(py::bytes(reinterpret_cast<const char*>(s.data()), s.size()),
                                  reinterpret_cast<std::uintptr_t>(s.data()));
        },
        "The bytes a byte view of x reads, and their address.", py::arg("x"));
    gl::def(m, "copy_bytes", &gl::copy_bytes, "A new uint8 array with the bytes of x.",
            py::arg("x"));

    gl::def(
        m, "float32_values",
        [](py::handle x, py::tuple shape, float lo, float hi) {
            std::vector<py::ssize_t> dims;
            for (auto d : shape) dims.push_back(d.cast<py::ssize_t>());
            return gl::float32_values(x, dims, {lo, hi});
        },
        "numpy.array(x, dtype=float32) limited to [lo, hi] and reshaped to shape.",
        py::arg("x"), py::arg("shape"), py::arg("lo") = -INFINITY, py::arg("hi") = INFINITY);
    gl::def(
        m, "write_float32_values",
        [](py::handle x, py::array_t<float, py::array::c_style> out, float lo, float hi) {
            // The span covers out.size() floats regardless of shape, so a 2 x 3 array is filled as
            // six consecutive values. mutable_data() throws if out is read-only, before anything
            // is written.
            return gl::write_float32_values(
                x, std::span<float>(out.mutable_data(), static_cast<std::size_t>(out.size())),
                {lo, hi});
        },
        "float32_values of x written into the C-ordered float32 array out; whether it was.",
        py::arg("x"), py::arg("out"), py::arg("lo") = -INFINITY, py::arg("hi") = INFINITY);
    gl::def(m, "float32_readable", &gl::float32_readable,
            "Whether float32_values reads x in one pass.", py::arg("x"));

    // Casters: core types taken and returned directly.
    gl::def(
        m, "packet_sum",
        [](std::span<const std::uint8_t> p) {
            // The 0L start makes the sum a long instead of a byte: 200, 100 and 1 give 301 with no
            // wrap at 256. An empty packet gives (0, 0).
            return py::make_tuple(p.size(), std::accumulate(p.begin(), p.end(), 0L));
        },
        "Length and byte sum of a packet.", py::arg("packet"));
    gl::def(
        m, "doubled", [](std::span<const double> x) {
            // The span is read-only, so the doubling works on a copy and leaves x unchanged.
            std::vector<double> y(x.begin(), x.end());
            for (double& v : y) v *= 2;
            return gl::array_of(y);
        },
        "2 * x as a new float64 array.", py::arg("x"));
    // The returned span owns nothing; it refers to memory held for the argument, which pybind11
    // keeps until the result has been converted.
    gl::def(
        m, "span_echo", [](std::span<const double> x) { return x; },
        "x through the span caster both ways.", py::arg("x"));
    gl::def(
        m, "transfer_function_echo", [](const zyvra::dsp::TransferFunction& tf) { return tf; },
        "(b, a) through the transfer-function caster both ways.", py::arg("ba"));
    gl::def(
        m, "butter",
        [](int order, double cut, double fs) {
            // The design call takes its frequencies as an array, and a low-pass has a single edge.
            // The cut is passed on as given, together with fs, with no scaling here.
            const double wn[1] = {cut};
            return zyvra::dsp::butter(order, wn, zyvra::dsp::BandType::lowpass, fs);
        },
        "A Butterworth low-pass design as (b, a).", py::arg("order"), py::arg("cut"),
        py::arg("fs"));

    // Fast calls, both ways of binding them.
    py::object cls = gl::make_class(m, "FastCalls");
    // The description and its handler are template arguments, so the description must be a
    // compile-time constant. The same two pairs are bound to both classes, which lets one set of
    // expectations cover both ways of binding.
    gl::def_fast_method<kEcho, echo>(cls);
    gl::def_fast_method<kNumbers, numbers>(cls);
    py::object desc = gl::make_class(m, "FastDescriptors");
    gl::def_fast_descriptor<kEcho, echo>(desc);
    gl::def_fast_descriptor<kNumbers, numbers>(desc);
    gl::def_fast_function<kEchoFunction, echo>(m);
    gl::def_fast_function<kPair, echo>(m);
}
