// The headband's fixed recording parameters: channel counts, sampling rates, channel
// names, window lengths, the accelerometer's scale, the mains notches the filter chains are
// built with, event tables and the beta-power percentile table used by the focus score.
// Values are exact; the percentile table is written with the shortest decimals that read
// back to the same doubles.
#pragma once

#include <array>
#include <string_view>

namespace zyvra::device {

inline constexpr int num_eeg_channels = 6;
inline constexpr int eeg_sampling_rate = 125;
inline constexpr std::array<std::string_view, 6> eeg_channel_names = {
    "ch1_LF5", "ch2_OTEL", "ch3_BEL", "ch4_RF6", "ch5_OTER", "ch6_BER"};
// The same channels as an EDF export labels them: each electrode against the FpZ reference.
inline constexpr std::array<std::string_view, 6> eeg_edf_channel_names = {
    "ch1_LF5-FpZ", "ch2_OTE_L-FpZ", "ch3_BE_L-FpZ", "ch4_RF6-FpZ", "ch5_OTE_R-FpZ",
    "ch6_BE_R-FpZ"};
// The EDF labels in the order the eye and focus calculators keep their channels: the two
// forehead channels first, then the left and the right ear's.
inline constexpr std::array<std::string_view, 6> forehead_first_edf_channel_names = {
    eeg_edf_channel_names[0], eeg_edf_channel_names[3], eeg_edf_channel_names[1],
    eeg_edf_channel_names[2], eeg_edf_channel_names[4], eeg_edf_channel_names[5]};
inline constexpr int num_imu_channels = 3;
inline constexpr int imu_sampling_rate = 50;
inline constexpr std::array<std::string_view, 3> imu_channel_names = {"imu_x", "imu_y", "imu_z"};
// Raw accelerometer counts to m/s², with the sign of each axis reversed: the current scale
// and the older edition's.
inline constexpr double accelerometer_scale = -0.014945;
inline constexpr double old_accelerometer_scale = -0.0005978;
inline constexpr int num_ppg_channels = 3;
inline constexpr int ppg_sampling_rate = 25;
// PPG columns in the order the headband sends them: green, infrared, red.
inline constexpr std::array<std::string_view, 3> ppg_channel_names = {"Green", "IR", "Red"};
inline constexpr int num_hr_channels = 1;
inline constexpr int hr_sampling_rate = 1;
inline constexpr int num_spo2_channels = 1;
inline constexpr int spo2_sampling_rate = 1;
inline constexpr int sleep_epoch_length = 30;
// A live session updates its states every 1, 2, 5 and 30 seconds, each once a whole period of
// EEG is recorded: more than the EEG samples of that period.
inline constexpr std::array<int, 4> state_update_periods = {1, 2, 5, 30};
constexpr long eeg_samples_in(int seconds) { return long{eeg_sampling_rate} * seconds; }
inline constexpr int rnn_seq_len = 8;

// A notch of the EEG filter chains: stop frequency in Hz and quality factor, whole numbers as
// the chains are built with them (a filter object keeps the numbers it was given).
struct Notch {
    int frequency;
    int quality;
};
inline constexpr Notch notch_60_hz{60, 12};
// The mains notches of the staging, focus and brain-component chains: 60 Hz, a wide 50 Hz
// and 25 Hz, half of it.
inline constexpr std::array<Notch, 3> mains_notches{{notch_60_hz, {50, 5}, {25, 10}}};
// The eye chains' and the components' base filter: 60 Hz and a narrower 50 Hz.
inline constexpr std::array<Notch, 2> eye_notches{{notch_60_hz, {50, 10}}};
// The signal tools' base filter: the eye notches, then a wide 25 Hz one.
inline constexpr std::array<Notch, 3> base_filter_notches{
    {eye_notches[0], eye_notches[1], {25, 5}}};

struct Event {
    int id;
    std::string_view name;
    std::string_view key;
    std::string_view colour;
};
// One id space shared by the event name, key binding and colour tables.
inline constexpr std::array<Event, 6> events = {{{-1, "generic_event", "space", "red"},
                                                 {0, "left_eye_gaze", "l", "green"},
                                                 {1, "right_eye_gaze", "r", "blue"},
                                                 {2, "blink", "b", "black"},
                                                 {3, "jaw_clench", "j", "grey"},
                                                 {4, "movement", "m", "purple"}}};

// Entry i is the relative beta power at percentile i.
inline constexpr std::array<double, 101> beta_percentile_values = {
    0.023648550130385016, 0.050418381209225364, 0.05564216159714399, 0.058934632196825446,
    0.06143732887509701, 0.06337716052945042, 0.06506936060814122, 0.06681023443095457,
    0.06827986021125976, 0.069569587591434, 0.07089115204251417, 0.0720319337868879,
    0.0730598217918373, 0.07415120209276974, 0.07519516451327618, 0.07617438091289744,
    0.0772131395304374, 0.07805893141426617, 0.0789962586767734, 0.07987491814800365,
    0.08069138445985516, 0.08150543225130302, 0.08233097153981699, 0.08309569627992747,
    0.08376917597199349, 0.08451323996156244, 0.08529256552011089, 0.0861034002599731,
    0.08689213354396, 0.08765776652237861, 0.08835152291797732, 0.08914548729476937,
    0.08991856499855526, 0.0905721602809826, 0.09129769045659022, 0.09198792487626528,
    0.0926796212671531, 0.09340791876807265, 0.09410186355307032, 0.09477063943722228,
    0.09544019071793845, 0.09617816380602688, 0.09689787178028968, 0.0975655393350299,
    0.09827703863956778, 0.09894924425049423, 0.09964707612405577, 0.10033468517754933,
    0.10100402173664164, 0.10169672467135003, 0.10239694073416117, 0.10309014295177849,
    0.10383113773484351, 0.10459990070460942, 0.10537515433256231, 0.10610433366504726,
    0.10685941533647351, 0.10758453734272096, 0.1084119022949218, 0.10910904595119947,
    0.10981580226677232, 0.11059170234779456, 0.11136491101193818, 0.11230792118315425,
    0.11316303654247378, 0.11395843011659601, 0.11484197080007061, 0.11579304746707825,
    0.11673662662585811, 0.11768114980208032, 0.11852964672752371, 0.11951615512484462,
    0.12046908136706225, 0.12144795370754098, 0.12262613423466617, 0.12380310963010938,
    0.1250496252055187, 0.12623357186545944, 0.12737219781741216, 0.12883598097719667,
    0.1303158134347964, 0.1317832603896297, 0.133270565909191, 0.1348790355388455,
    0.13656282888038487, 0.13827158647022175, 0.1400425689817285, 0.14179807346172763,
    0.1439372963764404, 0.14592872717014313, 0.1484411841348241, 0.15116124573323492,
    0.15447817758723456, 0.15783397538198762, 0.16154710334208378, 0.16599393938952742,
    0.17127864211773003, 0.17872330144044246, 0.18818479812884228, 0.20239407116662178,
    0.28613007297366005};

}  // namespace zyvra::device
