// zyvratoolkit.utils.asr_reduced: the artefact cleaner the EEG pipelines own (fit once on a
// reference recording, then transform consecutive blocks). It stands in for artefact subspace
// reconstruction with a deterministic principal-component clamp (zyvra::body::ComponentClamp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <artefact_cleaner.hpp>
#include <cleaning_blocks.hpp>
#include <vector>
#include <zyvra/body/artefact_clamp.hpp>
#include <zyvra/core/errors.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zclean = zyvra::cleaning_blocks;
namespace body = zyvra::body;

namespace {

// Binds a fit-then-transform cleaner for multichannel blocks, with two helpers that drive it from
// Python. Input arrays become Eigen views through as_block, the reference calibrates the clamp
// held by the object, and transform writes each cleaned block into a new array. The fitted clamp
// is the state the calls share, so fit has to run before transform. asr_calibrate does
// construction and fitting in one go; asr_process then walks a whole recording block by block with
// an already fitted object.
constinit gl::Lazy np_array("numpy.array");

using Cleaner = zclean::ArtefactCleaner;

// A channels-by-samples view of a 2-D array-like: read in place when its samples are
// contiguous within rows, otherwise copied into `copy`.
body::ConstBlock as_block(const gl::Float64View& v, std::vector<double>& copy, const char* what) {
    // The result owns no samples: it points into the memory behind v or into copy, so the caller
    // must keep both alive for as long as the block is used.
    if (v.ndim() != 2)
        throw zyvra::ValueError(std::string(what) +
                                " must be a 2-D array (channels by samples), got " +
                                std::to_string(v.ndim()) + "-D");
    const auto rows = static_cast<Eigen::Index>(v.shape(0));
    const auto cols = static_cast<Eigen::Index>(v.shape(1));
    // Strides count elements here. A packed 2 x 1000 array has strides 1000 and 1 and is read in
    // place, while the transpose of a packed 1000 x 2 array has strides 1 and 2 and is copied.
    // With at most one column the inner stride never matters. Rows stored in reverse order have a
    // negative outer stride and are copied too.
    if ((v.stride(1) == 1 || cols <= 1) && v.stride(0) >= 0) {
        return body::ConstBlock(v.data(), rows, cols, Eigen::OuterStride<>(v.stride(0)));
    }
    // The copy is packed row after row, so its outer stride is simply the column count.
    copy.resize(v.size());
    v.copy_to(copy.data());
    return body::ConstBlock(copy.data(), rows, cols, Eigen::OuterStride<>(cols));
}

const char* const kAsrDoc = R"(ASR(fs, window_len_s, cutoff=5.0)

Artefact cleaner for multichannel EEG (channels by samples).

fit(X) takes the principal components of a clean reference recording and their variances;
transform(B) then scales back, in each block, every component whose mean square exceeds
cutoff**2 times its reference variance to exactly that bound, and returns the rebuilt block
as a new float64 array. A block without such a component comes back unchanged (a copy).
Blocks are cleaned independently: transform keeps no state between calls.

The attributes zi and zi_ are None until an owner writes them; the cleaner never reads them.
)";

const char* const kFitDoc = R"(fit(self, X)

Calibrate on the reference X (channels by samples: 2-D, at least 2 samples, finite values).
Returns the instance.
)";

const char* const kTransformDoc = R"(transform(self, B)

Clean one block B (channels by samples, the channel count of the reference). Returns a new
float64 array of B's shape; B is not changed.
)";

const char* const kCalibrateDoc = R"(asr_calibrate(X, fs, cutoff=5.0)

Return an ASR for the rate fs (blocks of 0.5 s) fitted on the reference X.
)";

const char* const kProcessDoc = R"(asr_process(data, fs, asr)

Return a float64 copy of data (channels by samples) with each whole block of
int(fs * asr.window_len_s) samples cleaned by asr.transform, in time order.
)";

}  // namespace

