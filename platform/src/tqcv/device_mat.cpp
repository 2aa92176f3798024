// Matrices in emulated device memory: the cards, an OpenCV allocator per device, decoding into
// device memory and images wrapping such matrices.

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "image_private.h"
#include "tq/emu.h"
#include "tq/emu_internal.h"
#include "tq/tqcv_mat.h"

namespace {

// One device allocation behind a matrix.
struct DeviceBlock {
    // Card that made the allocation; it is also the card that frees it.
    tq_handle_t handle;
    // Descriptor passed back to tq_free_device and read for the device address.
    tq_mem_desc_t mem;
};

// OpenCV allocator that places matrix data in emulated device memory of one device, with a host
// pointer mapped to it so ordinary cv::Mat code reads and writes it.
class DeviceAllocator : public cv::MatAllocator {
public:
    explicit DeviceAllocator(int devid) : devid_(devid) {}

    // Steps are computed from the innermost dimension outward, unless caller data comes with
    // explicit steps. Example: 3x4 CV_8UC3 gives step[1] = 3, step[0] = 12, total 36 bytes.
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) {
                if (data0 != nullptr && step[i] != cv::Mat::AUTO_STEP) {
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<size_t>(sizes[i]);
        }
        auto* u = new cv::UMatData(this);
        u->size = total;
        // The handle stays null here, so deallocate frees only the UMatData, never the caller's
        // memory.
        if (data0 != nullptr) {  // caller memory: no device address
            u->data = u->origdata = static_cast<uchar*>(data0);
            u->flags |= cv::UMatData::USER_ALLOCATED;
            return u;
        }
        DeviceBlock block{cv::tqcv::getCard(devid_), {}};
        void* host = nullptr;
        // Zero and sizes above UINT_MAX are refused because the device call takes an unsigned int;
        // u is deleted before CV_Error throws.
        if (block.handle == nullptr || total == 0 || total > UINT_MAX ||
            tq_malloc_device_byte(block.handle, &block.mem, static_cast<unsigned int>(total)) != TQ_SUCCESS) {
            delete u;
            CV_Error(cv::Error::StsNoMem, "no device memory for the matrix");
        }
        // The device block is freed if no host pointer can be obtained, so a failed allocation
        // leaves nothing behind.
        if (tqemu_resolve_mem(block.handle, block.mem, &host) != TQ_SUCCESS) {
            tq_free_device(block.handle, block.mem);
            delete u;
            CV_Error(cv::Error::StsNoMem, "device memory of the matrix cannot be reached");
        }
        u->data = u->origdata = static_cast<uchar*>(host);
        // A heap copy of the block rides in u->handle until deallocate frees both.
        u->handle = new DeviceBlock(block);
        return u;
    }

    // The memory already exists after the first allocate, so this only reports whether u is
    // present.
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        if (auto* block = static_cast<DeviceBlock*>(u->handle)) {
            tq_free_device(block->handle, block->mem);
            delete block;
        }
        delete u;
    }

private:
    int devid_;
};

// True when the matrix owns device memory of `devid`'s allocator.
const DeviceBlock* block_of(const cv::Mat& mat) {
    // Any DeviceAllocator qualifies, whatever its device; caller-supplied data wrapped by it
    // yields null because its handle is unset.
    if (mat.u == nullptr || dynamic_cast<const DeviceAllocator*>(mat.u->currAllocator) == nullptr) return nullptr;
    return static_cast<const DeviceBlock*>(mat.u->handle);
}

// Only 8-bit 1-, 3- and 4-channel matrices map to image formats; -1 makes toTQI report not
// supported.
int image_format_of(int type) {
    switch (type) {
        case CV_8UC1: return FORMAT_GRAY;
        case CV_8UC3: return FORMAT_BGR_PACKED;
        case CV_8UC4: return FORMAT_ABGR_PACKED;
        default: return -1;
    }
}

}  // namespace

namespace cv {
namespace tqcv {

namespace {

// The process-lifetime card handles and matrix allocators, one per device, made on first use. Never
// destroyed: matrices may be released during process exit, after static destructors ran.
struct Cards {
    // Guards both arrays; getCard and deviceAllocator take it separately, since std::mutex is not
    // recursive.
    std::mutex mutex;
    std::array<tq_handle_t, TQEMU_MAX_DEVICES> handles{};
    std::array<std::unique_ptr<DeviceAllocator>, TQEMU_MAX_DEVICES> allocators;

