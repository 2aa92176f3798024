// Exact top-k search by L2 distance or inner product on the vision library.
#include <pybind11/pybind11.h>

#include "cvwrapper/tqcv.h"
#include "cvwrapper/tqcv_vector_search.h"

namespace kova {

namespace py = pybind11;
using namespace tqcv_support;

namespace {

// The texts one search passes around: op names the operation in checks and messages, function the
// library symbol used in the search error text, work_buffer the scratch allocation, and
// upload_failed the message for a failed host-to-device copy.
struct FlatNames {
    const char* op;
    const char* function;
    const char* work_buffer;
    const char* upload_failed;
};
// The two tables differ only in their texts; FlatCall::l2() tells them apart by the address of op,
// so each call must be given kL2 or kIP itself and not equal strings stored elsewhere.
constexpr FlatNames kL2{"faiss_indexflatL2", "tqcv_faiss_indexflatL2", "buffer_dev_mem", "tq_memcpy_s2d"};
constexpr FlatNames kIP{"faiss_indexflatIP", "tqcv_faiss_indexflatIP", "buffer_global_addr_device",
                        "tq_memcpy_s2d failed"};

// Counts as the caller gave them: dims floats per vector, queries and database vectors, and topk
// results kept per query.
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

// A call whose library function is present and whose counts are positive.
struct FlatCall {
    // The VectorCall and positive_counts steps run in the constructor, so in each overload they
    // come before any array is read or uploaded.
    FlatCall(tq_handle_t handle, const FlatNames& n, bool present, FlatArgs args)
        : names(n), call(handle, n.op, n.function, present), a(args) {
        positive_counts(n.op, {{"vec_dims", a.dims}, {"query_vecs_nums", a.queries},
                               {"database_vecs_nums", a.database}, {"topK", a.topk}});
    }
    // Compares pointers, not text: true only when names refers to kL2.
    bool l2() const { return names.op == kL2.op; }
    // count × dims floats: 100 vectors of 128 dims are 12800 × 4 = 51200 bytes.
    std::uint64_t vector_bytes(int count) const { return product({count, a.dims}) * sizeof(float); }
    // One float norm per vector: 100 vectors take 400 bytes.
    std::uint64_t norm_bytes(int count) const { return product({count}) * sizeof(float); }
    // One message for every wrong dtype, since each input must be TQ_FLOAT32.
    std::string type_message() const { return call.message("The supported data type is only kova.Dtype.TQ_FLOAT32"); }

    // Copies bytes from the host array into the device buffer named by buffer; callers compute
    // bytes from the same count the HostArray was sized with.
    tq_mem_desc_t upload(const char* buffer, const HostArray<float>& array, std::uint64_t bytes) {
        return call.upload(buffer, array.data(), bytes, call.message(names.upload_failed));
    }

    // The database tensors of the numpy-query and tensor forms.
    void database_tensors(Tensor& database, Tensor* norms, FlatInputs* in) {
        require_dtype({&database}, TQ_FLOAT32, type_message());
        if (norms != nullptr) require_dtype({norms}, TQ_FLOAT32, type_message());
        // The message names the norm tensor only for L2, where both tensors are read.
        const std::string missing = call.message(l2() ? "database_vecs and database_vecs_L2norm tensor should own dev memory"
                                                      : "database_vecs tensor should own dev memory");
        in->database = device_input(database, vector_bytes(a.database), names.op, "database_vecs", missing);
        if (norms != nullptr) {
            in->database_norm = device_input(*norms, norm_bytes(a.database), names.op, "database_vecs_L2norm", missing);
        }
    }

