// GetRawBrainComponents: the live session's filter bank that splits forehead and ear EEG into
// brain (EEG), eye (EOG) and muscle (EMG) components and gives the frequency-wave band powers
// of an EEG window. Bound into the module that owns the streaming flow.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::rawstream {

// Creates the class GetRawBrainComponents in m. Its methods look up, at call time, the names
// the module bound before (the windowed filter classes, ASR, copy, enc_loader,
// eeg_sampling_rate, preprocess_data_online, compute_band_powers), so a caller that
// replaces one of them in the module is heard.
void bind_brain_components(pybind11::module_& m);

}  // namespace zyvra::rawstream
