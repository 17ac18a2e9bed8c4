// zyvratoolkit.STATE.algorithms.kova: the sleep onset calculator the states calculator holds,
// one per recording. It forwards each 30-second epoch to its onset analyser and returns the
// epoch's probability of being asleep and stage; it also fits an artefact cleaner on the
// shipped reference and offers the online EEG cleaning as a static method.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cleaning_blocks.hpp>
#include <zyvra/device/tables.hpp>

#include "array_resources.hpp"
#include "binding.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zres = zyvra::array_resources;
namespace zclean = zyvra::cleaning_blocks;
namespace dev = zyvra::device;

namespace {

// The name and subdirectory under which construct asks the loader for the array that the cleaner
// is fitted on.
constexpr const char* kReference = "asr_ref_data_P100025005_600_680s.npy";
constexpr const char* kSubdirectory = "auto_sleep_scoring";

// Builds the state of one recording in a fixed order: the loader fetches the reference, the
// cleaner is fitted on it, and the onset analyser is created. The classes come from the module by
// name at each construction, so removing one of those bindings breaks construction rather than
// import.
void construct(const gl::Namespace& g, py::object self) {
    py::object enc_loader = g("EncryptedLoader")();
    // The first name is the time module bound below, the second its function, so this holds
    // seconds since the epoch as a float.
    self.attr("start_time") = g("time").attr("time")();
    self.attr("FW_FS") = py::int_(dev::eeg_sampling_rate);
    self.attr("QB_CHANNELS") = py::list(py::cast(dev::forehead_first_edf_channel_names));
    self.attr("rnn_seq_len") = py::int_(dev::rnn_seq_len);
    // The plaintext reference goes as soon as it is read, also when a later step fails.
    self.attr("reference_data") = zres::load_array_resource(enc_loader, kReference, kSubdirectory);
    // Keys are Python ints, to be looked up with integer stage codes. Unknown sits at -1, outside
    // the run 0 to 3, which is why the map has five entries while num_sleep_stages is 4.
    py::dict stages;
    stages[py::int_(0)] = "Wake";
    stages[py::int_(1)] = "Light Sleep";
    stages[py::int_(2)] = "Deep Sleep";
    stages[py::int_(3)] = "REM";
    stages[py::int_(-1)] = "Unknown";
    self.attr("SLEEP_STAGE_MAP") = stages;
    self.attr("num_sleep_stages") = py::int_(4);
    self.attr("inferred_stages") = py::list();
    self.attr("inferred_stage_confidences") = py::list();
    self.attr("inferred_stage_go") = py::list();
    self.attr("alpha") = py::float_(0.6);
    self.attr("moving_average") = py::bool_(true);
    self.attr("prev_kova") = py::int_(0);
    self.attr("flgBegin") = py::bool_(false);
    self.attr("cntBegin") = py::int_(3);
    // FW_FS and reference_data must be set before the cleaner is made and fitted. The 0.5 s window
    // here is the cleaner's own setting, separate from the 2 s block length that
    // preprocess_data_online uses by default.
    self.attr("asr") =
        g("ASR")(py::arg("fs") = self.attr("FW_FS"), py::arg("window_len_s") = 0.5);
    self.attr("asr").attr("fit")(self.attr("reference_data"));
    // Has to come after fit: any value that fitting left in zi_ is dropped, so cleaning does not
    // start from a state belonging to the reference recording.
    self.attr("asr").attr("zi_") = py::none();
    self.attr("epoch_sleep_stage_probs_fll") = py::list();
    self.attr("session_kova_trend") = py::list();
    // Each calculator gets its own analyser, which get_kova_and_sleepstage feeds epoch by epoch.
    // Use a new calculator for a new recording, so that epochs of two recordings do not go to one
    // analyser.
    self.attr("sleep_kova_analyzer") = g("SleepKOVA")();
    // Reached only when every step above has succeeded; the removal of the plaintext reference
    // described at the load does not wait for it.
    enc_loader.attr("clean_tmp")();
}

// Passes the epoch and the states to the analyser unchanged, then asks it for the result. An
// exception from either call goes straight to the caller and no tuple is returned.
py::tuple get_kova_and_sleepstage(py::object self, py::object eeg, py::object states) {
    py::object analyzer = self.attr("sleep_kova_analyzer");
    analyzer.attr("process_sleep_kova")(eeg, states);
    // get_sleep_kova is given no epoch, so it must follow process_sleep_kova; asked first, it
    // could not reflect the epoch just passed in. The result must hold exactly two values, the
    // probability before the stage, and they go back in that order.
    auto [epoch_kova, inferred_sleep_stage] = gl::unpack<2>(analyzer.attr("get_sleep_kova")());
    return py::make_tuple(epoch_kova, inferred_sleep_stage);
}

const char* const kModuleDoc = R"(The object that computes the sleep onset (KOVa) value.

A redeployment of edition 3.6.0 of the onset algorithm.
)";

