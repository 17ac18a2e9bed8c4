// zyvratoolkit.utils.LiveFilter: a linear filter for live streams, fed one sample at a time.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zyvra/dsp/sample_filter.hpp>

#include "binding.hpp"
#include "casters.hpp"
#include "module.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dsp = zyvra::dsp;

namespace {

// Exposes a C++ per-sample IIR filter to Python as a class whose instances each carry their own
// running state. Samples must arrive in time order, because each call advances that state, and
// since no reset is bound, a new stream needs a new instance.
const char* const kLiveDoc = R"(LiveLFilter(b, a)

A digital IIR filter (numerator b, denominator a) started from rest and fed one sample at a
time: after samples x0..xk, process(xk) returns the last value of
scipy.signal.lfilter(b, a, [x0, ..., xk]).
)";

const char* const kProcessDoc = R"(process(self, x)

Filter the next sample x and return the output as a float.
)";

}  // namespace

ZYVRA_MODULE(LiveFilter, m) {
    m.doc() =
        "Stand-in for the platform's streaming filter LiveLFilter: scipy.signal.lfilter fed\n"
        "one sample at a time.";
    gl::bind(m, "np", gl::import("numpy"));
    py::class_<dsp::SampleFilter> cls(m, "LiveLFilter", kLiveDoc);
    // Both process and a direct call bind the same step member, so they can be mixed on one
    // stream; either one moves the filter on by one sample.
    cls.def(py::init([](std::span<const double> b, std::span<const double> a) {
                return dsp::SampleFilter(b, a);
            }),
            py::arg("b"), py::arg("a"))
        .def("process", &dsp::SampleFilter::step, kProcessDoc, py::arg("x"))
        .def("__call__", &dsp::SampleFilter::step, "__call__(self, x)\n\nSame as process(x).\n",
             py::arg("x"));
}
