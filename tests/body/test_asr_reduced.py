"""The artefact cleaner stand-in (zyvratoolkit.utils.asr_reduced) against a numpy edition of
its principal-component clamp (numpy.linalg.eigh) on EEG-like references and blocks."""
import numpy as np
import pytest

from reference.cleaning import ClampReference, mixed_reference

FS = 125
# Principal components agree to about eps * lambda_max / (smallest eigenvalue gap); the
# references below keep the gaps above lambda_max / 20, so results agree to ~1e-13 of the
# block's scale: 1e-10 leaves room for an unlucky eigensolver.
RTOL = 1e-10


@pytest.fixture(scope="module")
def asr_mod():
    from zyvratoolkit.utils import asr_reduced
    return asr_reduced


def artefact_blocks(seed=5):
    """One-second blocks: clean EEG, a blink on the frontal channels, a muscle burst, an
    electrode pop and a large swing on every channel."""
    base = mixed_reference(seconds=5, seed=seed + 1)
    t = np.arange(FS) / FS
    blocks = {"clean": base[:, 0:FS].copy()}
    blink = base[:, FS:2 * FS].copy()
    blink[:2] += 400.0 * np.exp(-((t - 0.5) / 0.08) ** 2)
    blocks["blink"] = blink
    burst = base[:, 2 * FS:3 * FS].copy()
    burst[3] += 60.0 * np.random.default_rng(seed).standard_normal(FS)
    blocks["muscle"] = burst
    pop = base[:, 3 * FS:4 * FS].copy()
    pop[1, 60:] += 300.0
    blocks["pop"] = pop
    swing = base[:, 4 * FS:5 * FS].copy()
    swing += 500.0 * np.sin(2 * np.pi * 1.5 * t)
    blocks["swing"] = swing
    return blocks


@pytest.fixture(scope="module")
def fitted(asr_mod):
    ref = mixed_reference()
    asr = asr_mod.ASR(fs=FS, window_len_s=0.5)
    assert asr.fit(ref) is asr
    return asr, ClampReference().fit(ref)


def test_new_instance_attributes(asr_mod):
    asr = asr_mod.ASR(fs=FS, window_len_s=0.5)
    assert asr.fs == FS and asr.window_len_s == 0.5 and asr.cutoff == 5.0
    assert asr.zi is None and asr.zi_ is None
    asr.zi_ = None
    table = np.arange(32, dtype=np.float64).reshape(4, 8)
    asr.zi = table
    assert asr.zi is table
    assert asr_mod.ASR(FS, 0.5, 3.0).cutoff == 3.0


@pytest.mark.parametrize("name", ["clean", "blink", "muscle", "pop", "swing"])
def test_transform_matches_numpy_clamp(fitted, name):
    asr, ref = fitted
    block = artefact_blocks()[name]
    before = block.copy()
    out = asr.transform(block)
    assert np.array_equal(block, before)
    assert out.dtype == np.float64 and out.shape == block.shape
    assert not np.shares_memory(out, block)
    clamped = ref.clamped(block)
    if name == "clean":
        assert clamped.size == 0
        assert np.array_equal(out, block)
        return
    assert clamped.size > 0
    expected = ref.transform(block)
    scale = np.max(np.abs(block - block.mean(axis=1, keepdims=True)))
    np.testing.assert_allclose(out, expected, rtol=0, atol=RTOL * scale)
    # The artefact is actually reduced, and the block's channel means are kept.
    assert np.abs(out - block).max() > 10.0
    np.testing.assert_allclose(out.mean(axis=1), block.mean(axis=1), rtol=0,
                               atol=RTOL * scale)


def test_clamped_component_reaches_its_bound_exactly(fitted):
    asr, ref = fitted
    block = artefact_blocks()["swing"]
    out = asr.transform(block)
    y = ref.vec.T @ (out - out.mean(axis=1, keepdims=True))
    ms = np.mean(y * y, axis=1)
    limit = 25.0 * ref.lam
    for k in ref.clamped(block):
        assert ms[k] == pytest.approx(limit[k], rel=1e-9)
    assert np.all(ms <= limit * (1 + 1e-9))


def test_blocks_are_cleaned_independently(fitted):
    asr, _ = fitted
    blocks = artefact_blocks()
    first = asr.transform(blocks["blink"])
    asr.transform(blocks["swing"])
    assert np.array_equal(asr.transform(blocks["blink"]), first)


@pytest.mark.parametrize("layout", ["view", "fortran", "int32", "list"])
def test_transform_reads_any_layout_and_never_writes(fitted, layout):
    asr, _ = fitted
    window = np.hstack([artefact_blocks()["muscle"], artefact_blocks()["blink"]])
    expected = asr.transform(np.ascontiguousarray(window[:, 10:10 + FS]))
    if layout == "view":
        block = window[:, 10:10 + FS]
    elif layout == "fortran":
        block = np.asfortranarray(window[:, 10:10 + FS])
    elif layout == "int32":
        block = np.round(window[:, 10:10 + FS]).astype(np.int32)
        expected = asr.transform(block.astype(np.float64))
    else:
        block = window[:, 10:10 + FS].tolist()
    snapshot = np.array(block, copy=True)
    out = asr.transform(block)
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(np.array(block), snapshot)


