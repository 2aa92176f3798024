// Exact top-k search by L2 distance or inner product on the vision library.
#include <optional>

#include <pybind11/pybind11.h>

#include "cvwrapper/tqcv.h"
#include "internal/gil_release.h"
#include "tqcv/tqcv_vector_search.h"

namespace kova {

namespace py = pybind11;
using namespace tqcv_support;

namespace {

// `op` prefixes every message, `function` is the library symbol named when it is absent,
// `work_buffer` names the scratch buffer in allocation errors, and `upload_failed` is the
// host-to-device copy's error text.
struct FlatNames {
    const char* op;
    const char* function;
    const char* work_buffer;
    const char* upload_failed;
};
// The L2 and inner-product operations differ in their upload failure texts as well as in their
// names.
constexpr FlatNames kL2{"faiss_indexflatL2", "tqcv_faiss_indexflatL2", "buffer_dev_mem", "tq_memcpy_s2d"};
constexpr FlatNames kIP{"faiss_indexflatIP", "tqcv_faiss_indexflatIP", "buffer_global_addr_device",
                        "tq_memcpy_s2d failed"};

// Counts shared by every flat form; FlatCall's constructor refuses any that is not positive.
struct FlatArgs {
    int dims;
    int queries;
    int database;
    int topk;
};

// Device memory of the four inputs (no norms for the inner product).
struct FlatInputs {
    tq_mem_desc_t query{};
    tq_mem_desc_t query_norm{};
    tq_mem_desc_t database{};
    tq_mem_desc_t database_norm{};
};

// Buffer and argument names of the query or the database side.
struct SideNames {
    const char* vectors;
    const char* norms;
    const char* vector_buffer;
    const char* norm_buffer;
};
constexpr SideNames kQuery{"query_vecs", "query_vecs_L2norm", "query_data_dev_mem", "query_L2norm_dev_mem"};
constexpr SideNames kDatabase{"database_vecs", "database_vecs_L2norm", "db_data_dev_mem", "db_L2norm_dev_mem"};

// A call whose library function is present and whose counts are positive.
struct FlatCall {
    // `names` and `call` are initialised before the body, so a missing library function is refused
    // before the counts are checked.
    FlatCall(tq_handle_t handle, const FlatNames& n, bool present, FlatArgs args)
        : names(n), call(handle, n.op, n.function, present), a(args) {
        positive_counts(n.op, {{"vec_dims", a.dims}, {"query_vecs_nums", a.queries},
                               {"database_vecs_nums", a.database}, {"topK", a.topk}});
    }
    // Compares pointers: true only when `names` is kL2 itself, since the two `op` literals have
    // different text.
    bool l2() const { return names.op == kL2.op; }
    // `count` x dims floats; for example 3 vectors of 128 dimensions need 3 * 128 * 4 = 1536
    // bytes.
    std::uint64_t vector_bytes(int count) const { return product({count, a.dims}) * sizeof(float); }
    // One float per vector: its precomputed L2 norm.
    std::uint64_t norm_bytes(int count) const { return product({count}) * sizeof(float); }
    std::string type_message() const { return call.message("The supported data type is only kova.Dtype.TQ_FLOAT32"); }

    // Every upload of this call reports the same per-operation copy failure text.
    tq_mem_desc_t upload(const char* buffer, const HostArray<float>& array, std::uint64_t bytes) {
        return call.upload(buffer, array.data(), bytes, call.message(names.upload_failed));
    }

    // The database tensors of the numpy-query and tensor forms.
    void database_tensors(Tensor& database, Tensor* norms, FlatInputs* in) {
        require_dtype({&database}, TQ_FLOAT32, type_message());
        if (norms != nullptr) require_dtype({norms}, TQ_FLOAT32, type_message());
        const std::string missing = call.message(l2() ? "database_vecs and database_vecs_L2norm tensor should own dev memory"
                                                      : "database_vecs tensor should own dev memory");
        in->database = device_input(database, vector_bytes(a.database), names.op, "database_vecs", missing);
        if (norms != nullptr) {
            in->database_norm = device_input(*norms, norm_bytes(a.database), names.op, "database_vecs_L2norm", missing);
        }
    }

