// zyvratoolkit.utils.params: the shared parameter table (module constants only).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zyvra/device/tables.hpp>

#include "binding.hpp"
#include "module.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dev = zyvra::device;

namespace {

// Copies a table of names into a new Python list, in table order. Each call makes its own list, so
// Python code that changes one cannot touch the C++ table. The length is passed along with the
// pointer because a string_view need not end in a null character.
template <std::size_t N>
py::list str_list(const std::array<std::string_view, N>& names) {
    py::list out;
    for (auto n : names) out.append(py::str(n.data(), n.size()));
    return out;
}

}  // namespace

ZYVRA_MODULE(params, m) {
    m.doc() =
        "Device constants and settings: channel counts, sampling rates and channel names,\n"
        "event tables, the session settings record and the low-beta percentile table.";
    gl::bind(m, "max_dur_to_wake_up", py::int_(100));
    gl::bind(m, "visualization_timescale", py::int_(60));
    gl::bind(m, "data_save_frequency", py::int_(30));
    // A mutable list, and all_params below holds this same object: changing it in place shows in
    // both, while binding the module name to another list leaves all_params with the old one. The
    // dicts of events behave the same way.
    gl::bind(m, "eeg_display_amplitudes", py::cast(std::vector<int>{-200, 200}));
    gl::bind(m, "VISUALIZATION_ON", py::bool_(true));
    gl::bind(m, "max_streaming_time_s", py::int_(3600));
    gl::bind(m, "sleep_epoch_length", py::int_(dev::sleep_epoch_length));
    gl::bind(m, "rnn_seq_len", py::int_(dev::rnn_seq_len));

    py::dict event_ids, event_key_bindings, event_colors;
    // One pass fills three tables that must agree on the ids: name to id, key to id, and id to
    // colour. If two events shared a name, key or id, the later one would replace the earlier
    // entry in that table.
    for (const auto& e : dev::events) {
        event_ids[py::str(e.name.data(), e.name.size())] = e.id;
        event_key_bindings[py::str(e.key.data(), e.key.size())] = e.id;
        event_colors[py::int_(e.id)] = py::str(e.colour.data(), e.colour.size());
    }
    gl::bind(m, "event_ids", event_ids);
    gl::bind(m, "event_key_bindings", event_key_bindings);
    gl::bind(m, "event_colors", event_colors);

    gl::bind(m, "num_eeg_channels", py::int_(dev::num_eeg_channels));
    gl::bind(m, "eeg_sampling_rate", py::int_(dev::eeg_sampling_rate));
    gl::bind(m, "eeg_channel_names", str_list(dev::eeg_channel_names));
    gl::bind(m, "num_imu_channels", py::int_(dev::num_imu_channels));
    gl::bind(m, "imu_sampling_rate", py::int_(dev::imu_sampling_rate));
    gl::bind(m, "imu_channel_names", str_list(dev::imu_channel_names));
    gl::bind(m, "num_ppg_channels", py::int_(dev::num_ppg_channels));
    gl::bind(m, "ppg_sampling_rate", py::int_(dev::ppg_sampling_rate));
    gl::bind(m, "num_hr_channels", py::int_(dev::num_hr_channels));
    gl::bind(m, "hr_sampling_rate", py::int_(dev::hr_sampling_rate));
    gl::bind(m, "num_spo2_channels", py::int_(dev::num_spo2_channels));
    gl::bind(m, "spo2_sampling_rate", py::int_(dev::spo2_sampling_rate));
    gl::bind(m, "window_movement", py::int_(5));
    gl::bind(m, "window_rr", py::int_(30));
    gl::bind(m, "window_ppg_spec", py::int_(5));
    gl::bind(m, "window_imu_spec", py::int_(5));
    gl::bind(m, "step_rr", py::int_(5));

    // The session's settings record holds the very objects bound above (not copies),
    // looked up among the module's names as they stand now.
    py::dict all_params;
    // Each pair is the key in all_params and the module name its value is read from. They differ
    // in one row, where visualization_on is read from VISUALIZATION_ON.
    const std::pair<const char*, const char*> record[] = {
        {"visualization_timescale", "visualization_timescale"},
        {"data_save_frequency", "data_save_frequency"},
        {"eeg_display_amplitudes", "eeg_display_amplitudes"},
        {"visualization_on", "VISUALIZATION_ON"},
        {"max_streaming_time_s", "max_streaming_time_s"},
        {"event_ids", "event_ids"},
        {"event_key_bindings", "event_key_bindings"},
        {"event_colors", "event_colors"},
        {"num_eeg_channels", "num_eeg_channels"},
        {"eeg_sampling_rate", "eeg_sampling_rate"},
        {"num_imu_channels", "num_imu_channels"},
        {"imu_sampling_rate", "imu_sampling_rate"},
        {"num_ppg_channels", "num_ppg_channels"},
        {"ppg_sampling_rate", "ppg_sampling_rate"},
        {"num_hr_channels", "num_hr_channels"},
        {"hr_sampling_rate", "hr_sampling_rate"},
        {"num_spo2_channels", "num_spo2_channels"},
        {"spo2_sampling_rate", "spo2_sampling_rate"},
    };
    // A source name must already be bound at this point, since reading a missing attribute raises
    // and the module then fails to load. The dict keeps the order of the record.
    for (const auto& [key, source] : record) all_params[key] = m.attr(source);
    gl::bind(m, "all_params", all_params);

    // Bound after all_params is filled and not listed in its record, so this table is reached by
    // its module name alone.
    py::list beta;
    for (double v : dev::beta_percentile_values) beta.append(py::float_(v));
    gl::bind(m, "BETA_PERCENTILE_VALUES", beta);
}
