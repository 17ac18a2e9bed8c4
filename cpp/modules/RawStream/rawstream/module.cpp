// zyvratoolkit.RawStream.rawstream: stream acquisition. StreamingFLow runs one recording
// session (headband link, packet pump, growing signal buffers, stop) or replays a stored
// recording when no headband is named. The module takes the link, the recorder, the parameter
// table, the windowed filters, the cleaning and band-power helpers and the replay source in
// load order, makes one module-wide loader of encrypted resources, and holds the component
// filter bank GetRawBrainComponents.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "brain_components.hpp"
#include "streaming_flow.hpp"

#include "binding.hpp"
#include "module.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

ZYVRA_MODULE(rawstream, m) {
    m.doc() =
        "Stream acquisition: StreamingFLow runs one recording session from a headband or\n"
        "replays a stored recording; GetRawBrainComponents splits EEG windows into brain, eye\n"
        "and muscle components and gives band levels.";
    for (const char* name : {"sys", "os", "time", "copy", "threading", "asyncio"})
        gl::bind(m, name, gl::import(name));
    gl::bind(m, "np", gl::import("numpy"));

    py::module_ radio = gl::import("zyvratoolkit.RawStream.band_radio");
    gl::bind(m, "BLE_device_instance", radio.attr("BLE_device_instance"));
    gl::bind(m, "get_ble_device_address", radio.attr("get_ble_device_address"));
    gl::bind(m, "Experiment", gl::import("zyvratoolkit.RawStream.Experiment").attr("Experiment"));

    gl::star_import(m, "zyvratoolkit.utils.params");
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters_focus");

    gl::bind(m, "ASR", gl::import("zyvratoolkit.utils.asr_reduced").attr("ASR"));
    gl::bind(m, "EncryptedLoader",
             gl::import("zyvratoolkit.utils.model_store").attr("EncryptedLoader"));
    gl::bind(m, "preprocess_data_online",
             gl::import("zyvratoolkit.STATE.algorithms.sleep_helpers")
                 .attr("preprocess_data_online"));
    gl::bind(m, "compute_band_powers",
             gl::import("zyvratoolkit.utils.feature_calc_focus").attr("compute_band_powers"));
    // ReplaySource binds its outside storage utility only when a replay loads, so loading
    // this module, and every session with a headband, needs none.
    gl::bind(m, "OfflineData",
             gl::import("zyvratoolkit.RawStream.ReplaySource").attr("OfflineData"));

    // One loader for the whole process; the decrypted copies it hands out are removed by
    // their readers, never through its clean_tmp.
    gl::bind(m, "enc_loader", m.attr("EncryptedLoader")());

    zyvra::rawstream::bind_streaming_flow(m);
    zyvra::rawstream::bind_brain_components(m);
}
