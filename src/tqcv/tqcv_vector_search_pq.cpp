// Product quantisation on the vision library: encoding, asymmetric and symmetric top-k search.
#include <optional>

#include <pybind11/pybind11.h>

#include "cvwrapper/tqcv.h"
#include "internal/gil_release.h"
#include "tqcv/tqcv_vector_search.h"

namespace kova {

namespace py = pybind11;
using namespace tqcv_support;

namespace {

// Operation names that prefix messages and name the count and array checks.
constexpr const char* kEncode = "faiss_indexPQ_encode";
constexpr const char* kAdc = "faiss_indexPQ_ADC";
constexpr const char* kSdc = "faiss_indexPQ_SDC";
// The status the int-returning tensor forms give back when the library call fails, instead of
// throwing.
constexpr int kLibraryFailed = KOVA_ERR_IMAGE_TQCV;

// The product of `counts` times 4; for example {2, 3, 4} is 24 floats, 96 bytes.
std::uint64_t float_bytes(std::initializer_list<int> counts) { return product(counts) * sizeof(float); }

std::string missing(const char* op, const char* tensor) {
    return fmt::format("{}(): {} tensor should own dev memory", op, tensor);
}

// ---- encoding ----

struct EncodeCall {
    // `call` is initialised first, so a missing library function is refused before the counts;
    // `metric` is passed through unchecked.
    EncodeCall(tq_handle_t handle, int n, int dims, int slices, int centroids, int metric)
        : call(handle, kEncode, "tqcv_faiss_indexPQ_encode", tqcv_faiss_indexPQ_encode != nullptr),
          n(n), dims(dims), slices(slices), centroids(centroids), metric(metric) {
        positive_counts(kEncode, {{"encode_vecs_num", n}, {"vec_dims", dims}, {"slice_num", slices},
                                  {"centroids_num", centroids}});
    }
    std::uint64_t input_bytes() const { return float_bytes({n, dims}); }
    std::uint64_t centroid_bytes() const { return float_bytes({centroids, dims}); }
    // One byte per slice per vector; for example 1000 vectors in 8 slices give 8000 bytes of uint8
    // codes.
    std::uint64_t code_bytes() const { return product({n, slices}); }
    std::string type_message() const { return call.message("The supported data type is only kova.Dtype.TQ_FLOAT32"); }
    std::string upload_failed() const { return call.message("tq_memcpy_s2d failed"); }

    // The library call; its status (logged when non-zero).
    int run(tq_mem_desc_t input, tq_mem_desc_t centroid_mem, tq_mem_desc_t codes) {
        // Scratch of slices x centroids floats, for example 8 x 256 = 2048 floats (8192 bytes),
        // held by `call` until this EncodeCall is destroyed.
        const DeviceBuffer& table = call.buffer("buffer_table_dev", float_bytes({slices, centroids}));
        const int s = tqcv_faiss_indexPQ_encode(call.handle(), input, centroid_mem, table.mem(), codes, n, dims,
                                                slices, centroids, metric);
        // Returning the status instead of throwing lets the all-tensor form answer kLibraryFailed
        // while the other forms throw through run_or_throw.
        if (s != 0) SPDLOG_ERROR("faiss_indexPQ_encode(): tqcv_faiss_indexPQ_encode() ret {}", s);
        return s;
    }
    // The run of a numpy form: a failure is an exception.
    void run_or_throw(tq_mem_desc_t input, tq_mem_desc_t centroid_mem, tq_mem_desc_t codes) {
        if (run(input, centroid_mem, codes) != 0) {
            fail<KovaRuntimeError>(call.message("Tqcv::faiss_indexPQ_encode error"));
        }
    }
    tq_mem_desc_t centroid_tensor(Tensor& t) const {
        return device_input(t, centroid_bytes(), kEncode, "centroids_vecs", missing(kEncode, "centroids_vecs"));
    }
    tq_mem_desc_t code_tensor(Tensor& t) const {
        return device_output(t, code_bytes(), kEncode, "encoded_vecs", missing(kEncode, "encoded_vecs"));
    }
    // Called only after a successful run, so a failing encode leaves the tensor's earlier shape.
    void shape_codes(Tensor& t) const { t.reset({n, slices}, TQ_UINT8); }

