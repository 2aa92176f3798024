/*
 * A YOLOX single-output post-processor. The grid table is built once at construction, but only
 * after the network size is checked against the output's row count. check_batch adds a row-count
 * test to the base checks. decode_image decodes each image's rows against that grid with the
 * image's first detection threshold.
 */
#include <spdlog/spdlog.h>

#include "kova/postprocess_async.h"
#include "kova/status.h"
#include "zodezud/async_forwarders.h"
#include "zodezud/async_single_output.h"
#include "zodezud/decode_anchor_free.h"

namespace kova {

class algo_yolox_post::algo_yolox_post_cc final : public detail::SingleOutputFrame {
public:
    algo_yolox_post_cc(const std::vector<int>& shape, int network_w, int network_h, int max_queue_size)
        : SingleOutputFrame({shape, max_queue_size, "zodezud_yolox_post", false, false, true, 0}, 6),
          grid_(checked_grid(shape, network_w, network_h)) {}
    ~algo_yolox_post_cc() override { stop_worker(); }

private:
    // The grid table of a network whose grid cells are the output's rows; other sizes (a hostile
    // 2^31 - 1 would ask for gigabytes) are refused before anything is built.
    static std::vector<detail::GridCell> checked_grid(const std::vector<int>& shape, int network_w, int network_h) {
        // Counted as 64-bit, so a large network size cannot overflow the count before it is
        // compared.
        const std::int64_t cells = detail::yolox_grid_size(network_w, network_h);
        if (network_w < 1 || network_h < 1 || cells != shape[1]) {
            SPDLOG_ERROR("A {}x{} network has {} grid cells, the output shape {} rows!", network_w, network_h, cells,
                         shape[1]);
            throw KovaRuntimeError("invalid argument");
        }
        // Reached only after the size check, so an oversized table is never allocated.
        return detail::yolox_grid(network_w, network_h);
    }

    int check_batch(const std::vector<Tensor*>& tensors, const detail::PushArgs& args) override {
        // Base checks come first, and their nonzero status is returned unchanged.
        if (int status = SingleOutputFrame::check_batch(tensors, args)) return status;
        // Each decoded row indexes one grid cell, so more rows than cells is refused with a status
        // code rather than a throw.
        if (static_cast<size_t>(dim(1)) > grid_.size()) {
            SPDLOG_ERROR("Output has {} rows per image, the network input's grids only {}!", dim(1), grid_.size());
            return detail::kPostShapeMismatch;
        }
        return 0;
    }

    void decode_image(detail::BatchJob& batch, int j, std::vector<DeteObjRect>& out) override {
        // Class count is the row width less 5.
        detail::decode_yolox(image_data(batch, j), dim(1), dim(2) - 5, grid_,
                             batch.images[static_cast<size_t>(j)].dete_threshold[0], out);
    }

    const std::vector<detail::GridCell> grid_;
};

algo_yolox_post::algo_yolox_post(const std::vector<int>& shape, int network_w, int network_h, int max_queue_size)
    : _impl(std::make_unique<algo_yolox_post_cc>(shape, network_w, network_h, max_queue_size)) {}

KOVA_FORWARD_ASYNC_PUSH_SINGLE(algo_yolox_post)
KOVA_FORWARD_ASYNC_NPY(algo_yolox_post)
KOVA_FORWARD_ASYNC_RESULTS(algo_yolox_post)

}  // namespace kova
