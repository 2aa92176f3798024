// The native tensor forms of the vector-search operations.
#include <cstring>
#include <vector>

#include "image/device_fixture.h"
#include "cvwrapper/tqcv.h"
#include "kova/status.h"

namespace kova::testing {
namespace {

// Each test builds its tensors on handle_ and runs the operations through tqcv_, which is bound to
// that handle.
class SearchTensorTest : public DeviceTest {
protected:
    // A tensor owning host and device memory that holds `values`.
    template <typename T>
    Tensor device(const std::vector<T>& values, std::vector<int> shape, tq_data_type_e dtype) {
        Tensor t(handle_, shape, dtype, true, true);
        // Copies values.size() elements of T into host memory, so T must match the width of dtype
        // and the count must equal the size of the shape; sync_s2d then copies the host data to
        // the device.
        std::memcpy(t.sys_data(), values.data(), values.size() * sizeof(T));
        t.sync_s2d();
        return t;
    }

    template <typename T>
    static std::vector<T> values(Tensor& t) {
        // Reads the host copy only: a result held on the device needs sync_d2s first, as the
        // encode test does, or device_values.
        const T* p = static_cast<const T*>(t.sys_data());
        return std::vector<T>(p, p + t.size());
    }

    // The values in the tensor's device memory: the host copy is spoiled first, so a result that
    // reached only the host is not read back.
    template <typename T>
    static std::vector<T> device_values(Tensor& t) {
        std::memset(t.sys_data(), 0xa5, t.size() * sizeof(T));
        t.sync_d2s();
        return values<T>(t);
    }

