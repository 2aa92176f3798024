"""Flat and product-quantisation vector search against numpy brute force."""
import numpy as np
import pytest

import kova
from lock_probe import ticks_during
from tensor_helpers import device_tensor, host_tensor

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def top_k(scores, k, largest):
    """Per row: the k best scores, ties to the lower index (a stable sort)."""
    order = np.argsort(-scores if largest else scores, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(scores, order, 1), order


def vectors(rows, dims, seed):
    return np.random.default_rng(seed).standard_normal((rows, dims)).astype(np.float32)


def l2_reference(query, database, k):
    d = ((query[:, None, :].astype(np.float64) - database[None, :, :]) ** 2).sum(-1)
    return top_k(d, k, largest=False)


def norms(x):
    return (x * x).sum(1).astype(np.float32)


# ---- flat search ----

@pytest.mark.parametrize("database_form", ["tensor", "numpy"])
def test_flat_l2_matches_brute_force_with_squared_distances(handle, tqcv, database_form):
    query, database = vectors(7, 16, 1), vectors(300, 16, 2)
    db, db_norm = database, norms(database)
    if database_form == "tensor":
        db, db_norm = device_tensor(handle, database), device_tensor(handle, db_norm.reshape(1, -1))
    distances, indices = tqcv.faiss_indexflatL2(query, norms(query), db, db_norm, 16, 7, 300, 5)
    assert (distances.dtype, indices.dtype, distances.shape, indices.shape) == (np.float32, np.int32, (7, 5), (7, 5))
    ref_d, ref_i = l2_reference(query, database, 5)
    np.testing.assert_array_equal(indices, ref_i)
    np.testing.assert_allclose(distances, ref_d, rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("database_form", ["tensor", "numpy"])
def test_flat_inner_product_matches_brute_force(handle, tqcv, database_form):
    query, database = vectors(4, 8, 3), vectors(100, 8, 4)
    db = device_tensor(handle, database) if database_form == "tensor" else database
    distances, indices = tqcv.faiss_indexflatIP(query, db, 8, 4, 100, 6)
    ref_d, ref_i = top_k(query.astype(np.float64) @ database.T, 6, largest=True)
    np.testing.assert_array_equal(indices, ref_i)
    np.testing.assert_allclose(distances, ref_d, rtol=1e-5, atol=1e-5)


def test_equal_distances_go_to_the_lower_index(tqcv):
    database = np.repeat(vectors(3, 4, 5), 2, axis=0)  # every vector twice
    query = database[[4, 0]] + 0.01
    _, indices = tqcv.faiss_indexflatL2(query, norms(query), database, norms(database), 4, 2, 6, 2)
    np.testing.assert_array_equal(indices, [[4, 5], [0, 1]])
    _, indices = tqcv.faiss_indexflatIP(np.ones((1, 4), np.float32), np.ones((5, 4), np.float32), 4, 1, 5, 3)
    np.testing.assert_array_equal(indices, [[0, 1, 2]])


def test_non_contiguous_and_float64_queries_give_the_same_result(tqcv):
    wide, database = vectors(5, 32, 6), vectors(50, 16, 7)
    query = wide[:, ::2]
    assert not query.flags.c_contiguous
    expected = tqcv.faiss_indexflatIP(np.ascontiguousarray(query), database, 16, 5, 50, 3)
    for q in (query, query.astype(np.float64)):
        got = tqcv.faiss_indexflatIP(q, database, 16, 5, 50, 3)
        np.testing.assert_array_equal(got[1], expected[1])
        np.testing.assert_array_equal(got[0], expected[0])


@pytest.mark.parametrize("counts, message", [
    ((8, 5, 50, 3), "query_vecs holds 32 values, the counts need 40"),
    ((8, 4, 51, 3), "database_vecs holds 400 values, the counts need 408"),
    ((8, 0, 50, 3), "query_vecs_nums must be positive"),
    ((-8, 4, 50, 3), "vec_dims must be positive"),
])
def test_arrays_smaller_than_their_counts_are_refused(tqcv, counts, message):
    with pytest.raises(ValueError, match=message):
        tqcv.faiss_indexflatIP(vectors(4, 8, 8), vectors(50, 8, 9), *counts)


def test_database_tensor_without_device_memory_is_refused(handle, tqcv):
    database = host_tensor(handle, vectors(10, 4, 10))
    with pytest.raises(kova.KovaTQImageError, match="invalid argument"):
        tqcv.faiss_indexflatIP(vectors(2, 4, 11), database, 4, 2, 10, 1)
    with pytest.raises(kova.KovaTQImageError, match="invalid argument"):
        tqcv.faiss_indexflatL2(vectors(2, 4, 11), np.ones(2, np.float32), database, database, 4, 2, 10, 1)


def test_database_tensor_smaller_than_its_count_is_refused(handle, tqcv):
    database = device_tensor(handle, vectors(10, 4, 12))
    with pytest.raises(ValueError, match="database_vecs tensor holds 160 bytes, the counts need 176"):
        tqcv.faiss_indexflatIP(vectors(2, 4, 13), database, 4, 2, 11, 1)


@pytest.mark.parametrize("function, call", [
    ("tqcv_faiss_indexflatIP", lambda t, q, d: t.faiss_indexflatIP(q, d, 4, 2, 10, 3)),
    ("tqcv_faiss_indexflatL2", lambda t, q, d: t.faiss_indexflatL2(q, norms(q), d, norms(d), 4, 2, 10, 3)),
    ("tq_malloc_device_byte", lambda t, q, d: t.faiss_indexflatIP(q, d, 4, 2, 10, 3)),
])
def test_a_failing_search_raises_and_frees_its_buffers(tqcv, emu, function, call):
    emu.fail_next(function, 1)
    with pytest.raises(RuntimeError, match=r"faiss_indexflat(L2|IP)\(\): "):
        call(tqcv, vectors(2, 4, 14), vectors(10, 4, 15))


def test_numpy_search_releases_the_interpreter_lock(tqcv):
    query, database = vectors(200, 64, 16), vectors(20000, 64, 17)
    assert ticks_during(lambda: tqcv.faiss_indexflatIP(query, database, 64, 200, 20000, 5)) > 0


# ---- product quantisation ----

SLICES, CENTROIDS, SUB = 4, 16, 3
DIMS = SLICES * SUB


def codebook(seed=20):
    """Centroids slice-major: [slice][centroid][sub-vector], as (SLICES * CENTROIDS) x SUB rows."""
    return np.random.default_rng(seed).standard_normal((SLICES, CENTROIDS, SUB)).astype(np.float32)


def sub_scores(x, book, ip):
    """[n, slice, centroid] similarities of each sub-vector to each centroid of its slice."""
    parts = x.reshape(len(x), SLICES, 1, SUB).astype(np.float64)
    if ip:
        return (parts * book[None]).sum(-1)
    return ((parts - book[None]) ** 2).sum(-1)


def encode_reference(x, book, ip):
    scores = sub_scores(x, book, ip)
    return (scores.argmax(-1) if ip else scores.argmin(-1)).astype(np.uint8)


def adc_reference(query, book, codes, k, ip):
    table = sub_scores(query, book, ip)  # [q, slice, centroid]
    d = sum(table[:, s, codes[:, s]] for s in range(SLICES))
    return top_k(d, k, largest=ip)


@pytest.mark.parametrize("ip", [0, 1])
def test_encode_forms_match_the_nearest_centroid_per_slice(handle, tqcv, ip):
    book, x = codebook(), vectors(40, DIMS, 21)
    expected = encode_reference(x, book, ip)
    flat_book = book.reshape(-1, SUB)
    codes = tqcv.faiss_indexPQ_encode(x, flat_book, 40, DIMS, SLICES, CENTROIDS, ip)
    assert codes.dtype == np.uint8
    np.testing.assert_array_equal(codes, expected)

    tensor = tqcv.faiss_indexPQ_encode(x, device_tensor(handle, flat_book), 40, DIMS, SLICES, CENTROIDS, ip)
    assert (tensor.shape(), tensor.dtype()) == ([40, SLICES], kova.Dtype.TQ_UINT8)
    tensor.sync_d2s()
    np.testing.assert_array_equal(tensor.asnumpy(), expected)

    out = kova.Tensor(handle, np.zeros((40 * SLICES,), np.uint8))
    assert tqcv.faiss_indexPQ_encode(x, device_tensor(handle, flat_book), out, 40, DIMS, SLICES, CENTROIDS, ip) == 0
    assert out.shape() == [40, SLICES]
    out.sync_d2s()
    np.testing.assert_array_equal(out.asnumpy(), expected)


def test_encode_into_a_tensor_refuses_byte_centroids_and_wrong_sized_outputs(handle, tqcv):
    x = vectors(4, DIMS, 22)
    with pytest.raises(RuntimeError, match="invalid argument"):
        tqcv.faiss_indexPQ_encode(x, device_tensor(handle, np.zeros(8), np.uint8),
                                  kova.Tensor(handle, np.zeros(16, np.uint8)), 4, DIMS, SLICES, CENTROIDS, 0)
    with pytest.raises(ValueError, match="encoded_vecs tensor holds 17 bytes, the result needs 16"):
        tqcv.faiss_indexPQ_encode(x, device_tensor(handle, codebook().reshape(-1, SUB)),
                                  kova.Tensor(handle, np.zeros(17, np.uint8)), 4, DIMS, SLICES, CENTROIDS, 0)


@pytest.mark.parametrize("ip", [0, 1])
def test_adc_matches_the_per_query_table_search(handle, tqcv, ip):
    book = codebook(23)
    codes = encode_reference(vectors(200, DIMS, 24), book, ip)
    query = vectors(6, DIMS, 25)
    ref_d, ref_i = adc_reference(query, book, codes, 7, ip)
    flat_book = book.reshape(-1, SUB)
    counts = (DIMS, SLICES, CENTROIDS, 200, 6, 7, ip)
    for d, i in (tqcv.faiss_indexPQ_ADC(query, flat_book, codes, *counts),
                 tqcv.faiss_indexPQ_ADC(query, device_tensor(handle, flat_book), device_tensor(handle, codes, np.uint8), *counts)):
        np.testing.assert_array_equal(i, ref_i)
        np.testing.assert_allclose(d, ref_d, rtol=1e-5, atol=1e-4)


def test_adc_refuses_float_codes_before_reading_the_query(handle, tqcv):
    with pytest.raises(RuntimeError, match="invalid argument"):
        tqcv.faiss_indexPQ_ADC(np.zeros((1, 2)), device_tensor(handle, codebook().reshape(-1, SUB)),
                               device_tensor(handle, np.zeros((10, SLICES))), DIMS, SLICES, CENTROIDS, 10,
                               1, 1, 0)


@pytest.mark.parametrize("ip", [0, 1])
def test_sdc_forms_sum_the_callers_table(handle, tqcv, ip):
    rng = np.random.default_rng(26)
    table = rng.standard_normal((SLICES, CENTROIDS, CENTROIDS)).astype(np.float32)
    db_codes = rng.integers(0, CENTROIDS, (150, SLICES), dtype=np.uint8)
    q_codes = rng.integers(0, CENTROIDS, (5, SLICES), dtype=np.uint8)
    scores = sum(table[s][q_codes[:, s]][:, db_codes[:, s]].astype(np.float64) for s in range(SLICES))
    ref_d, ref_i = top_k(scores, 4, largest=bool(ip))
    counts = (SLICES, CENTROIDS, 150, 5, 4, ip)
    db_t, table_t = device_tensor(handle, db_codes, np.uint8), device_tensor(handle, table)
    for d, i in (tqcv.faiss_indexPQ_SDC(q_codes, db_codes, table, *counts),
                 tqcv.faiss_indexPQ_SDC(q_codes, db_t, table_t, *counts),
                 tqcv.faiss_indexPQ_SDC(device_tensor(handle, q_codes, np.uint8), db_t, table_t, *counts)):
        assert (d.dtype, i.dtype, d.shape) == (np.float32, np.int32, (5, 4))
        np.testing.assert_array_equal(i, ref_i)
        np.testing.assert_allclose(d, ref_d, rtol=1e-5, atol=1e-4)


def codes_past_the_table(rows):
    """Valid codes except the last one, which names a centroid one past the table."""
    codes = np.zeros((rows, SLICES), np.uint8)
    codes[-1, -1] = CENTROIDS
    return codes


ADC_COUNTS = (DIMS, SLICES, CENTROIDS, 3, 1, 1, 0)
SDC_COUNTS = (SLICES, CENTROIDS, 3, 1, 1, 0)
SDC_TABLE = np.zeros((SLICES, CENTROIDS, CENTROIDS), np.float32)


@pytest.mark.parametrize("search, call", [
    ("ADC", lambda h, t: t.faiss_indexPQ_ADC(vectors(1, DIMS, 0), codebook().reshape(-1, SUB),
                                             codes_past_the_table(3), *ADC_COUNTS)),
    ("ADC", lambda h, t: t.faiss_indexPQ_ADC(vectors(1, DIMS, 0), device_tensor(h, codebook().reshape(-1, SUB)),
                                             device_tensor(h, codes_past_the_table(3), np.uint8), *ADC_COUNTS)),
    ("SDC", lambda h, t: t.faiss_indexPQ_SDC(codes_past_the_table(1), np.zeros((3, SLICES), np.uint8), SDC_TABLE,
                                             *SDC_COUNTS)),
    ("SDC", lambda h, t: t.faiss_indexPQ_SDC(np.zeros((1, SLICES), np.uint8),
                                             device_tensor(h, codes_past_the_table(3), np.uint8),
                                             device_tensor(h, SDC_TABLE), *SDC_COUNTS)),
], ids=["adc-numpy", "adc-tensor-codes", "sdc-query-codes", "sdc-database-codes"])
def test_codes_outside_the_table_are_refused(handle, tqcv, search, call):
    with pytest.raises(RuntimeError, match=rf"faiss_indexPQ_{search}\(\): tqcv_faiss_indexPQ_{search} error"):
        call(handle, tqcv)