    SearchResult run(const FlatInputs& in) {
        // Scratch space of queries × database floats, the full score matrix: 10 queries against
        // 1000 vectors need 40000 bytes. The results hold queries × topk scores and indices.
        const tq_mem_desc_t work = call.buffer(names.work_buffer, product({a.queries, a.database}) * sizeof(float)).mem();
        const tq_handle_t h = call.handle();
        // Only the L2 kernel takes the two norm buffers; the inner product gets the vectors alone.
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

    // A reference to kL2 or kIP, both constants at namespace scope, so it lives longer than any
    // call.
    const FlatNames& names;
    VectorCall call;
    FlatArgs a;
};

}  // namespace

// Numpy queries and norms against a database already held in device tensors. The HostArrays are
// built while the GIL is still held because they read Python objects, each given the element count
// it should have.
Tqcv::SearchArrays Tqcv::faiss_indexflatL2(FloatArray query_vecs, FloatArray query_vecs_L2norm, Tensor& database_vecs,
                                           Tensor& database_vecs_L2norm, int vec_dims, int query_vecs_nums,
                                           int database_vecs_nums, int topK) {
    FlatCall c(raw(), kL2, tqcv_faiss_indexflatL2 != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    const HostArray<float> query(query_vecs, kL2.op, "query_vecs", product({query_vecs_nums, vec_dims}));
    const HostArray<float> norm(query_vecs_L2norm, kL2.op, "query_vecs_L2norm", product({query_vecs_nums}));
    SearchResult r;
    {
        // Uploads and the device search run without the GIL so other Python threads can go on; the
        // block ends, taking the GIL back, before to_numpy builds Python arrays.
        py::gil_scoped_release unlocked;
        FlatInputs in;
        in.query = c.upload("query_data_dev_mem", query, c.vector_bytes(query_vecs_nums));
        in.query_norm = c.upload("query_L2norm_dev_mem", norm, c.norm_bytes(query_vecs_nums));
        // Checks the dtype of both database tensors and takes their device memory after the
        // queries have been uploaded.
        c.database_tensors(database_vecs, &database_vecs_L2norm, &in);
        r = c.run(in);
    }
    return to_numpy(r, query_vecs_nums, topK);
}

// All four inputs are numpy arrays, copied into fresh device buffers inside the GIL-free block,
// database first and then queries.
Tqcv::SearchArrays Tqcv::faiss_indexflatL2(FloatArray query_vecs, FloatArray query_vecs_L2norm,
                                           FloatArray database_vecs, FloatArray database_vecs_L2norm, int vec_dims,
                                           int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kL2, tqcv_faiss_indexflatL2 != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    const HostArray<float> database(database_vecs, kL2.op, "database_vecs", product({database_vecs_nums, vec_dims}));
    const HostArray<float> database_norm(database_vecs_L2norm, kL2.op, "database_vecs_L2norm",
                                         product({database_vecs_nums}));
    const HostArray<float> query(query_vecs, kL2.op, "query_vecs", product({query_vecs_nums, vec_dims}));
    const HostArray<float> norm(query_vecs_L2norm, kL2.op, "query_vecs_L2norm", product({query_vecs_nums}));
    SearchResult r;
    {
        py::gil_scoped_release unlocked;
        FlatInputs in;
        in.database = c.upload("db_data_dev_mem", database, c.vector_bytes(database_vecs_nums));
        in.database_norm = c.upload("db_L2norm_dev_mem", database_norm, c.norm_bytes(database_vecs_nums));
        in.query = c.upload("query_data_dev_mem", query, c.vector_bytes(query_vecs_nums));
        in.query_norm = c.upload("query_L2norm_dev_mem", norm, c.norm_bytes(query_vecs_nums));
        r = c.run(in);
    }
    return to_numpy(r, query_vecs_nums, topK);
}

// The all-tensor form never releases the GIL: no host array is copied, and the results come back
// as tensors, not numpy arrays.
std::tuple<Tensor, Tensor> Tqcv::faiss_indexflatL2(Tensor& query_vecs, Tensor& query_vecs_L2norm,
                                                   Tensor& database_vecs, Tensor& database_vecs_L2norm, int vec_dims,
                                                   int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kL2, tqcv_faiss_indexflatL2 != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    require_dtype({&query_vecs, &database_vecs, &query_vecs_L2norm, &database_vecs_L2norm}, TQ_FLOAT32,
                  c.type_message());
    // One message covers both query tensors; database_tensors gives the matching message for the
    // database side.
    const std::string missing = c.call.message("query_vecs and query_vecs_L2norm tensor should own dev memory");
    FlatInputs in;
    in.query = device_input(query_vecs, c.vector_bytes(query_vecs_nums), kL2.op, "query_vecs", missing);
    in.query_norm = device_input(query_vecs_L2norm, c.norm_bytes(query_vecs_nums), kL2.op, "query_vecs_L2norm", missing);
    c.database_tensors(database_vecs, &database_vecs_L2norm, &in);
    return to_tensors(c.run(in), query_vecs_nums, topK);
}

// Inner product with numpy inputs: there are no norms, so only two uploads happen and the norm
// fields of FlatInputs stay at their defaults.
Tqcv::SearchArrays Tqcv::faiss_indexflatIP(FloatArray query_vecs, FloatArray database_vecs, int vec_dims,
                                           int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kIP, tqcv_faiss_indexflatIP != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    const HostArray<float> database(database_vecs, kIP.op, "database_vecs", product({database_vecs_nums, vec_dims}));
    const HostArray<float> query(query_vecs, kIP.op, "query_vecs", product({query_vecs_nums, vec_dims}));
    SearchResult r;
    {
        py::gil_scoped_release unlocked;
        FlatInputs in;
        in.database = c.upload("db_data_dev_mem", database, c.vector_bytes(database_vecs_nums));
        in.query = c.upload("query_data_dev_mem", query, c.vector_bytes(query_vecs_nums));
        r = c.run(in);
    }
    return to_numpy(r, query_vecs_nums, topK);
}

// Numpy queries against a device database tensor; passing nullptr skips the norm tensor.
Tqcv::SearchArrays Tqcv::faiss_indexflatIP(FloatArray query_vecs, Tensor& database_vecs, int vec_dims,
                                           int query_vecs_nums, int database_vecs_nums, int topK) {
    FlatCall c(raw(), kIP, tqcv_faiss_indexflatIP != nullptr, {vec_dims, query_vecs_nums, database_vecs_nums, topK});
    const HostArray<float> query(query_vecs, kIP.op, "query_vecs", product({query_vecs_nums, vec_dims}));
    SearchResult r;
    {
        py::gil_scoped_release unlocked;
        FlatInputs in;
        in.query = c.upload("query_data_dev_mem", query, c.vector_bytes(query_vecs_nums));
        c.database_tensors(database_vecs, nullptr, &in);
        r = c.run(in);
    }
    return to_numpy(r, query_vecs_nums, topK);
}

// Tensor form of the inner product; database_vecs has its dtype checked here and again in
// database_tensors.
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
