// The EDF export: EEG, IMU and PPG signals (channels x samples) clipped to the 16-bit range,
// padded with zeros to a common whole number of seconds and written as digital codes through
// pyedflib's highlevel interface, with limits its header holds exactly.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <zyvra/record/edf_layout.hpp>

#include "binding.hpp"
#include "convert.hpp"
#include "edf_writer.hpp"
#include "errors.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace zyvra::edf_writer {

namespace gl = zyvra::glue;
namespace rec = zyvra::record;

namespace {

// The 16-bit code range of every exported signal.
constexpr std::int32_t kDigitalMin = -32768;
constexpr std::int32_t kDigitalMax = 32767;

// What the export writes for each of its three streams besides the samples: the physical
// dimension of the signal header, and whether each signal's range is printed as it goes.
struct ExportedStream {
    const char* dimension;
    bool print_range;
};

}  // namespace

py::object convert_to_edf(py::module_ m, py::object output_fpath, py::object eeg_data,
                          py::object eeg_fs, py::object eeg_channel_names, py::object imu_data,
                          py::object imu_fs, py::object imu_channel_names, py::object ppg_data,
                          py::object ppg_fs, py::object ppg_channel_names, py::object starttime) {
    py::object clip = m.attr("clip_signal");
    py::object clipped[3] = {clip(eeg_data, py::arg("clipping_amplitude") = 32767),
                             clip(imu_data, py::arg("clipping_amplitude") = 32767),
                             clip(ppg_data, py::arg("clipping_amplitude") = 32767)};
    const py::object rates[3] = {eeg_fs, imu_fs, ppg_fs};
    const py::object labels[3] = {eeg_channel_names, imu_channel_names, ppg_channel_names};
    const ExportedStream streams[3] = {{"uV", false}, {"m/s^2", false}, {"a.u.", true}};

    py::list signals;
    py::list signal_headers;

    py::module_ np = gl::import("numpy");
    py::ssize_t samples[3];
    double durations[3];
    for (int k = 0; k < 3; ++k) {
        py::tuple shape = np.attr("shape")(clipped[k]);
        if (shape.empty()) throw py::value_error("signal arrays must have at least one axis");
        samples[k] = gl::as_index(shape[shape.size() - 1]);
        durations[k] = gl::to_float(py::int_(samples[k]) / rates[k]);
    }
    const std::int64_t max_data_duration =
        gl::call_core([&] { return rec::common_duration(std::span<const double>(durations, 3)); });

    py::object highlevel = m.attr("highlevel");
    for (int k = 0; k < 3; ++k) {
        const py::ssize_t total = gl::as_index(py::int_(max_data_duration) * rates[k]);
        if (total < 0) throw py::value_error("negative dimensions are not allowed");
        py::ssize_t i = 0;
        for (py::handle ch_name : labels[k]) {
            py::array_t<double> channel_data(total);
            py::object row = clipped[k][py::int_(i)];
            const gl::Float64Array values = gl::as_float64(row);
            std::span<double> out(channel_data.mutable_data(), static_cast<std::size_t>(total));
            rec::ValueRange range;
            if (values.ndim() == 1 && values.shape(0) == samples[k]) {
                std::span<const double> in(values.data(), static_cast<std::size_t>(samples[k]));
                range = gl::call_core([&] {
                    py::gil_scoped_release nogil;
                    return rec::pad_channel(in, out);
                });
            } else {
                // Any other shape goes through numpy's assignment, its broadcasting and errors.
                std::fill(out.begin(), out.end(), 0.0);
                channel_data[py::slice(py::none(), py::int_(samples[k]), py::none())] = values;
                range = gl::call_core([&] { return rec::value_range(out); });
            }
            // EDF has no code for NaN (pyedflib stops at it only by an assert, which python
            // -O drops, and then writes a file it cannot read back).
            if (std::isnan(range.min))
                throw py::value_error("signal " + py::repr(ch_name).cast<std::string>() +
                                      " holds NaN samples, which EDF cannot store; no file "
                                      "was written");
            double phys_min = range.min;
            double phys_max = range.max;
            if (streams[k].print_range) gl::print("ppg", i, phys_min, phys_max);
            if (phys_min == phys_max) phys_max = phys_min + 1;
            // Limits the header holds exactly, and the codes computed against them: pyedflib
            // then has neither a limit to truncate nor a sample on a limit to warn about.
            const rec::ValueRange limits = gl::call_core([&] {
                return rec::header_limits({phys_min, phys_max});
            });
            py::array_t<std::int32_t> codes(total);
            std::span<std::int32_t> code_span(codes.mutable_data(),
                                              static_cast<std::size_t>(total));
            gl::call_core([&] {
                py::gil_scoped_release nogil;
                rec::to_digital(out, limits, kDigitalMin, kDigitalMax, code_span);
            });
            py::object header = highlevel.attr("make_signal_header")(
                ch_name, py::arg("dimension") = streams[k].dimension,
                py::arg("sample_frequency") = rates[k], py::arg("physical_min") = limits.min,
                py::arg("physical_max") = limits.max, py::arg("digital_min") = kDigitalMin,
                py::arg("digital_max") = kDigitalMax);
            signal_headers.append(header);
            signals.append(codes);
            ++i;
        }
    }

    // The start is local time to the second: pyedflib keeps a sub-second part only when it
    // is below 0.1 s, so a file would carry one or not depending on when the first packet came.
    py::object startdate = py::none();
    if (!starttime.is_none())
        startdate = m.attr("datetime")
                        .attr("datetime")
                        .attr("fromtimestamp")(starttime)
                        .attr("replace")(py::arg("microsecond") = 0);
    py::object header = highlevel.attr("make_header")(py::arg("startdate") = startdate);
    return highlevel.attr("write_edf")(output_fpath, signals, signal_headers, header,
                                       py::arg("digital") = true);
}

}  // namespace zyvra::edf_writer