const char* const kClassDoc = R"(KOVa_Calculator()

The sleep onset calculator of one recording: get_kova_and_sleepstage takes each 30-second
EEG epoch with the states calculator's all_states, in time order, and returns the epoch's
probability of being asleep and stage code, as its onset analyser (sleep_kova_analyzer)
records them.
)";

const char* const kInitDoc = R"(KOVa_Calculator.__init__(self)

Loads the artefact cleaner's reference (its decrypted copy is removed at once), fits the
cleaner on it (asr, with zi_ None) and builds the onset analyser (SleepKOVA).
)";

// With fs 125 and the default 2 s, a block is int(125 * 2) = 250 samples. A window of 600 samples
// then has two cleaned blocks, and its last 100 samples keep their filtered values; a window under
// 250 samples is only filtered.
const char* const kPreprocessDoc =
    R"(KOVa_Calculator.preprocess_data_online(data, fs, filters=None, asr=None, asr_window_len_s=2)

Clean a window of multichannel EEG (channels by samples) online: row r through
filters[r].filter_data (the chain continues from its previous call; without filters the rows
are copied), then, with asr given, each whole block of int(fs * asr_window_len_s) samples of
all rows replaced by asr.transform of it, in time order (a trailing part shorter than a block
keeps its filtered values). Returns a new float64 array of data's shape.
)";

const char* const kGetDoc =
    R"(KOVa_Calculator.get_kova_and_sleepstage(self, allchnl_data_30s_eeg, all_states)

Process one 30-second epoch (all six EEG channels by samples) and return
(probability of being asleep, stage code) of it.
)";

}  // namespace

// Fills the module namespace first, then builds the class. construct depends on four of these
// names: time, EncryptedLoader, ASR and SleepKOVA.
ZYVRA_MODULE(kova, m) {
    m.doc() = kModuleDoc;
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "pd", gl::import("pandas"));
    gl::bind(m, "time", gl::import("time"));
    gl::bind(m, "sys", gl::import("sys"));
    gl::bind(m, "os", gl::import("os"));
    gl::star_import(m, "zyvratoolkit.utils.feature_calc");
    gl::star_import(m, "zyvratoolkit.utils.channel_pick");
    py::module_ easing = gl::import("zyvratoolkit.utils.post_processing.score_easing.score_easing");
    gl::bind(m, "post_process_model_scores", easing.attr("post_process_model_scores"));
    gl::bind(m, "post_process_model_scores_V01", easing.attr("post_process_model_scores_V01"));
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters_focus");
    py::module_ asr = gl::import("zyvratoolkit.utils.asr_reduced");
    for (const char* name : {"ASR", "asr_process", "asr_calibrate"})
        gl::bind(m, name, asr.attr(name));
    gl::bind(m, "EncryptedLoader",
             gl::import("zyvratoolkit.utils.model_store").attr("EncryptedLoader"));
    gl::bind(m, "SleepKOVA",
             gl::import("zyvratoolkit.STATE.algorithms.sleep_kova").attr("SleepKOVA"));
    gl::bind(m, "copy", gl::import("copy"));

    const gl::Namespace g(m);
    py::object cls = gl::make_class(m, "KOVa_Calculator", kClassDoc);
    gl::def_method(
        cls, "__init__", [g](py::object self) { construct(g, self); }, kInitDoc);
    // Takes no self, so nothing is picked up from a calculator: a caller who wants the fitted
    // cleaner must pass its asr explicitly, along with filters that carry their own state between
    // calls. With both left at None the result is a plain float64 copy of the data.
    py::cpp_function preprocess(
        [](py::object data, py::object fs, py::object filters, py::object asr,
           py::object window_s) { return zclean::clean_online(data, fs, filters, asr, window_s); },
        py::name("preprocess_data_online"), py::doc(kPreprocessDoc), py::arg("data"), py::arg("fs"),
        py::arg("filters") = py::none(), py::arg("asr") = py::none(),
        py::arg("asr_window_len_s") = 2);
    // The staticmethod wrapper lets the function be called on the class or on an instance with the
    // same arguments.
    cls.attr("preprocess_data_online") = py::staticmethod(preprocess);
    // Bound as a plain function pointer, without g, because it reaches everything it needs through
    // self.
    gl::def_method(cls, "get_kova_and_sleepstage", &get_kova_and_sleepstage, kGetDoc,
                   py::arg("allchnl_data_30s_eeg"), py::arg("all_states"));
}
