// Hidden-Markov smoothing of a night's sleep stage scores: the most probable sequence of
// hidden stages under an initial table, a transition table and an emission table, by the
// Viterbi recursion over plain probabilities (numpy products in the order
// previous x transition x emission [x confidence], maximum and back-pointer by numpy's
// max/argmax: the first NaN, else the first largest value, so ties go to the lowest stage).
// Epochs scored as Wake are set back to Wake afterwards.
//
// A whole night of plain products underflows to zero after a few hundred to a few thousand
// epochs, which would decode the rest of the night as Wake. Each column of path scores is
// therefore scaled by a power of two (its largest magnitude brought into [0.5, 1)) before the
// next epoch: that is exact in binary floating point, so the decoded path is the one of the
// plain recursion wherever its products stay normal numbers, and a column of zeros stays zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zyvra::sleep {

// A table of float64 values in C order with numpy's shape (any number of dimensions: what
// does not fit is reported where the recursion reads it, with numpy's exception types).
struct Table {
    std::span<const double> values;
    std::vector<std::size_t> shape;
};

// The model: `initial` [K] (K, the number of hidden stages, is its length), `transition`
// [from, to] and `emission` [observed code, hidden stage]; an observed code is the row index,
// negative codes counting from the end as numpy does.
struct HiddenMarkovModel {
    Table initial;
    Table transition;
    Table emission;
};

// A night's observed codes: `integral` tells whether they come from an integer array (a code
// of any other array cannot index the emission table); `unknown` marks an epoch without an
// observation (emission 1/K for every stage; 1/K x 1/K with confidences); an epoch whose code
// equals `wake` is Wake in the result.
struct ObservedStages {
    std::span<const double> codes;
    bool integral = true;
    double unknown = -1;
    double wake = 0;
};

// The decoded stages, one per epoch. `confidence` (optional) [stage or 1, epoch]: each
// emission is also multiplied by the confidence of its stage and epoch (one row serves every
// stage; columns past the night are ignored). Errors: IndexError for no epoch, a code that
// cannot index the emission table, too few confidence columns or tables too small for K;
// ValueError where numpy would fail to broadcast.
std::vector<std::int64_t> viterbi_path(const ObservedStages& night, const HiddenMarkovModel& model,
                                       const Table* confidence = nullptr);

}  // namespace zyvra::sleep
