"""A compiled polynomial always loads back: its reductions, as the reduction records them, pass
the loader's checks, through pickle, copy and deepcopy and through an executor's worker process;
reductions written with a pair's slots the other way round (as earlier versions could) still load."""

from __future__ import annotations

import base64
import concurrent.futures
import copy
import itertools
import multiprocessing
import pickle
import zlib

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import korvalix as kx
from korvalix.validation import StateError

N = 7
# the objective whose reduction met a known pair in a later round and recorded it as (8, 7)
KNOWN = [((0, 1, 2, 4, 6), 1.0), ((0, 1, 2, 5, 6), 1.0), ((0, 1, 3, 4, 5), 1.0), ((2, 4, 6), 1.0)]

TERM = st.tuples(st.lists(st.integers(0, N - 1), min_size=3, max_size=5, unique=True).map(tuple),
                 st.sampled_from([-2.0, -1.0, 0.5, 1.0, 3.0]))


@pytest.fixture(scope="module")
def executor():
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


def compiled(terms: list) -> kx.CompiledQubo:
    m = kx.Model()
    x = m.binary_array("x", N)
    objective = 0.0
    for slots, coef in terms:
        product = x[slots[0]] * x[slots[1]]
        for s in slots[2:]:
            product = product * x[s]
        objective = objective + coef * product
    m.minimize(objective + x.sum())
    return m.compile()


def same_qubo(a: kx.CompiledQubo, b: kx.CompiledQubo, samples: np.ndarray) -> None:
    assert a.labels == b.labels
    assert a.to_dict() == b.to_dict()
    np.testing.assert_array_equal(a.energies(samples), b.energies(samples))
    assert [d.broken for d in a.decode_many(samples)] == [d.broken for d in b.decode_many(samples)]


@settings(max_examples=150, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(terms=st.lists(TERM, min_size=1, max_size=6))
@example(terms=KNOWN)
def test_compiled_polynomials_load_back_and_sample_on_workers(terms, executor) -> None:
    q = compiled(terms)
    pairs = q._reductions
    assert bool((pairs[:, 0] < pairs[:, 1]).all() and (pairs[:, 1] < pairs[:, 2]).all())
    samples = np.random.default_rng(0).integers(0, 2, (16, q.num_variables))
    for twin in (pickle.loads(pickle.dumps(q)), copy.copy(q), copy.deepcopy(q)):
        same_qubo(twin, q, samples)
    local = q.sample(num_reads=3, seed=5, num_sweeps=10)
    remote = q.sample(num_reads=3, seed=5, num_sweeps=10, executor=executor)
    np.testing.assert_array_equal(remote.samples, local.samples)
    np.testing.assert_array_equal(remote.energies, local.energies)


# compiled(KNOWN), pickled (protocol 4) by the version whose reduction recorded its last pair as (8, 7)
OLD_PICKLE = [
    "eNrtVE2L00AYTtrmY9sequJSED8QxHrpSURBsNiDYCDg3qVO2mkzbpqpk0lphQU9bHVhbvv6f/xJHr3pNH3TdSMDnmVzyDPzvF8z",
    "L+8znxrfHvpW8alrx1wsScJW/TGfL1hCJ6DaQ1y+ySMO5/DoM5xATzU+5ERbvWnCiXzyWDNuwqRMKAzfWfjZiDXEOmID0UF0ET1E",
    "PI51gNhEbCHCMLYqKZ1KaOnaQbyBeBOxi3gL8TbiHcS7+1I/q7fxDfua4TbVIzYrXTDdumWIaxnqeIYWmPJWu/t3l/HqP15gLwc7",
    "vPf9Ml/dm/ws5DsV/l/tJr6s08N4H7Fb4cv4ku8OLucp9/cHIGEDyuXTaUYlvConQPmCzlgmxRrU9b1UlkQwEiU0A+Uflfa9Trwl",
    "FRnjKQQ15UYJHx9n8NYQ7rzc2nexYSGylMwpKHulbVlMFhQC71Svp0xkEgJLNTL2cUsqj6WSzqiAMN9ARFRrzFN9EKLpop47Ezxf",
    "FEtnItc604V080jZ+nxtdcCj93Qs2ZJC7PZi70rJV0r+H5S8F/AG4gcnEB8GtmoKOsn1rGuZgDpM8/li3R+NuaD9eZ5IRoQgWuXt",
    "kaA7JWlfLUzlFJ5aPOlk53KuZXgKQzuCL3AEvcAOnKCu6zwrdaaDauwpnH3d2evKfg5hGL7+pb/iF1gSorPhyjR1pqltGKbCNKV+",
    "Je9+OnR51VkQod8aScXo4pH6g9RvVU63ZB71fwPH8x3t",
]


def test_pickles_with_pairs_recorded_the_other_way_round_still_load() -> None:
    old = pickle.loads(zlib.decompress(base64.b64decode("".join(OLD_PICKLE))))
    assert old._reductions.tolist() == [[2, 6, 7], [0, 1, 8], [4, 8, 9], [3, 5, 10], [7, 8, 11]]
    # with every auxiliary the product of its pair, the energy is the objective's value
    x = np.array(list(itertools.product((0, 1), repeat=N)), dtype=np.uint8)
    full = np.zeros((x.shape[0], old.num_variables), dtype=np.uint8)
    full[:, :N] = x
    for i, j, y in old._reductions:
        full[:, y] = full[:, i] & full[:, j]
    value = x.sum(axis=1) + sum(c * x[:, list(slots)].prod(axis=1) for slots, c in KNOWN)
    np.testing.assert_array_equal(old.energies(full), value)
    assert not any(d.broken for d in old.decode_many(full))
    again = pickle.loads(pickle.dumps(old))
    same_qubo(again, old, full)


def pairs_with(change):
    def apply(rows: np.ndarray) -> np.ndarray:
        rows = rows.copy()
        change(rows)
        return rows
    return apply


BAD_REDUCTIONS = [
    ("a pair of one slot", pairs_with(lambda r: r.__setitem__((0, 1), r[0, 0])), "after the slots they multiply"),
    ("a pair holding its auxiliary", pairs_with(lambda r: r.__setitem__((0, 1), r[0, 2])), "after the slots"),
    ("an auxiliary out of order", lambda r: r[::-1].copy(), "after the slots"),
    ("a negative slot", pairs_with(lambda r: r.__setitem__((0, 0), -1)), "outside [0, "),
    ("a slot past the QUBO", pairs_with(lambda r: r.__setitem__((0, 0), 1 << 40)), "outside [0, "),
    ("floats", lambda r: r.astype(float), "rows of three slots"),
    ("two columns", lambda r: r[:, :2].copy(), "rows of three slots"),
    ("more auxiliaries than slots", lambda r: np.concatenate([r] * 10), "auxiliaries among"),
]


@pytest.mark.parametrize("name, change, message", BAD_REDUCTIONS, ids=[c[0] for c in BAD_REDUCTIONS])
def test_reductions_that_name_no_product_are_refused(name, change, message) -> None:
    state = pickle.loads(pickle.dumps(compiled(KNOWN).__getstate__()))
    state["reductions"] = change(state["reductions"])
    with pytest.raises(StateError, match=message.replace("[", r"\[")):
        kx.CompiledQubo.__new__(kx.CompiledQubo).__setstate__(state)