    static Cards& instance() {
        static Cards* cards = new Cards;
        return *cards;
    }
};

}  // namespace

// Opens the card on first use; a failed request leaves the slot null so a later call tries again.
// Out-of-range ids return null.
tq_handle_t getCard(int devid) {
    if (devid < 0 || devid >= TQEMU_MAX_DEVICES) return nullptr;
    Cards& cards = Cards::instance();
    std::lock_guard<std::mutex> lock(cards.mutex);
    if (cards.handles[devid] == nullptr && tq_dev_request(&cards.handles[devid], devid) != TQ_SUCCESS) {
        cards.handles[devid] = nullptr;
    }
    return cards.handles[devid];
}

cv::MatAllocator* deviceAllocator(int devid) {
    // Checked before locking, since getCard takes the same mutex itself.
    if (getCard(devid) == nullptr) return nullptr;
    Cards& cards = Cards::instance();
    std::lock_guard<std::mutex> lock(cards.mutex);
    if (!cards.allocators[devid]) cards.allocators[devid] = std::make_unique<DeviceAllocator>(devid);
    return cards.allocators[devid].get();
}

bool deviceMemory(const cv::Mat& mat, DeviceMemory* info) {
    const DeviceBlock* block = block_of(mat);
    if (block == nullptr || info == nullptr) return false;
    info->handle = block->handle;
    info->device_addr = block->mem.u.device.device_addr;
    // Non-zero for submatrices whose data starts inside the allocation.
    info->offset = static_cast<size_t>(mat.data - mat.u->data);
    info->size = block->mem.size;
    return true;
}

// Any previous contents are released first; on failure the matrix is left empty and false is
// returned.
bool create(cv::Mat& mat, int rows, int cols, int type, int devid) {
    mat.release();
    cv::MatAllocator* allocator = deviceAllocator(devid);
    if (allocator == nullptr) return false;
    mat.allocator = allocator;
    try {
        mat.create(rows, cols, type);
    } catch (const cv::Exception&) {
        mat.release();
        return false;
    }
    return true;
}

// Decodes straight into device memory of devid. An unavailable device or a decode error returns an
// empty matrix, and dst receives the same result.
cv::Mat imdecode(cv::InputArray buf, int flags, cv::Mat* dst, int devid) {
    cv::Mat decoded;
    cv::MatAllocator* allocator = deviceAllocator(devid);
    if (allocator != nullptr) {
        decoded.allocator = allocator;
        try {
            cv::imdecode(buf, flags, &decoded);
        } catch (const cv::Exception&) {
            decoded.release();
        }
        // Orientation fixes may leave the picture in host memory: move it to the device then.
        if (!decoded.empty() && block_of(decoded) == nullptr) {
            cv::Mat device;
            // If the device copy cannot be made, device stays empty and so does the result.
            if (create(device, decoded.rows, decoded.cols, decoded.type(), devid)) decoded.copyTo(device);
            decoded = device;
        }
    }
    if (dst != nullptr) *dst = decoded;
    return decoded;
}

cv::Mat imread(const std::string& filename, int flags, int devid) {
    std::ifstream file(filename, std::ios::binary);
    const std::vector<uchar> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A read error other than end of file, or an empty file, returns an empty matrix.
    if (!file.good() && !file.eof()) return cv::Mat();
    if (bytes.empty()) return cv::Mat();
    return imdecode(bytes, flags, nullptr, devid);
}

// Only attach mode is handled: a 2D device-backed matrix of a supported type becomes an image
// whose single plane points at the matrix's device address plus offset, spanning step[0] * rows
// bytes. Returns 0 on success; the image is destroyed if attaching fails.
int toTQI(cv::Mat& mat, tq_image* image, bool attach) {
    if (image == nullptr || !attach || mat.empty() || mat.dims != 2) return TQ_ERR_PARAM;
    const int format = image_format_of(mat.type());
    DeviceMemory memory;
    if (format < 0 || !deviceMemory(mat, &memory)) return TQ_ERR_NOT_SUPPORTED;
    // Only the first plane's stride is set; the others stay zero.
    int stride[TQ_IMAGE_MAX_PLANES] = {static_cast<int>(mat.step[0])};
    tq_image created{};
    if (tq_status_t s = tq_image_create(memory.handle, mat.rows, mat.cols, static_cast<tq_image_format_ext>(format),
                                        DATA_TYPE_EXT_1N_BYTE, &created, stride);
        s != TQ_SUCCESS) {
        return s;
    }
    tq_mem_desc_t plane = tq_mem_from_device(memory.device_addr + memory.offset,
                                             static_cast<unsigned int>(mat.step[0] * mat.rows));
    if (tq_status_t s = tq_image_attach(created, &plane); s != TQ_SUCCESS) {
        tq_image_destroy(created);
        return s;
    }
    *image = created;
    return 0;
}

}  // namespace tqcv
}  // namespace cv
