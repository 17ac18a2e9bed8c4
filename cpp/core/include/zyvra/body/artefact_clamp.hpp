// Artefact cleaning of multichannel EEG blocks by a principal-component clamp: a reference
// recording fixes the channels' principal components and their variances; in each block a
// component whose power exceeds cutoff² times its reference variance is scaled back to exactly
// that power, and the block is rebuilt from its components. Deterministic and stateless
// between blocks. It stands in for the artefact subspace reconstruction class of
// zyvratoolkit.utils.asr_reduced (fit on a reference, then transform block after block).
#pragma once

#include <Eigen/Core>
#include <cstddef>

namespace zyvra::body {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Channels by samples, rows `outer` elements apart, samples contiguous within a row.
using ConstBlock = Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>>;
using Block = Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>>;

class ComponentClamp {
public:
    explicit ComponentClamp(double cutoff) : cutoff_(cutoff) {}

    // Keeps the eigen-decomposition of the population covariance of x (each channel's mean
    // removed); negative eigenvalues (rounding of a rank-deficient reference) count as 0.
    // ValueError for fewer than one channel or two samples, or a value that is not finite.
    void fit(const ConstBlock& x);

    bool fitted() const { return fitted_; }
    std::size_t channels() const { return static_cast<std::size_t>(vectors_.rows()); }
    const Eigen::VectorXd& variances() const { return variances_; }
    const Eigen::MatrixXd& components() const { return vectors_; }

    // Cleans one block into out (the block's shape). out may be the block itself (cleaning in
    // place), but must not overlap it otherwise. A block in which no component exceeds its
    // bound is copied exactly. Returns whether any component was clamped. std::runtime_error
    // before fit; ValueError for a block with another channel count.
    bool transform(const ConstBlock& block, Block out) const;

private:
    double cutoff_;
    bool fitted_ = false;
    Eigen::VectorXd variances_;  // ascending, as numpy.linalg.eigh gives them
    Eigen::MatrixXd vectors_;    // column k belongs to variances_[k]
};

}  // namespace zyvra::body
