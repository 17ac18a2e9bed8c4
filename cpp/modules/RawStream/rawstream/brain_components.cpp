// The filter bank is a plain class: its chains, cleaners and reference array live in the
// instance __dict__, where callers read, replace and deep-copy them, and every method reads
// them (and the module's names) afresh when it runs.
#include "brain_components.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/dsp/moments.hpp>

#include "array_resources.hpp"
#include "arrays.hpp"
#include "binding.hpp"
#include "cleaning_blocks.hpp"
#include "namespace.hpp"
#include "pyrules.hpp"

namespace zyvra::rawstream {

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zres = zyvra::array_resources;
namespace zclean = zyvra::cleaning_blocks;
namespace dsp = zyvra::dsp;
namespace dev = zyvra::device;

namespace {

// The four channels the bank works on, as indexes of the headband's six: ch1_LF5, ch2_OTEL,
// ch4_RF6, ch5_OTER.
constexpr std::array<py::ssize_t, 4> kSelection{0, 1, 3, 4};

// Frequency-wave bands (delta, theta, alpha, beta, gamma) by their edges in Hz.
constexpr std::array<double, 6> kWaveEdges{0.5, 4, 8, 13, 30, 40};
// Volts from the stream's microvolts before the spectrum, so the levels are in dB re 1 V.
constexpr double kWaveScale = 1e-6;

const char* const kReferenceName = "asr_ref_data_P100025005_600_680s.npy";
const char* const kReferenceFamily = "auto_sleep_scoring";

// Rows 0, 1, 3 and 4 of a channels-by-samples view (or, with by_columns, columns 0, 1, 3, 4 of
// a samples-by-channels one) as a new C-ordered 4 x N float64 array. Too few channels raise
// numpy's IndexError for the same fancy index, before anything else happens. The rows go
// through the prefilters' difference equations next, which refuse None and text: they are
// refused here with numpy's TypeError, before any chain or cleaner takes a NaN.
py::array select_channels(py::handle x, bool by_columns, const char* what) {
    gl::Float64View v(x, gl::numeric_window_conversion);
    if (v.ndim() != 2)
        throw zyvra::ValueError(std::string(what) + " must be a 2-D array (" +
                                (by_columns ? "samples by channels" : "channels by samples") +
                                "), got " + std::to_string(v.ndim()) + "-D");
    const std::size_t channel_axis = by_columns ? 1 : 0;
    const std::size_t sample_axis = 1 - channel_axis;
    const auto channels = static_cast<py::ssize_t>(v.shape(channel_axis));
    const auto n = static_cast<py::ssize_t>(v.shape(sample_axis));
    for (py::ssize_t c : kSelection)
        if (c >= channels)
            throw zyvra::IndexError("index " + std::to_string(c) +
                                    " is out of bounds for axis 0 with size " +
                                    std::to_string(channels));
    py::array out = gl::new_array<double>({py::ssize_t(kSelection.size()), n});
    double* o = gl::data_of<double>(out);
    const std::ptrdiff_t cs = v.stride(channel_axis), ss = v.stride(sample_axis);
    for (std::size_t r = 0; r < kSelection.size(); ++r) {
        const double* src = v.data() + kSelection[r] * cs;
        double* dst = o + static_cast<py::ssize_t>(r) * n;
        for (py::ssize_t k = 0; k < n; ++k) dst[k] = src[k * ss];
    }
    return out;
}

// The module's shared first stage: each row through its prefilter chain, then whole
// one-second blocks through the given cleaner.
py::object preprocess(const gl::Namespace& g, py::handle self, py::array selection,
                      const char* cleaner) {
    return g("preprocess_data_online")(selection, self.attr("fs"),
                                       py::arg("filters") = self.attr("prefilters"),
                                       py::arg("asr") = self.attr(cleaner),
                                       py::arg("asr_window_len_s") = 1);
}

py::list copies(const gl::Namespace& g, py::handle prototype, std::size_t count) {
    py::object deepcopy = g("copy").attr("deepcopy");
    py::list out;
    for (std::size_t i = 0; i < count; ++i) out.append(deepcopy(prototype));
    return out;
}

py::object fitted_cleaner(const gl::Namespace& g, py::handle self) {
    py::object asr = g("ASR")(py::arg("fs") = self.attr("fs"), py::arg("window_len_s") = 0.5);
    asr.attr("fit")(self.attr("reference_data"));
    asr.attr("zi_") = py::none();
    return asr;
}

void init_filters(const gl::Namespace& g, py::object self) {
    self.attr("asr") = fitted_cleaner(g, self);
    self.attr("asr_freq_wave") = fitted_cleaner(g, self);

    py::object fs = self.attr("fs");
    py::object notch = g("WindowIIRNotchFilter"), bandpass = g("WindowButterBandpassFilter");
    py::object highpass = g("WindowButterHighpassFilter"), dc = g("DCBlockingFilter");
    py::object chain = g("WindowFilter");
    // Stage 1 a DC blocker, then (unless bare) the 60, 50 and 25 Hz notches and the last stage.
    auto make = [&](double alpha, bool bare, auto&& last) {
        py::list members;
        members.append(dc(py::arg("alpha") = alpha));
        if (!bare) {
            for (const dev::Notch& n : dev::mains_notches)
                members.append(notch(n.frequency, n.quality, fs));
            members.append(last());
        }
        // Every copy starts from the template's freshly designed state.
        return copies(g, chain(members), kSelection.size());
    };
    auto none = [] { return py::none(); };
    self.attr("eeg_filters") = make(0.99, false, [&] { return bandpass(2, 1, 20, fs); });
    self.attr("eog_filters") = make(0.9, false, [&] { return bandpass(2, 0.3, 10, fs); });
    self.attr("emg_filters") = make(0.9, false, [&] { return highpass(1, 10, fs); });
    self.attr("check_filters") = make(0.9, false, [&] { return bandpass(1, 0.5, 35, fs); });
    self.attr("prefilters") = make(0.99, true, none);
    self.attr("freq_wave_eeg_filters") =
        make(0.99, false, [&] { return bandpass(1, 0.5, 40, fs); });
}

void construct(const gl::Namespace& g, py::object self) {
    py::object notch = g("WindowIIRNotchFilter");
    py::list base;
    // The mains notches at the headband's own rate (the 50 Hz one narrower than the chains').
    for (const dev::Notch& n : dev::eye_notches)
        base.append(notch(n.frequency, n.quality, dev::eeg_sampling_rate));
    self.attr("BaseFilter") = g("WindowFilter")(base);
    self.attr("reference_data") =
        zres::load_array_resource(g("enc_loader"), kReferenceName, kReferenceFamily);
    self.attr("fs") = g("eeg_sampling_rate");
    self.attr("init_filters")();
}

py::tuple split(const gl::Namespace& g, py::object self, py::object data) {
    py::object eeg = data[py::str("EEG")];
    py::object pre = preprocess(g, self, select_channels(eeg, true, "the EEG window"), "asr");
    py::object eog_chains = self.attr("eog_filters");
    py::object eeg_chains = self.attr("eeg_filters");
    py::object emg_chains = self.attr("emg_filters");
    const py::ssize_t rows = py::len(eog_chains);
    const auto n = static_cast<py::ssize_t>(gl::Float64View(pre).shape(1));
    py::array eeg_out = gl::new_array<double>({rows, n});
    py::array eog_out = gl::new_array<double>({rows, n});
    py::array emg_out = gl::new_array<double>({rows, n});
    for (py::ssize_t k = 0; k < rows; ++k) {
        py::int_ index(k);
        py::object row = pre[index];
        // The three chains run side by side on the same cleaned row.
        zclean::assign_row(eog_out, k, eog_chains[index].attr("filter_data")(row));
        zclean::assign_row(eeg_out, k, eeg_chains[index].attr("filter_data")(row));
        zclean::assign_row(emg_out, k, emg_chains[index].attr("filter_data")(row));
    }
    return py::make_tuple(eeg_out, eog_out, emg_out);
}

py::array scaled(py::handle x, double factor) {
    gl::Float64View v(x);
    std::vector<py::ssize_t> shape(v.ndim());
    for (std::size_t k = 0; k < v.ndim(); ++k) shape[k] = static_cast<py::ssize_t>(v.shape(k));
    py::array out = gl::new_array<double>(std::span<const py::ssize_t>(shape));
    double* o = gl::data_of<double>(out);
    v.copy_to(o);
    const std::size_t size = v.size();
    for (std::size_t i = 0; i < size; ++i) o[i] *= factor;
    return out;
}

py::tuple frequency_waves(const gl::Namespace& g, py::object self, py::object data) {
    py::array selection = select_channels(data, false, "data");
    py::object pre = preprocess(g, self, selection, "asr_freq_wave");
    py::object chains = self.attr("freq_wave_eeg_filters");
    py::object fs = self.attr("fs");
    py::list edges;
    for (double e : kWaveEdges) edges.append(e);
    constexpr std::size_t kBands = kWaveEdges.size() - 1;
    // levels[band][channel], the channels' mean last.
    std::array<std::array<double, kSelection.size() + 1>, kBands> levels{};
    for (std::size_t i = 0; i < kSelection.size(); ++i) {
        py::int_ index(i);
        py::object filtered = chains[index].attr("filter_data")(pre[index]);
        py::object powers = g("compute_band_powers")(scaled(filtered, kWaveScale), fs, edges,
                                                     py::arg("normalize") = false);
        for (std::size_t b = 0; b < kBands; ++b)
            levels[b][i] = gl::to_float(powers[py::int_(b)]);
    }
    py::tuple out(kBands);
    for (std::size_t b = 0; b < kBands; ++b) {
        levels[b][kSelection.size()] =
            dsp::mean(std::span<const double>(levels[b].data(), kSelection.size()));
        out[b] = gl::array_of(levels[b]);
    }
    return out;
}

const char* const kClassDoc =
    R"(Splits the forehead and ear EEG of a live session into brain (EEG), eye (EOG) and
muscle (EMG) components, and gives the frequency-wave band powers of an EEG window.

Works on channels ch1_LF5, ch2_OTEL, ch4_RF6 and ch5_OTER. Each of the chain lists
eeg_filters, eog_filters, emg_filters, check_filters, prefilters and freq_wave_eeg_filters
holds one WindowFilter per channel, each keeping its own state from call to call; asr and
asr_freq_wave are artefact cleaners fitted on reference_data.
)";

const char* const kInitDoc = R"(GetRawBrainComponents.__init__(self)

Builds the bank: BaseFilter (60 Hz Q 12 and 50 Hz Q 10 notches at 125 Hz), the cleaners'
reference array (decrypted from the model resources), fs, and then init_filters().
)";

