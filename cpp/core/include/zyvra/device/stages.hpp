// The sleep stages as the hypnogram tools label and weigh them: the label tables of the
// five-stage and four-stage scorings, the stage probabilities assumed before any epoch is
// scored, and the hidden-Markov emission table and mean stage durations (in epochs) of the
// smoothing. Stage order everywhere: wake, light, deep, REM.
#pragma once

#include <array>
#include <string_view>

namespace zyvra::device {

struct StageLabel {
    std::string_view label;
    int code;
};

inline constexpr std::array<StageLabel, 6> stage_labels = {{{"Sleep stage W", 0},
                                                            {"Sleep stage N1", 1},
                                                            {"Sleep stage N2", 2},
                                                            {"Sleep stage N3", 3},
                                                            {"Sleep stage R", 4},
                                                            {"Sleep stage ?", -1}}};

inline constexpr std::array<StageLabel, 5> stage_labels_4_stage = {
    {{"Sleep stage W", 0},
     {"Sleep stage Light Sleep", 1},
     {"Sleep stage Deep Sleep", 2},
     {"Sleep stage R", 3},
     {"Sleep stage ?", -1}}};

inline constexpr std::array<double, 4> stage_prior = {0.6, 0.2, 0.1, 0.1};

// Row i: the probabilities of observing each stage when the hidden stage is i.
inline constexpr std::array<std::array<double, 4>, 4> hmm_emission_probs = {
    {{0.85914191, 0.04439837, 0.01771668, 0.04479389},
     {0.08682068, 0.82382607, 0.10997078, 0.22198522},
     {0.0149615, 0.07514289, 0.86759308, 0.01349273},
     {0.03907591, 0.05663267, 0.00471945, 0.71972816}}};

inline constexpr std::array<double, 4> average_stage_epochs = {
    6.515608465608466, 10.969121595703875, 19.9763673193788, 15.415292353823089};

}  // namespace zyvra::device
