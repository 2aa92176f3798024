// Times one YOLOX output's decode, NMS and map back on the caller's thread, through
// the same functions the asynchronous post-processor's worker calls. The output is
// read from a file of float32 values (rows * (5 + classes), row-major). Prints the
// median seconds per output, then one kept box per line: x1 y1 x2 y2 class score.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "kova/detection.h"
#include "zodezud/decode_anchor_free.h"
#include "zodezud/map_back.h"

namespace {

struct Job {
    int rows;
    int classes;
    float threshold;
    float nms_threshold;
    kova::detail::Letterbox letterbox;
};

// One output as the worker handles it: fresh candidate and result lists, decode, NMS, map back.
std::vector<kova::DeteObjRect> post_process(const float* data, const Job& job,
                                            const std::vector<kova::detail::GridCell>& grid) {
    std::vector<kova::DeteObjRect> candidates;
    std::vector<int> kept;
    kova::detail::decode_yolox(data, job.rows, job.classes, grid, job.threshold, candidates);
    kova::kova_algo_nms_sorted_bboxes(candidates, kept, job.nms_threshold);
    std::vector<kova::DeteObjRect> boxes;
    boxes.reserve(kept.size());
    const kova::detail::BackScale back = kova::detail::back_scale(job.letterbox);
    for (int k : kept)
        boxes.push_back(kova::detail::map_back(candidates[static_cast<size_t>(k)], back, kova::detail::MapBackForm::sized));
    return boxes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 15) {
        std::fprintf(stderr,
                     "usage: %s output.bin rows classes network_w network_h threshold nms ost_w ost_h "
                     "start_x start_y resized_w resized_h repeats\n",
                     argv[0]);
        return 2;
    }
    auto arg = [&](int i) { return std::atoi(argv[i]); };
    const Job job{arg(2), arg(3), std::strtof(argv[6], nullptr), std::strtof(argv[7], nullptr),
                  {arg(8), arg(9), arg(10), arg(11), arg(12), arg(13)}};
    const int repeats = arg(14);
    const auto grid = kova::detail::yolox_grid(arg(4), arg(5));
    if (job.rows < 1 || job.classes < 1 || repeats < 1 || static_cast<size_t>(job.rows) > grid.size()) return 2;
    std::vector<float> output(static_cast<size_t>(job.rows) * (job.classes + 5));
    std::ifstream in(argv[1], std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(output.data()), static_cast<std::streamsize>(output.size() * sizeof(float))))
        return 2;

    std::vector<kova::DeteObjRect> boxes;
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(repeats));
    for (int r = 0; r < repeats; ++r) {
        const auto begin = std::chrono::steady_clock::now();
        boxes = post_process(output.data(), job, grid);
        samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    std::printf("%.9f\n", samples[samples.size() / 2]);
    for (const auto& box : boxes) {
        const auto [x1, y1, x2, y2, cls, score] = kova::to_detection_tuple(box);
        std::printf("%d %d %d %d %d %.9g\n", x1, y1, x2, y2, cls, static_cast<double>(score));
    }
    return 0;
}
