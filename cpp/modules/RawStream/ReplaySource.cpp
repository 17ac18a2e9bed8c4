// zyvratoolkit.RawStream.ReplaySource: loads a recording held in outside storage (its EEG,
// IMU and PPG arrays, by storage prefix) so a streaming flow without a headband can replay it.
// The storage utility (QRUtils.Preprocessing.load_array_from_prefix) is an outside package: it
// is bound at the first load, so that loading this module, and every session with a headband,
// works without it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding.hpp"
#include "module.hpp"
#include "namespace.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

constexpr const char* kUtilityModule = "QRUtils.Preprocessing";
constexpr const char* kUtility = "load_array_from_prefix";

// The storage utility, bound into the module's namespace at its first use (as the import at
// load would bind it); the name in the namespace is what every load calls, so it can be
// replaced there.
py::object storage_utility(const gl::Namespace& g) {
    if (!g.binds(kUtility)) {
        g.set(kUtility, gl::import_name(kUtilityModule, kUtility));
    }
    return g(kUtility);
}

// All rows, the columns from the second on: the utility's first IMU and PPG column is not
// one of the recorder's.
py::object without_first_column(py::handle array) {
    return array[py::make_tuple(py::slice(), py::slice(py::int_(1), py::none(), py::none()))];
}

void load_s3_data(py::object self, const gl::Namespace& g) {
    py::object prefix = self.attr("s3_prefix");
    // Each array is stored as soon as it is loaded: a failing load keeps the ones before it.
    self.attr("eeg_full_data") = storage_utility(g)(py::arg("prefix") = prefix + py::str("/EEG2"),
                                                    py::arg("sensor") = "eeg");
    self.attr("imu_full_data") = without_first_column(storage_utility(g)(
        py::arg("prefix") = prefix + py::str("/IMU2"), py::arg("sensor") = "imu"));
    self.attr("ppg_full_data") = without_first_column(storage_utility(g)(
        py::arg("prefix") = prefix + py::str("/PPG2"), py::arg("sensor") = "ppg"));
}

void offline_data_init(py::object self, py::object data_folder, py::object /*source*/,
                       py::object s3_prefix, py::object cache_folder) {
    if (data_folder.is_none()) {
        if (s3_prefix.is_none())
            throw py::type_error(
                "ERROR: one of these configurations must be set: data_folder or s3_prefix");
        // Joined as text, with no separator: the prefix /p gives cache/p, the prefix p cachep.
        data_folder = cache_folder + s3_prefix;
    }
    self.attr("data_folder") = data_folder;
    if (!s3_prefix.is_none()) {
        self.attr("s3_prefix") = s3_prefix;
        self.attr("load_s3_data")();
    }
}

}  // namespace

ZYVRA_MODULE(ReplaySource, m) {
    m.doc() = "OfflineData: the EEG, IMU and PPG arrays of a stored recording, by storage prefix.";
    py::module_ params = gl::import("zyvratoolkit.utils.params");
    for (const char* name : {"eeg_sampling_rate", "imu_sampling_rate", "ppg_sampling_rate"})
        gl::bind(m, name, params.attr(name));

    const gl::Namespace g(m);
    py::object cls = gl::make_class(
        m, "OfflineData",
        "The EEG, IMU and PPG arrays of a recording in outside storage, loaded by prefix\n"
        "(prefix + '/EEG2', '/IMU2', '/PPG2'), for replay by a streaming flow.");
    gl::def_method(cls, "__init__", &offline_data_init,
                   "OfflineData.__init__(self, data_folder=None, source='S3', s3_prefix=None, "
                   "cache_folder='cache')\n"
                   "source: where the recording was saved, 'PC' (by the host) or 'S3' (by the\n"
                   "app, in outside storage, as binary data); accepted and not used.",
                   py::arg("data_folder") = py::none(), py::arg("source") = "S3",
                   py::arg("s3_prefix") = py::none(), py::arg("cache_folder") = "cache");
    gl::def_method(
        cls, "load_s3_data", [g](py::object self) { load_s3_data(self, g); },
        "OfflineData.load_s3_data(self)\n"
        "Load the EEG, IMU and PPG arrays of s3_prefix (IMU and PPG without their first "
        "column).");
}