const char* const kInitFiltersDoc = R"(GetRawBrainComponents.init_filters(self)

Builds both artefact cleaners (asr, asr_freq_wave: fitted on reference_data) and the six
chain lists from fs, each chain in its initial state. Calling it again resets them all.
)";

const char* const kFilterDoc = R"(GetRawBrainComponents.filter(self, data)

Splits the "EEG" entry of a sensor window (samples by the six EEG channels) into its EEG,
EOG and EMG components: each a new 4 x N float64 array, rows ch1_LF5, ch2_OTEL, ch4_RF6,
ch5_OTER. The rows go through their prefilters and, in whole 125-sample blocks, the cleaner
asr; then each row through its eeg_filters, eog_filters and emg_filters chain side by side.
Every chain continues from the previous call. Returns (EEG, EOG, EMG).
)";

const char* const kWaveDoc = R"(GetRawBrainComponents.frequency_wave_filter(self, data)

Band powers of an EEG window (the six channels by samples) for delta 0.5-4, theta 4-8,
alpha 8-13, beta 13-30 and gamma 30-40 Hz: channels ch1_LF5, ch2_OTEL, ch4_RF6, ch5_OTER go
through their prefilters, the cleaner asr_freq_wave in whole 125-sample blocks and their
freq_wave_eeg_filters chain, are scaled by 1e-6 and their band powers taken in dB (floored at
-70 dB) by compute_band_powers. Returns five arrays in band order, each the four channels'
values and their mean.
)";

}  // namespace

void bind_brain_components(py::module_& m) {
    const gl::Namespace g(m);
    py::object cls = gl::make_class(m, "GetRawBrainComponents", kClassDoc);
    gl::def_method(
        cls, "__init__", [g](py::object self) { construct(g, self); }, kInitDoc);
    gl::def_method(
        cls, "init_filters", [g](py::object self) { init_filters(g, self); }, kInitFiltersDoc);
    gl::def_method(
        cls, "filter", [g](py::object self, py::object data) { return split(g, self, data); },
        kFilterDoc, py::arg("data"));
    gl::def_method(
        cls, "frequency_wave_filter",
        [g](py::object self, py::object data) { return frequency_waves(g, self, data); }, kWaveDoc,
        py::arg("data"));
}

}  // namespace zyvra::rawstream