    // The forms with a numpy input and a centroid tensor: the input is checked with the lock held,
    // then uploaded and encoded without it into the device codes `codes()` gives.
    template <typename Codes>
    void run_host_input(Tqcv::FloatArray input_vecs, Tensor& centroids_vecs, Codes&& codes) {
        require_dtype({&centroids_vecs}, TQ_FLOAT32, type_message());
        const HostArray<float> input(input_vecs, kEncode, "input_vecs", product({n, dims}));
        detail::GilRelease unlocked;
        const tq_mem_desc_t in = call.upload("vector_input_dev", input.data(), input_bytes(), upload_failed());
        const tq_mem_desc_t centroids = centroid_tensor(centroids_vecs);
        const tq_mem_desc_t out = codes();
        run_or_throw(in, centroids, out);
    }

    VectorCall call;
    int n, dims, slices, centroids, metric;
};

// ---- searches ----

struct SearchCounts {
    // Callers brace-initialise this, so the field order is the argument order: slices, centroids,
    // database, queries, topk, metric.
    int slices;
    int centroids;
    int database;
    int queries;
    int topk;
    int metric;
};

// Device memory of the SDC query codes, database codes and distance table, as sdc_inputs resolves
// them.
struct SdcInputs {
    tq_mem_desc_t query;
    tq_mem_desc_t codes;
    tq_mem_desc_t table;
};

struct PqSearch {
    // The symmetric search passes `dims` 0 because it reads only codes and a table, so the
    // vec_dims check is skipped for it.
    PqSearch(tq_handle_t handle, const char* op, const char* function, bool present, int dims, SearchCounts c)
        : call(handle, op, function, present), op(op), dims(dims), c(c) {
        positive_counts(op, {{"slice_num", c.slices}, {"centroids_num", c.centroids},
                             {"database_vecs_num", c.database}, {"query_vecs_num", c.queries}, {"topK", c.topk}});
        if (dims != 0) positive_counts(op, {{"vec_dims", dims}});
    }
    // queries x topk, the length of each result vector; 2 queries with topK 5 give 10.
    std::uint64_t result_count() const { return product({c.queries, c.topk}); }
    std::uint64_t query_bytes() const { return float_bytes({c.queries, dims}); }
    std::uint64_t centroid_bytes() const { return float_bytes({c.centroids, dims}); }
    std::uint64_t database_code_bytes() const { return product({c.database, c.slices}); }
    std::uint64_t query_code_bytes() const { return product({c.queries, c.slices}); }
    // slices x centroids x centroids floats; 8 slices of 256 centroids give 524288 floats, 2097152
    // bytes.
    std::uint64_t table_bytes() const { return float_bytes({c.slices, c.centroids, c.centroids}); }
    std::string type_message() const { return call.message("Data type error"); }
    std::string upload_failed() const { return call.message("tq_memcpy_s2d failed"); }

    // Every tensor input of a search uses the same "should own dev memory" wording, named after
    // the argument.
    tq_mem_desc_t input(Tensor& t, std::uint64_t bytes, const char* name) const {
        return device_input(t, bytes, op, name, missing(op, name));
    }

    // call.search allocates both result buffers, throws on a non-zero library status and downloads
    // the results to host vectors.
    SearchResult adc(tq_mem_desc_t centroids, tq_mem_desc_t query, tq_mem_desc_t codes) {
        return call.search(
            "distance_output_dev", "index_output_dev", result_count(),
            [&](tq_mem_desc_t distances, tq_mem_desc_t indices) {
                return tqcv_faiss_indexPQ_ADC(call.handle(), centroids, query, codes, distances, indices, dims,
                                              c.slices, c.centroids, c.database, c.queries, c.topk, c.metric);
            },
            call.message("tqcv_faiss_indexPQ_ADC error"), call.message("tq_memcpy_d2s"));
    }

    // Returns the status after logging it, so the int form can return kLibraryFailed and sdc() can
    // turn it into an exception.
    int sdc_status(tq_mem_desc_t table, tq_mem_desc_t query, tq_mem_desc_t codes, tq_mem_desc_t distances,
                   tq_mem_desc_t indices) {
        const int s = tqcv_faiss_indexPQ_SDC(call.handle(), table, query, codes, distances, indices, c.slices,
                                             c.centroids, c.database, c.queries, c.topk, c.metric);
        if (s != 0) SPDLOG_ERROR("faiss_indexPQ_SDC(): tqcv_faiss_indexPQ_SDC() ret {}", s);
        return s;
    }

