// The sleep onset analysis of one epoch: the time embedding of the epoch number, the fitting of
// recent series to the models' history, the input order of the PPG and IMU model, the onset
// latch and the fusion of the EEG staging with the four body-signal models into a probability
// of being asleep, a stage code and four stage probabilities. Arithmetic is Python's on
// floats: products formed before sums, sums left to right, Python's max/min/list.index (the
// first of equal values wins) and sum (from 0, left to right).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <zyvra/device/stages.hpp>

namespace zyvra::sleep {

// Items of a recent series the models see, and posture ids.
inline constexpr std::size_t kOnsetHistory = 36;
inline constexpr std::size_t kOnsetPostureHistory = 90;

// [e / 1200, cos((e * pi) / P) for P = 30, 60, 90, 120, 150].
std::array<double, 6> onset_time_embedding(double e);

// A series of n items fitted to `want`: `pad` fill items in front, then the items from `first`
// on (pad + n - first == want).
struct Fit {
    std::size_t pad = 0;
    std::size_t first = 0;
};
Fit fit_series(std::size_t n, std::size_t want = kOnsetHistory);

// For each position of the PPG and IMU model's list, the (0-based) index of the array in input
// number order (SpO2, heart rate, posture, time, movement, red, infrared, x, y, z, breathing
// rate, features) that goes there.
inline constexpr std::array<std::size_t, 12> kPpgImuOrder{0, 5, 9, 11, 3, 7, 6, 2, 1, 8, 10, 4};

// Position of the first largest value, as max() then list.index() find it. An empty vector
// raises ValueError "max() arg is an empty sequence".
std::size_t top_stage(std::span<const double> p);

// The onset latch: `latched` stays latched; a stage above 0 counts, the 8th consecutive one
// latches; anything else restarts the count.
inline constexpr std::int64_t kOnsetRun = 8;
struct Latch {
    bool latched = false;
    std::int64_t count = 0;
};
// Advances the latch; returns whether onset is latched after this call.
bool latch_step(Latch& latch, bool stage_above_zero);

// A four-value stage vector of a model, or its two wake values (awake, asleep).
using Row = std::optional<std::vector<double>>;

struct FusionInputs {
    std::optional<double> eeg_kova;         // none when the staging gave -1
    std::optional<std::vector<double>> eeg_probability;  // none: the staging gave None
    Row imu_wake, imu_scoring, ppg_wake, ppg_scoring;
    std::int64_t wrong_spo2 = 0;
    bool is_onset = false;                  // the latch as earlier epochs left it
    std::optional<double> last_kova;        // last of list_kova; none when empty
    std::optional<double> last_stage;       // last of list_sleep_stage; none when empty
};

enum class Branch { imu_wake, eeg_staging, ppg_wake, ppg_staging, imu_staging, fill };

// Where an appended probability of being asleep comes from.
enum class KovaSource {
    computed,  // `value`
    eeg,       // eeg_kova itself (first EEG epoch, not halved)
    last,      // the last entry of list_kova, as it stands
    zero,      // the integer 0 (list_kova empty)
};
struct KovaEntry {
    KovaSource source = KovaSource::computed;
    double value = 0;
};

// The shaping applied to a stage vector: which items were capped (index, value written) and
// the renormalised vector that replaces it.
struct Shaping {
    std::vector<std::pair<std::size_t, double>> caps;
    std::vector<double> normalised;
};

struct FusionResult {
    Branch branch = Branch::fill;
    KovaEntry kova, kova_with_imu;
    std::int64_t stage = -1, stage_with_imu = -1;
    // The probability entry: for the staging branches the model's (or EEG's) own vector,
    // shaped when `shaping` holds a value; for the wake branches `wake_probs`.
    std::optional<Shaping> shaping;
    std::array<double, 4> wake_probs{};
    // The EEG staging branch was chosen while the staging gave None for its probabilities:
    // nothing was decided (the caller raises what converting None raises).
    bool missing_eeg_probability = false;
};

// The fallback probability entry: the stage probabilities assumed before any epoch is scored.
inline constexpr const std::array<double, 4>& kFallbackProbs = device::stage_prior;

// Chooses the branch and computes the epoch's entries. `latch` is called at most once, with
// the stage the latch is fed (0 on the wake branches), and answers whether onset is latched.
// Reading an item past a vector's end raises IndexError "list index out of range".
FusionResult fuse_onset(const FusionInputs& in, const std::function<bool(std::int64_t)>& latch);

}  // namespace zyvra::sleep