    SearchResult run(const FlatInputs& in) {
        // Scratch of queries x database floats, for example 2 x 1000 = 8000 bytes; it is owned by
        // `call`, so it lives through the search that follows.
        const tq_mem_desc_t work = call.buffer(names.work_buffer, product({a.queries, a.database}) * sizeof(float)).mem();
        const tq_handle_t h = call.handle();
        // The result buffers hold queries x topk values; 2 queries with topk 5 give 10 distances
        // and 10 indices.
        return call.search(
            "sorted_similarity_dev_mem", "sorted_index_dev_mem", product({a.queries, a.topk}),
            [&](tq_mem_desc_t similarity, tq_mem_desc_t index) {
                // 1, 5, 5: transposed database layout and the sorting the library is asked for.
                return l2() ? tqcv_faiss_indexflatL2(h, in.query, in.database, in.query_norm, in.database_norm, work,
                                                     similarity, index, a.dims, a.queries, a.database, a.topk, 1, 5, 5)
                            : tqcv_faiss_indexflatIP(h, in.query, in.database, work, similarity, index, a.dims,
                                                     a.queries, a.database, a.topk, 1, 5, 5);
            },
            call.message(std::string(names.function) + " error"), call.message("tq_memcpy_d2s"));
    }

    // The numpy-returning forms: `fill` uploads or resolves the inputs, and the search runs, with
    // the interpreter lock released.
    template <typename Fill>
    Tqcv::SearchArrays run_unlocked(Fill&& fill) {
        // Declared outside the block so `to_numpy` runs after GilRelease is destroyed and the lock
        // is held again to build the numpy arrays.
        SearchResult r;
        {
            detail::GilRelease unlocked;
            FlatInputs in;
            // Runs without the lock, so `fill` may only touch memory already checked; HostVectors
            // checks its numpy arrays in its constructor for this reason.
            fill(in);
            r = run(in);
        }
        return to_numpy(r, a.queries, a.topk);
    }

    // Refers to kL2 or kIP, which have static storage.
    const FlatNames& names;
    VectorCall call;
    FlatArgs a;
};

// `count` numpy vectors of one side and, for L2, their norms: checked with the lock held (they
// live in Python), uploaded without it.
class HostVectors {
public:
    // The HostArray constructors check each numpy array against the expected element count (count
    // x dims vectors, count norms) while the lock is still held.
    HostVectors(const FlatCall& c, const SideNames& n, int count, Tqcv::FloatArray vectors,
                const Tqcv::FloatArray* norms = nullptr)
        : names_(n), count_(count), vectors_(vectors, c.names.op, n.vectors, product({count, c.a.dims})) {
        if (norms != nullptr) norms_.emplace(*norms, c.names.op, n.norms, product({count}));
    }