    // handle_ is declared before tqcv_, so it is constructed first and is ready when tqcv_ is
    // built from it.
    Handle handle_{0};
    Tqcv tqcv_{handle_};
};

// Squared distances to 0, 3, 10: query 2 gives 4, 1, 64 and keeps indices 1 then 0; query 9 gives
// 81, 36, 1 and keeps 2 then 1. The inner-product form keeps the single largest product: 2 × 10 =
// 20 and 9 × 10 = 90, both at index 2.
TEST_F(SearchTensorTest, FlatFormsReturnHostOnlyResults) {
    // Database on a line at 0, 3, 10; queries at 2 and 9.
    Tensor db = device<float>({0, 3, 10}, {3, 1}, TQ_FLOAT32), db_norm = device<float>({0, 9, 100}, {1, 3}, TQ_FLOAT32);
    Tensor q = device<float>({2, 9}, {2, 1}, TQ_FLOAT32), q_norm = device<float>({4, 81}, {2}, TQ_FLOAT32);
    auto [d, i] = tqcv_.faiss_indexflatL2(q, q_norm, db, db_norm, 1, 2, 3, 2);
    EXPECT_EQ(d.shape(), (std::vector<int>{2, 2}));
    // The distances exist only in host memory, so they are read with values rather than
    // device_values.
    EXPECT_FALSE(d.is_dev_data_valid());
    EXPECT_EQ(i.dtype(), TQ_INT32);
    EXPECT_EQ(values<int>(i), (std::vector<int>{1, 0, 2, 1}));
    EXPECT_EQ(values<float>(d), (std::vector<float>{1, 4, 1, 36}));
    auto [ip_d, ip_i] = tqcv_.faiss_indexflatIP(q, db, 1, 2, 3, 1);
    EXPECT_EQ(values<int>(ip_i), (std::vector<int>{2, 2}));
    EXPECT_EQ(values<float>(ip_d), (std::vector<float>{20, 90}));
}

TEST_F(SearchTensorTest, FlatFormsCheckTypesBeforeMemory) {
    Tensor q8({2, 1}, TQ_INT8);  // host only, and of the wrong type: the type is reported
    Tensor db = device<float>({0, 3, 10}, {3, 1}, TQ_FLOAT32);
    EXPECT_THROW(tqcv_.faiss_indexflatIP(q8, db, 1, 2, 3, 1), KovaRuntimeError);
    // With the type right, a host-only float query fails on its memory instead, as
    // KovaTQImageError.
    Tensor q_host({2, 1}, TQ_FLOAT32);
    EXPECT_THROW(tqcv_.faiss_indexflatIP(q_host, db, 1, 2, 3, 1), KovaTQImageError);
}

TEST_F(SearchTensorTest, EncodeKeepsTheCallersDeviceMemoryAndReportsLibraryFailures) {
    // Two slices of one value; centroids slice 0 {0, 10}, slice 1 {-1, 1}.
    Tensor vectors = device<float>({9, -0.5f, 1, 3}, {2, 2}, TQ_FLOAT32);
    Tensor centroids = device<float>({0, 10, -1, 1}, {4}, TQ_FLOAT32);
    Tensor codes(handle_, {4}, TQ_UINT8, true, true);
    const unsigned long long address = codes.dev_data().u.device.device_addr;
    // Vector (9, -0.5) is nearest 10 and -1, giving codes 1 and 0; vector (1, 3) is nearest 0 and
    // 1, giving codes 0 and 1. codes was made with shape {4} and comes back as {2, 2} at the same
    // device address.
    ASSERT_EQ(tqcv_.faiss_indexPQ_encode(vectors, centroids, codes, 2, 2, 2, 2, 0), 0);
    EXPECT_EQ(codes.shape(), (std::vector<int>{2, 2}));
    EXPECT_EQ(codes.dtype(), TQ_UINT8);
    EXPECT_TRUE(codes.own_dev_data());
    EXPECT_EQ(codes.dev_data().u.device.device_addr, address);
    codes.sync_d2s();
    EXPECT_EQ(values<unsigned char>(codes), (std::vector<unsigned char>{1, 0, 0, 1}));
    // tqemu_fail_next makes the next call of the named library function fail once, and that
    // failure comes back as a return code, not an exception.
    tqemu_fail_next("tqcv_faiss_indexPQ_encode", 1);
    EXPECT_EQ(tqcv_.faiss_indexPQ_encode(vectors, centroids, codes, 2, 2, 2, 2, 0), KOVA_ERR_IMAGE_TQCV);
}

TEST_F(SearchTensorTest, AdcResultsOwnDeviceMemoryAndSdcWritesIntoTheCallersOutputs) {
    Tensor centroids = device<float>({0, 10, -1, 1}, {4}, TQ_FLOAT32);
    Tensor codes = device<unsigned char>({1, 0, 0, 1}, {2, 2}, TQ_UINT8);
    Tensor query = device<float>({10, 1}, {1, 2}, TQ_FLOAT32);
    // The query (10, 1) against decoded vectors (10, -1) and (0, 1) gives squared distances 0 + 4
    // = 4 and 100 + 0 = 100, so index 0 comes first.
    auto [d, i] = tqcv_.faiss_indexPQ_ADC(query, centroids, codes, 2, 2, 2, 2, 1, 2, 0);
    EXPECT_TRUE(d.own_dev_data() && d.is_dev_data_valid() && i.own_dev_data());
    EXPECT_EQ(device_values<int>(i), (std::vector<int>{0, 1}));
    EXPECT_EQ(device_values<float>(d), (std::vector<float>{4, 100}));
    // Code 2 lies past the two centroids of slice 1, and the call throws rather than returning
    // results.
    Tensor past_the_table = device<unsigned char>({1, 0, 0, 2}, {2, 2}, TQ_UINT8);
    EXPECT_THROW(tqcv_.faiss_indexPQ_ADC(query, centroids, past_the_table, 2, 2, 2, 2, 1, 2, 0), KovaRuntimeError);

    // Each slice holds a 2 × 2 table of code-to-code distances, 0 on the diagonal and 1 elsewhere.
    // Query codes (0, 1) against stored (1, 0) cost 1 + 1 = 2 and against (0, 1) cost 0, so index
    // 1 comes first.
    Tensor table = device<float>({0, 1, 1, 0, 0, 1, 1, 0}, {2, 2, 2}, TQ_FLOAT32);
    Tensor qcodes = device<unsigned char>({0, 1}, {1, 2}, TQ_UINT8);
    // The outputs are made with shape {2}; the call writes into them and reshapes indices to {1,
    // 2}.
    Tensor distances(handle_, {2}, TQ_FLOAT32, true, true), indices(handle_, {2}, TQ_INT32, true, true);
    ASSERT_EQ(tqcv_.faiss_indexPQ_SDC(qcodes, codes, table, distances, indices, 2, 2, 2, 1, 2, 0), 0);
    EXPECT_EQ(indices.shape(), (std::vector<int>{1, 2}));
    EXPECT_EQ(device_values<int>(indices), (std::vector<int>{1, 0}));
    EXPECT_EQ(device_values<float>(distances), (std::vector<float>{0, 2}));
    // A host-only tensor given as the index output is refused with KovaTQImageError.
    Tensor host_only({1, 2}, TQ_INT32);
    EXPECT_THROW(tqcv_.faiss_indexPQ_SDC(qcodes, codes, table, distances, host_only, 2, 2, 2, 1, 2, 0),
                 KovaTQImageError);
    tqemu_fail_next("tqcv_faiss_indexPQ_SDC", 1);
    EXPECT_EQ(tqcv_.faiss_indexPQ_SDC(qcodes, codes, table, distances, indices, 2, 2, 2, 1, 2, 0), KOVA_ERR_IMAGE_TQCV);
}

}  // namespace
}  // namespace kova::testing