    // Types, then device memory, of the three inputs of the SDC tensor forms.
    SdcInputs sdc_inputs(Tensor& query_codes, Tensor& database_codes, Tensor& table) const {
        require_dtype({&query_codes, &database_codes}, TQ_UINT8, type_message());
        require_dtype({&table}, TQ_FLOAT32, type_message());
        return {input(query_codes, query_code_bytes(), "nxcodes_vecs"),
                input(database_codes, database_code_bytes(), "nycodes_vecs"), input(table, table_bytes(), "sdc_table")};
    }

    // The numpy-returning SDC forms report a failing search instead of returning stale values.
    SearchResult sdc(tq_mem_desc_t table, tq_mem_desc_t query, tq_mem_desc_t codes) {
        return call.search(
            "distance_output_dev", "index_output_dev", result_count(),
            [&](tq_mem_desc_t distances, tq_mem_desc_t indices) {
                return sdc_status(table, query, codes, distances, indices);
            },
            call.message("tqcv_faiss_indexPQ_SDC error"), call.message("tq_memcpy_d2s"));
    }

    VectorCall call;
    const char* op;
    int dims;
    SearchCounts c;
};

// Binds the ADC library symbol and presence; `dims` is the caller's vec_dims.
PqSearch adc_search(tq_handle_t h, int dims, SearchCounts c) {
    return PqSearch(h, kAdc, "tqcv_faiss_indexPQ_ADC", tqcv_faiss_indexPQ_ADC != nullptr, dims, c);
}

// `dims` 0 selects the symmetric form's skipped vec_dims check.
PqSearch sdc_search(tq_handle_t h, SearchCounts c) {
    return PqSearch(h, kSdc, "tqcv_faiss_indexPQ_SDC", tqcv_faiss_indexPQ_SDC != nullptr, 0, c);
}

// A device tensor pair holding `r` in host and device memory.
std::tuple<Tensor, Tensor> to_device_tensors(Handle& handle, const SearchResult& r, int queries, int topk) {
    // Allocates queries x topk tensors with both host and device memory, copies the host results
    // into the host side, then sync_s2d pushes them to the device; the sizes match because the
    // search produced exactly queries x topk values.
    Tensor distances(handle, {queries, topk}, TQ_FLOAT32, true, true);
    Tensor indices(handle, {queries, topk}, TQ_INT32, true, true);
    std::copy(r.distances.begin(), r.distances.end(), static_cast<float*>(distances.sys_data()));
    std::copy(r.indices.begin(), r.indices.end(), static_cast<std::int32_t*>(indices.sys_data()));
    distances.sync_s2d();
    indices.sync_s2d();
    return {std::move(distances), std::move(indices)};
}

}  // namespace

// ---- encode ----

int Tqcv::faiss_indexPQ_encode(Tensor& input_vecs, Tensor& centroids_vecs, Tensor& encoded_vecs, int encode_vecs_num,
                               int vec_dims, int slice_num, int centroids_num, int IP_metric) {
    // Tensor-only form without lock release: presence, counts, types and device memory still
    // throw, but a failing library call returns kLibraryFailed.
    EncodeCall e(raw(), encode_vecs_num, vec_dims, slice_num, centroids_num, IP_metric);
    require_dtype({&input_vecs, &centroids_vecs}, TQ_FLOAT32, e.type_message());
    const tq_mem_desc_t input =
        device_input(input_vecs, e.input_bytes(), kEncode, "input_vecs", missing(kEncode, "input_vecs"));
    const tq_mem_desc_t centroids = e.centroid_tensor(centroids_vecs);
    const tq_mem_desc_t codes = e.code_tensor(encoded_vecs);
    // Returning before shape_codes leaves encoded_vecs with its earlier shape.
    if (e.run(input, centroids, codes) != 0) return kLibraryFailed;
    e.shape_codes(encoded_vecs);
    return 0;
}

// The codes tensor is created inside the callback, so it is allocated without the lock and only
// after the input upload and centroid lookup succeed.
Tensor Tqcv::faiss_indexPQ_encode(FloatArray input_vecs, Tensor& centroids_vecs, int encode_vecs_num, int vec_dims,
                                  int slice_num, int centroids_num, int IP_metric) {
    EncodeCall e(raw(), encode_vecs_num, vec_dims, slice_num, centroids_num, IP_metric);
    std::optional<Tensor> codes;
    e.run_host_input(input_vecs, centroids_vecs, [&] {
        return codes.emplace(handle_, std::vector<int>{encode_vecs_num, slice_num}, TQ_UINT8, true, true).dev_data();
    });
    // Reaching this line means the callback ran: every earlier failure throws out of
    // run_host_input.
    return std::move(*codes);
}

// Centroids are checked before the input, both under the lock; the host code vector is sized
// before unlocking and filled by the download.
py::array_t<unsigned char> Tqcv::faiss_indexPQ_encode(FloatArray input_vecs, FloatArray centroids_vecs,
                                                      int encode_vecs_num, int vec_dims, int slice_num,
                                                      int centroids_num, int IP_metric) {
    EncodeCall e(raw(), encode_vecs_num, vec_dims, slice_num, centroids_num, IP_metric);
    const HostArray<float> centroids(centroids_vecs, kEncode, "centroids_vecs", product({centroids_num, vec_dims}));
    const HostArray<float> input(input_vecs, kEncode, "input_vecs", product({encode_vecs_num, vec_dims}));
    std::vector<unsigned char> codes(e.code_bytes());
    {
        detail::GilRelease unlocked;
        const tq_mem_desc_t c =
            e.call.upload("centroids_input_dev", centroids.data(), e.centroid_bytes(), e.upload_failed());
        const tq_mem_desc_t in = e.call.upload("vector_input_dev", input.data(), e.input_bytes(), e.upload_failed());
        DeviceBuffer& out = e.call.buffer("encoded_output_dev", e.code_bytes());
        e.run_or_throw(in, c, out.mem());
        out.download(codes.data(), e.call.message("tq_memcpy_d2s"));
    }
    // Built after the block ends, once the lock is held again.
    return to_numpy(codes, {encode_vecs_num, slice_num});
}

// Unlike the all-tensor int form, a failing library call throws here (through run_or_throw) rather
// than returning kLibraryFailed.
int Tqcv::faiss_indexPQ_encode(FloatArray input_vecs, Tensor& centroids_vecs, Tensor& encoded_vecs,
                               int encode_vecs_num, int vec_dims, int slice_num, int centroids_num, int IP_metric) {
    EncodeCall e(raw(), encode_vecs_num, vec_dims, slice_num, centroids_num, IP_metric);
    e.run_host_input(input_vecs, centroids_vecs, [&] { return e.code_tensor(encoded_vecs); });
    e.shape_codes(encoded_vecs);
    return 0;
}

// ---- asymmetric search ----

std::tuple<Tensor, Tensor> Tqcv::faiss_indexPQ_ADC(Tensor& nxquery_vecs, Tensor& centroids_vecs, Tensor& nycodes_vecs,
                                                   int vec_dims, int slice_num, int centroids_num,
                                                   int database_vecs_num, int query_vecs_num, int topK,
                                                   int IP_metric) {
    // Tensor-only ADC: types, then device memory of query, centroids and codes, all with the lock
    // held; the host results are copied back into new device tensors.
    PqSearch s = adc_search(raw(), vec_dims,
                            {slice_num, centroids_num, database_vecs_num, query_vecs_num, topK, IP_metric});
    require_dtype({&nxquery_vecs, &centroids_vecs}, TQ_FLOAT32, s.type_message());
    require_dtype({&nycodes_vecs}, TQ_UINT8, s.type_message());
    const tq_mem_desc_t query = s.input(nxquery_vecs, s.query_bytes(), "nxquery_vecs");
    const tq_mem_desc_t centroids = s.input(centroids_vecs, s.centroid_bytes(), "centroids_vecs");
    const tq_mem_desc_t codes = s.input(nycodes_vecs, s.database_code_bytes(), "nycodes_vecs");
    return to_device_tensors(handle_, s.adc(centroids, query, codes), query_vecs_num, topK);
}

// Tensor types and the numpy query are checked under the lock; the query upload and the tensor
// lookups run without it.
Tqcv::SearchArrays Tqcv::faiss_indexPQ_ADC(FloatArray nxquery_vecs, Tensor& centroids_vecs, Tensor& nycodes_vecs,
                                           int vec_dims, int slice_num, int centroids_num, int database_vecs_num,
                                           int query_vecs_num, int topK, int IP_metric) {
    PqSearch s = adc_search(raw(), vec_dims,
                            {slice_num, centroids_num, database_vecs_num, query_vecs_num, topK, IP_metric});
    require_dtype({&centroids_vecs}, TQ_FLOAT32, s.type_message());
    require_dtype({&nycodes_vecs}, TQ_UINT8, s.type_message());
    const HostArray<float> query(nxquery_vecs, kAdc, "nxquery_vecs", product({query_vecs_num, vec_dims}));
    SearchResult r;
    {
        detail::GilRelease unlocked;
        const tq_mem_desc_t q = s.call.upload("nxquery_input_dev", query.data(), s.query_bytes(), s.upload_failed());
        const tq_mem_desc_t centroids = s.input(centroids_vecs, s.centroid_bytes(), "centroids_vecs");
        const tq_mem_desc_t codes = s.input(nycodes_vecs, s.database_code_bytes(), "nycodes_vecs");
        r = s.adc(centroids, q, codes);
    }
    return to_numpy(r, query_vecs_num, topK);
}

// The three numpy arrays are checked under the lock in the order centroids, codes, query; the
// uploads follow the same order without it.
Tqcv::SearchArrays Tqcv::faiss_indexPQ_ADC(FloatArray nxquery_vecs, FloatArray centroids_vecs, ByteArray nycodes_vecs,
                                           int vec_dims, int slice_num, int centroids_num, int database_vecs_num,
                                           int query_vecs_num, int topK, int IP_metric) {
    PqSearch s = adc_search(raw(), vec_dims,
                            {slice_num, centroids_num, database_vecs_num, query_vecs_num, topK, IP_metric});
    const HostArray<float> centroids(centroids_vecs, kAdc, "centroids_vecs", product({centroids_num, vec_dims}));
    const HostArray<unsigned char> codes(nycodes_vecs, kAdc, "nycodes_vecs", s.database_code_bytes());
    const HostArray<float> query(nxquery_vecs, kAdc, "nxquery_vecs", product({query_vecs_num, vec_dims}));
    SearchResult r;
    {
        detail::GilRelease unlocked;
        const tq_mem_desc_t c =
            s.call.upload("centroids_input_dev", centroids.data(), s.centroid_bytes(), s.upload_failed());
        const tq_mem_desc_t db =
            s.call.upload("nycodes_input_dev", codes.data(), s.database_code_bytes(), s.upload_failed());
        const tq_mem_desc_t q = s.call.upload("nxquery_input_dev", query.data(), s.query_bytes(), s.upload_failed());
        r = s.adc(c, q, db);
    }
    return to_numpy(r, query_vecs_num, topK);
}

// ---- symmetric search ----

int Tqcv::faiss_indexPQ_SDC(Tensor& nxcodes_vecs, Tensor& nycodes_vecs, Tensor& sdc_table, Tensor& distances,
                            Tensor& indices, int slice_num, int centroids_num, int database_vecs_num,
                            int query_vecs_num, int topK, int IP_metric) {
    // Int SDC form with caller-supplied outputs, without lock release; library failure returns
    // kLibraryFailed instead of throwing.
    PqSearch s = sdc_search(raw(), {slice_num, centroids_num, database_vecs_num, query_vecs_num, topK, IP_metric});
    const SdcInputs in = s.sdc_inputs(nxcodes_vecs, nycodes_vecs, sdc_table);
    // Four bytes per value serves both float32 distances and int32 indices; 2 queries with topK 5
    // need 40 bytes each.
    const std::uint64_t result_bytes = s.result_count() * 4;
    const tq_mem_desc_t d = device_output(distances, result_bytes, kSdc, "distance", missing(kSdc, "distance"));
    const tq_mem_desc_t i = device_output(indices, result_bytes, kSdc, "index", missing(kSdc, "index"));
    // Returning before the resets leaves both output tensors with their earlier shapes.
    if (s.sdc_status(in.table, in.query, in.codes, d, i) != 0) return kLibraryFailed;
    // The outputs are shaped queries x topK only after a successful call.
    distances.reset({query_vecs_num, topK}, TQ_FLOAT32);
    indices.reset({query_vecs_num, topK}, TQ_INT32);
    return 0;
}

// Tensor types and the numpy query codes are checked under the lock; the upload and the tensor
// lookups run without it.
Tqcv::SearchArrays Tqcv::faiss_indexPQ_SDC(ByteArray nxcodes_vecs, Tensor& nycodes_vecs, Tensor& sdc_table,
                                           int slice_num, int centroids_num, int database_vecs_num,
                                           int query_vecs_num, int topK, int IP_metric) {
    PqSearch s = sdc_search(raw(), {slice_num, centroids_num, database_vecs_num, query_vecs_num, topK, IP_metric});
    require_dtype({&nycodes_vecs}, TQ_UINT8, s.type_message());
    require_dtype({&sdc_table}, TQ_FLOAT32, s.type_message());
    const HostArray<unsigned char> query(nxcodes_vecs, kSdc, "nxcodes_vecs", s.query_code_bytes());
    SearchResult r;
    {
        detail::GilRelease unlocked;
        const tq_mem_desc_t q =
            s.call.upload("nxquery_input_dev", query.data(), s.query_code_bytes(), s.upload_failed());
        const tq_mem_desc_t codes = s.input(nycodes_vecs, s.database_code_bytes(), "nycodes_vecs");
        const tq_mem_desc_t table = s.input(sdc_table, s.table_bytes(), "sdc_table");
        r = s.sdc(table, q, codes);
    }
    return to_numpy(r, query_vecs_num, topK);
}

// All inputs numpy: checked under the lock (database codes, then the slices x centroids x
// centroids table, then query codes), then uploaded without it in table, database, query order.
Tqcv::SearchArrays Tqcv::faiss_indexPQ_SDC(ByteArray nxcodes_vecs, ByteArray nycodes_vecs, FloatArray sdc_table,
                                           int slice_num, int centroids_num, int database_vecs_num,
                                           int query_vecs_num, int topK, int IP_metric) {
    PqSearch s = sdc_search(raw(), {slice_num, centroids_num, database_vecs_num, query_vecs_num, topK, IP_metric});
    const HostArray<unsigned char> codes(nycodes_vecs, kSdc, "nycodes_vecs", s.database_code_bytes());
    const HostArray<float> table(sdc_table, kSdc, "sdc_table", product({slice_num, centroids_num, centroids_num}));
    const HostArray<unsigned char> query(nxcodes_vecs, kSdc, "nxcodes_vecs", s.query_code_bytes());
    SearchResult r;
    {
        detail::GilRelease unlocked;
        const tq_mem_desc_t t = s.call.upload("sdc_table_input_dev", table.data(), s.table_bytes(), s.upload_failed());
        const tq_mem_desc_t db =
            s.call.upload("nycodes_input_dev", codes.data(), s.database_code_bytes(), s.upload_failed());
        const tq_mem_desc_t q =
            s.call.upload("nxquery_input_dev", query.data(), s.query_code_bytes(), s.upload_failed());
        r = s.sdc(t, q, db);
    }
    return to_numpy(r, query_vecs_num, topK);
}

// Tensor inputs with numpy results, without lock release; through sdc() a failing library call
// throws instead of returning a status.
Tqcv::SearchArrays Tqcv::faiss_indexPQ_SDC(Tensor& nxcodes_vecs, Tensor& nycodes_vecs, Tensor& sdc_table,
                                           int slice_num, int centroids_num, int database_vecs_num,
                                           int query_vecs_num, int topK, int IP_metric) {
    PqSearch s = sdc_search(raw(), {slice_num, centroids_num, database_vecs_num, query_vecs_num, topK, IP_metric});
    const SdcInputs in = s.sdc_inputs(nxcodes_vecs, nycodes_vecs, sdc_table);
    return to_numpy(s.sdc(in.table, in.query, in.codes), query_vecs_num, topK);
}

}  // namespace kova