ZYVRA_MODULE(asr_reduced, m) {
    m.doc() =
        "Stand-in for the platform's artefact cleaner ASR: a deterministic\n"
        "principal-component clamp, fit on a reference recording, then applied block by\n"
        "block.";
    gl::bind(m, "np", gl::import("numpy"));

    py::class_<Cleaner> cls(m, "ASR", py::dynamic_attr(), kAsrDoc);
    // The numeric cutoff goes into the cleaner once, at construction, which is why the attribute
    // is read-only: a later write would change the displayed value without reaching the clamp. fs
    // and window_len_s are kept as the Python objects given and stay writable.
    cls.def(py::init([](py::object fs, py::object window_len_s, py::object cutoff) {
                // The clamp's bound is cutoff**2 times a variance: arithmetic, where None
                // and text are TypeError.
                auto c = std::make_unique<Cleaner>(gl::as_number(cutoff));
                c->fs = fs;
                c->window_len_s = window_len_s;
                c->cutoff = cutoff;
                return c;
            }),
            py::arg("fs"), py::arg("window_len_s"), py::arg("cutoff") = 5.0)
        .def_readwrite("fs", &Cleaner::fs)
        .def_readwrite("window_len_s", &Cleaner::window_len_s)
        .def_readonly("cutoff", &Cleaner::cutoff)
        .def_readwrite("zi", &Cleaner::zi)
        .def_readwrite("zi_", &Cleaner::zi_)
        .def(
            "fit",
            [](py::object self, py::handle x) {
                // self arrives as a Python object rather than a Cleaner reference so that fit can
                // return the very same instance, which allows chained calls.
                Cleaner& c = self.cast<Cleaner&>();
                gl::Float64View v(x);
                // Declared before the view and in the same scope, since block may point into it
                // until the clamp has finished reading.
                std::vector<double> copy;
                const body::ConstBlock block = as_block(v, copy, "X");
                c.clamp.fit(block);
                return self;
            },
            kFitDoc, py::arg("X"))
        .def(
            "transform",
            [](const Cleaner& c, py::handle b) {
                // Tested before the block is converted, so an unfitted cleaner raises RuntimeError
                // whatever the argument is.
                if (!c.clamp.fitted())
                    throw std::runtime_error("ASR is not fitted: call fit(X) first");
                gl::Float64View v(b);
                std::vector<double> copy;
                const body::ConstBlock block = as_block(v, copy, "the block");
                // The output is a fresh packed array, one row per channel, so the clamp never
                // writes into the caller's block even when that block is read in place.
                py::array out = gl::new_array<double>({py::ssize_t(block.rows()),
                                                       py::ssize_t(block.cols())});
                c.clamp.transform(block, body::Block(gl::data_of<double>(out), block.rows(),
                                                     block.cols(),
                                                     Eigen::OuterStride<>(block.cols())));
                return out;
            },
            kTransformDoc, py::arg("B"));

    const gl::Namespace g(m);
    gl::def(
        m, "asr_calibrate",
        [g](py::object x, py::object fs, py::object cutoff) {
            // The class is looked up in the module at call time, and fit is reached as an
            // attribute, so a replaced ASR is used here as well. The block length is fixed at 0.5
            // s.
            py::object asr = g("ASR")(py::arg("fs") = fs, py::arg("window_len_s") = 0.5,
                                      py::arg("cutoff") = cutoff);
            asr.attr("fit")(x);
            return asr;
        },
        kCalibrateDoc, py::arg("X"), py::arg("fs"), py::arg("cutoff") = 5.0);
    gl::def(
        m, "asr_process",
        [](py::object data, py::object fs, py::object asr) {
            // numpy.array copies by default, so the cleaning below can work in place on out while
            // the caller's data keeps its values.
            py::array out = np_array(data, py::arg("dtype") = py::dtype::of<double>());
            if (out.ndim() != 2)
                throw zyvra::ValueError("data must be a 2-D array (channels by samples), got " +
                                        std::to_string(out.ndim()) + "-D");
            // The block length uses the fs argument, not asr.fs. With fs = 250 and window_len_s =
            // 0.5 a block is 125 samples, so 1100 samples give 8 cleaned blocks and the last 100
            // stay as copied.
            zclean::transform_blocks(out, asr, gl::window_length(fs, asr.attr("window_len_s")));
            return out;
        },
        kProcessDoc, py::arg("data"), py::arg("fs"), py::arg("asr"));
}
