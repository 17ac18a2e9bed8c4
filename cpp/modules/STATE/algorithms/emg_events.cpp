// zyvratoolkit.STATE.algorithms.emg_events: muscle events on up to four EMG channels, one
// window per call, with each channel's recent band powers, reference and countdown kept in
// the module's own list and array objects (changed in place, so callers holding them see
// every update). The cleaning, band powers and the state machine run in zyvra::body.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zyvra/body/muscle.hpp>
#include <zyvra/core/errors.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace body = zyvra::body;

namespace {

using DoubleArray = gl::Float64Array;

constinit gl::Lazy np_float64("numpy.float64");
// numpy's RuntimeWarnings, issued at the caller's line as the arithmetic hears them.
void warn_as_numpy(zyvra::Warning w) { gl::warn(w); }

const char* side_label(body::MuscleSide s) {
    switch (s) {
        case body::MuscleSide::both: return "both";
        case body::MuscleSide::left: return "left";
        case body::MuscleSide::right: return "right";
        case body::MuscleSide::unknowned: break;
    }
    return "unknowned";
}

// The rows of a window: a channels-by-samples array or a sequence of 1-D rows. They are all
// checked before anything is computed or stored: more rows than channels is an IndexError,
// rows of different lengths a ValueError, and None or text (which the rows' filtering
// refuses) numpy's TypeError, so the channels' histories never take a NaN.
std::vector<DoubleArray> window_rows(py::handle data) {
    std::vector<DoubleArray> rows;
    if (gl::is_ndarray(data)) {
        DoubleArray a = gl::numeric_window(data);
        if (a.ndim() != 2) throw zyvra::ValueError("multichannel_data must be channels by samples");
        for (py::ssize_t r = 0; r < a.shape(0); ++r)
            rows.push_back(gl::as_float64(a[py::int_(r)]));
    } else {
        for (py::handle row : py::reinterpret_borrow<py::iterable>(data)) {
            DoubleArray a = gl::numeric_window(row);
            if (a.ndim() != 1) throw zyvra::ValueError("each row must be one-dimensional");
            rows.push_back(std::move(a));
        }
    }
    if (rows.size() > body::emg_channels)
        throw zyvra::IndexError("multichannel_data holds " + std::to_string(rows.size()) +
                                " rows; at most " + std::to_string(body::emg_channels) +
                                " channels are tracked");
    for (const DoubleArray& r : rows)
        if (r.size() != rows.front().size())
            throw zyvra::ValueError("the rows of multichannel_data differ in length");
    return rows;
}

py::tuple emg_event_exists(gl::Namespace g, py::handle multichannel_data, py::handle fs_obj) {
    // The band of the event test, [20, fs / 2], is the first thing computed with the rate.
    const double fs = gl::rate_for_numpy(fs_obj, gl::halved_rate);
    const std::vector<DoubleArray> rows = window_rows(multichannel_data);
    std::vector<body::MuscleWindow> windows;
    for (const DoubleArray& r : rows)
        windows.push_back(body::measure_muscle_window(
            std::span<const double>(r.data(), static_cast<std::size_t>(r.size())), fs));

    py::list trends = g("bandpower_trends");
    py::list references = g("reference_bps");
    py::array scaled_trends = g("reference_scaled_trends");
    py::list decays = g("reference_decays");
    const zyvra::WarningSink warn = warn_as_numpy;
    for (std::size_t c = 0; c < windows.size(); ++c) {
        py::list trend = trends[c];
        body::MuscleChannel ch;
        for (py::handle v : trend) ch.trend.push_back(gl::as_number(v));
        if (!references[c].is_none()) ch.reference = gl::as_number(references[c]);
        ch.decay = gl::as_index(decays[c]);
        const std::optional<std::size_t> rebased =
            body::advance_muscle_channel(ch, windows[c], warn);

        py::object bp = np_float64(windows[c].band_power);
        if (static_cast<std::size_t>(py::len(trend)) < body::emg_trend_length) {
            trend.append(bp);
        } else {
            const auto n = static_cast<std::size_t>(py::len(trend));
            for (std::size_t k = 0; k + 1 < n; ++k) trend[k] = trend[k + 1];
            trend[n - 1] = bp;
        }
        if (references[c].is_none()) references[c] = bp;
        if (rebased) references[c] = trend[*rebased];
        scaled_trends[py::int_(c)] = py::float_(ch.scaled);
        decays[c] = py::int_(ch.decay);
    }

    gl::print("reference_scaled_trends: ", scaled_trends);
    std::vector<double> scaled(static_cast<std::size_t>(scaled_trends.size()));
    const DoubleArray s = gl::as_float64(scaled_trends);
    std::copy(s.data(), s.data() + s.size(), scaled.begin());
    const body::MuscleEvent e = body::muscle_event(scaled, warn);
    return py::make_tuple(py::bool_(e.event), py::str(side_label(e.side)));
}

}  // namespace

ZYVRA_MODULE(emg_events, m) {
    m.doc() = "Muscle (jaw clench) events from up to four EMG channels, with their side.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "scipy", gl::import("scipy"));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");

    gl::bind(m, "emg_window_len_s", py::int_(1));
    gl::bind(m, "emg_window_stride_s", py::int_(1));
    gl::bind(m, "BP_EVENT_SIG_THRESHOLD", py::int_(2));
    gl::bind(m, "BP_COMPARE", py::float_(body::emg_compare));
    gl::bind(m, "BP_REF_LEN", py::int_(body::emg_trend_length));
    gl::bind(m, "REF_DECAY_TIME", py::int_(body::emg_decay_time));
    gl::bind(m, "BP_EVENT_NOISE", py::int_(150));
    gl::bind(m, "num_emg_channels", py::int_(body::emg_channels));

    py::list trends, references, decays;
    for (std::size_t c = 0; c < body::emg_channels; ++c) {
        trends.append(py::list());
        references.append(py::none());
        decays.append(py::int_(body::emg_decay_time));
    }
    gl::bind(m, "bandpower_trends", trends);
    gl::bind(m, "reference_bps", references);
    py::array scaled = gl::new_array<double>({static_cast<py::ssize_t>(body::emg_channels)});
    std::fill_n(gl::data_of<double>(scaled), body::emg_channels, 0.0);
    gl::bind(m, "reference_scaled_trends", scaled);
    gl::bind(m, "reference_decays", decays);

    const gl::Namespace g(m);
    gl::def(
        m, "emg_event_exists",
        [g](py::handle multichannel_data, py::handle fs) {
            return emg_event_exists(g, multichannel_data, fs);
        },
        "emg_event_exists(multichannel_data, fs)", py::arg("multichannel_data"), py::arg("fs"));
}