    // The norms upload only when norms were given; otherwise `*norms` keeps its value-initialised
    // descriptor.
    void upload(FlatCall& c, tq_mem_desc_t* vectors, tq_mem_desc_t* norms) const {
        *vectors = c.upload(names_.vector_buffer, vectors_, c.vector_bytes(count_));
        if (norms_) *norms = c.upload(names_.norm_buffer, *norms_, c.norm_bytes(count_));
    }

private:
    const SideNames& names_;
    int count_;
    HostArray<float> vectors_;
    std::optional<HostArray<float>> norms_;
};

}  // namespace

// Numpy query, device database: the query is checked under the lock, then uploaded and the
// database tensors resolved without it.
Tqcv::SearchArrays Tqcv::faiss_indexflatL2(FloatArray query_vecs, FloatArray query_vecs_L2norm, Tensor& database_vecs,
                                           Tensor& database_vecs_L2norm, int vec_dims, int query_vecs_nums,
                                           int database_vecs_nums, int topK) {
    FlatCall c(raw(), kL2, tqcv_faiss_indexflatL2 != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    const HostVectors query(c, kQuery, query_vecs_nums, query_vecs, &query_vecs_L2norm);
    return c.run_unlocked([&](FlatInputs& in) {
        query.upload(c, &in.query, &in.query_norm);
        c.database_tensors(database_vecs, &database_vecs_L2norm, &in);
    });
}

// The database is checked before the query, so its errors are reported first; the uploads keep the
// same order.
Tqcv::SearchArrays Tqcv::faiss_indexflatL2(FloatArray query_vecs, FloatArray query_vecs_L2norm,
                                           FloatArray database_vecs, FloatArray database_vecs_L2norm, int vec_dims,
                                           int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kL2, tqcv_faiss_indexflatL2 != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    const HostVectors database(c, kDatabase, database_vecs_nums, database_vecs, &database_vecs_L2norm);
    const HostVectors query(c, kQuery, query_vecs_nums, query_vecs, &query_vecs_L2norm);
    return c.run_unlocked([&](FlatInputs& in) {
        database.upload(c, &in.database, &in.database_norm);
        query.upload(c, &in.query, &in.query_norm);
    });
}

// Tensor-only form: no lock release, all four types checked before any device memory is resolved,
// and the results return as host-only tensors.
std::tuple<Tensor, Tensor> Tqcv::faiss_indexflatL2(Tensor& query_vecs, Tensor& query_vecs_L2norm,
                                                   Tensor& database_vecs, Tensor& database_vecs_L2norm, int vec_dims,
                                                   int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kL2, tqcv_faiss_indexflatL2 != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    require_dtype({&query_vecs, &database_vecs, &query_vecs_L2norm, &database_vecs_L2norm}, TQ_FLOAT32,
                  c.type_message());
    // One message covers both query tensors; the database tensors get their own through
    // database_tensors.
    const std::string missing = c.call.message("query_vecs and query_vecs_L2norm tensor should own dev memory");
    FlatInputs in;
    in.query = device_input(query_vecs, c.vector_bytes(query_vecs_nums), kL2.op, "query_vecs", missing);
    in.query_norm = device_input(query_vecs_L2norm, c.norm_bytes(query_vecs_nums), kL2.op, "query_vecs_L2norm", missing);
    c.database_tensors(database_vecs, &database_vecs_L2norm, &in);
    return to_tensors(c.run(in), query_vecs_nums, topK);
}

// No norms: HostVectors gets a null norms pointer, so `in.query_norm` and `in.database_norm` stay
// value-initialised and the inner-product call takes no norm arguments.
Tqcv::SearchArrays Tqcv::faiss_indexflatIP(FloatArray query_vecs, FloatArray database_vecs, int vec_dims,
                                           int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kIP, tqcv_faiss_indexflatIP != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    const HostVectors database(c, kDatabase, database_vecs_nums, database_vecs);
    const HostVectors query(c, kQuery, query_vecs_nums, query_vecs);
    return c.run_unlocked([&](FlatInputs& in) {
        database.upload(c, &in.database, &in.database_norm);
        query.upload(c, &in.query, &in.query_norm);
    });
}

Tqcv::SearchArrays Tqcv::faiss_indexflatIP(FloatArray query_vecs, Tensor& database_vecs, int vec_dims,
                                           int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kIP, tqcv_faiss_indexflatIP != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    const HostVectors query(c, kQuery, query_vecs_nums, query_vecs);
    return c.run_unlocked([&](FlatInputs& in) {
        query.upload(c, &in.query, &in.query_norm);
        c.database_tensors(database_vecs, nullptr, &in);
    });
}

// Here the database tensor is resolved before the query tensor, so a database without device
// memory is reported first.
std::tuple<Tensor, Tensor> Tqcv::faiss_indexflatIP(Tensor& query_vecs, Tensor& database_vecs, int vec_dims,
                                                   int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kIP, tqcv_faiss_indexflatIP != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    require_dtype({&query_vecs, &database_vecs}, TQ_FLOAT32, c.type_message());
    FlatInputs in;
    c.database_tensors(database_vecs, nullptr, &in);
    in.query = device_input(query_vecs, c.vector_bytes(query_vecs_nums), kIP.op, "query_vecs",
                            c.call.message("query_vecs tensor should own dev memory"));
    return to_tensors(c.run(in), query_vecs_nums, topK);
}

}  // namespace kova
