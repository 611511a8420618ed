import numpy as np
import pytest

from vantrel._core.optim import RandomState

SEEDS = [0, 1, 42, 123456789, 2**32 - 1]


@pytest.mark.parametrize("seed", SEEDS)
def test_integer_seed_gives_numpy_state_and_stream(seed):
    ours = RandomState(seed)
    ref = np.random.RandomState(seed)
    key, pos = ours.state()
    _, ref_key, ref_pos, _, _ = ref.get_state()
    np.testing.assert_array_equal(key, ref_key.astype(np.int64))
    assert pos == ref_pos
    # 1500 doubles take 3000 words: several reloads of the 624-word state.
    np.testing.assert_array_equal(ours.random_sample(1500), ref.random_sample(1500))
    np.testing.assert_array_equal(ours.uniform(-0.5, 0.5, 7), ref.uniform(-0.5, 0.5, 7))
    # Basin hopping's Metropolis draw: the scalar uniform() on [0, 1).
    assert ours.uniform(0.0, 1.0, 1)[0] == ref.uniform()


@pytest.mark.parametrize("key", [[0x123, 0x234, 0x345, 0x456], [5, 2**32 - 1], list(range(700))])
def test_array_seed_matches_numpy(key):
    ours = RandomState.from_key(key)
    ref = np.random.RandomState(np.array(key, dtype=np.uint32))
    np.testing.assert_array_equal(ours.state()[0], ref.get_state()[1].astype(np.int64))
    np.testing.assert_array_equal(ours.random_sample(50), ref.random_sample(50))


def test_raw_words_are_the_generator_output():
    ours = RandomState(2024)
    ref = np.random.RandomState(2024)
    np.testing.assert_array_equal(ours.randint32(10), ref.randint(0, 2**32, size=10, dtype=np.uint64))