def test_rank_deficient_reference_removes_the_unseen_direction(asr_mod):
    # Channel 1 repeats channel 0 in the reference: their difference has variance 0 (an
    # eigenvalue that rounding may make slightly negative), so any difference in a block is
    # clamped away.
    ref = mixed_reference(scales=(1.0, 3.0, 9.0))
    ref = np.vstack([ref[0], ref[0], ref[1], ref[2]])
    asr = asr_mod.ASR(fs=FS, window_len_s=0.5).fit(ref)
    block = artefact_blocks()["clean"][:4].copy()
    block[1] = block[0] + 20.0 * np.sin(np.arange(FS) / 3.0)
    out = asr.transform(block)
    numpy_ref = ClampReference().fit(ref)
    # The zero eigenvalue is known only to ~eps * lambda_max, so the clamped component keeps
    # an rms of up to cutoff * sqrt(eps * lambda_max) in either edition.
    atol = 10 * 5.0 * np.sqrt(np.finfo(float).eps * numpy_ref.lam.max())
    np.testing.assert_allclose(out[0] - out[0].mean(), out[1] - out[1].mean(), rtol=0,
                               atol=atol)
    np.testing.assert_allclose(out, numpy_ref.transform(block), rtol=0, atol=atol)
    assert np.abs(out[1] - block[1]).max() > 10.0


def test_equal_variances_give_basis_free_results(asr_mod):
    # Components 0 and 1 have the same variance, so their eigenvectors are any basis of their
    # plane. Only an artefact in the distinct component is clamped; the result does not depend
    # on the basis chosen in the plane.
    ref = mixed_reference(scales=(2.0, 2.0, 8.0), seed=9)
    asr = asr_mod.ASR(fs=FS, window_len_s=0.5).fit(ref)
    numpy_ref = ClampReference().fit(ref)
    block = mixed_reference(seconds=1, scales=(2.0, 2.0, 8.0), seed=10)
    block += 300.0 * np.outer(numpy_ref.vec[:, 2], np.sin(2 * np.pi * np.arange(FS) / FS))
    assert list(numpy_ref.clamped(block)) == [2]
    out = asr.transform(block)
    scale = np.max(np.abs(block - block.mean(axis=1, keepdims=True)))
    # Eigenvectors of the distinct value agree to eps * lambda_max / gap (gap ~ 60 / 64).
    np.testing.assert_allclose(out, numpy_ref.transform(block), rtol=0, atol=1e-10 * scale)


@pytest.mark.parametrize("bad", [
    np.zeros(100),
    np.zeros((2, 3, 4)),
    np.zeros((4, 1)),
    np.zeros((0, 10)),
    np.where(np.arange(40).reshape(4, 10) == 7, np.nan, 1.0),
    np.where(np.arange(40).reshape(4, 10) == 7, np.inf, 1.0),
], ids=["1-D", "3-D", "one sample", "no channel", "NaN", "inf"])
def test_fit_rejects_bad_references(asr_mod, bad):
    asr = asr_mod.ASR(fs=FS, window_len_s=0.5)
    with pytest.raises(ValueError):
        asr.fit(bad)



@pytest.mark.parametrize("cutoff", [None, "5", [5], (5,)], ids=repr)
def test_a_cutoff_that_is_no_number_is_a_type_error(asr_mod, cutoff):
    # The bound is cutoff**2 times a variance: Python's arithmetic refuses these.
    with pytest.raises(TypeError):
        cutoff ** 2
    with pytest.raises(TypeError) as got:
        asr_mod.ASR(FS, 0.5, cutoff=cutoff)
    assert "Unable to cast" not in str(got.value)


@pytest.mark.parametrize("cutoff", [np.float64(2.5), np.int64(3), 2], ids=repr)
def test_numpy_and_int_cutoffs_clamp_as_numpy_does(asr_mod, cutoff):
    ref = mixed_reference()
    asr = asr_mod.ASR(FS, 0.5, cutoff=cutoff).fit(ref)
    assert asr.cutoff is cutoff
    expected = ClampReference(cutoff).fit(ref)
    block = artefact_blocks()["blink"]
    scale = np.max(np.abs(block - block.mean(axis=1, keepdims=True)))
    np.testing.assert_allclose(asr.transform(block), expected.transform(block), rtol=0,
                               atol=RTOL * scale)


def test_transform_errors(asr_mod, fitted):
    with pytest.raises(RuntimeError, match="fit"):
        asr_mod.ASR(fs=FS, window_len_s=0.5).transform(np.zeros((4, FS)))
    asr, _ = fitted
    with pytest.raises(ValueError, match="channels"):
        asr.transform(np.zeros((3, FS)))
    with pytest.raises(ValueError):
        asr.transform(np.zeros(FS))


def test_calibrate_and_process(asr_mod):
    ref = mixed_reference()
    asr = asr_mod.asr_calibrate(ref, FS)
    assert isinstance(asr, asr_mod.ASR)
    assert (asr.fs, asr.window_len_s, asr.cutoff) == (FS, 0.5, 5.0)
    numpy_ref = ClampReference().fit(ref)
    data = np.hstack([artefact_blocks()[k] for k in ("blink", "swing", "muscle")])[:, :300]
    before = data.copy()
    out = asr_mod.asr_process(data, FS, asr)
    assert np.array_equal(data, before) and not np.shares_memory(out, data)
    block = int(FS * 0.5)  # 62: four whole blocks, the last 52 samples left as they are
    expected = data.copy()
    for i in range(0, 4 * block, block):
        expected[:, i:i + block] = numpy_ref.transform(data[:, i:i + block])
    scale = np.max(np.abs(data - data.mean(axis=1, keepdims=True)))
    np.testing.assert_allclose(out, expected, rtol=0, atol=RTOL * scale)
    assert np.array_equal(out[:, 4 * block:], data[:, 4 * block:])
    assert not np.array_equal(out[:, :4 * block], data[:, :4 * block])
