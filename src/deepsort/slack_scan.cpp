#include "deepsort/slack_scan.h"

namespace {

using Cost = std::int64_t;

// Few rows qualify. The blocks that may hold one are marked first, without branches, 64 at a time;
// each marked block is tested as a whole before any row is picked out.
inline std::size_t scan(const Cost* column, Cost column_sub, const Cost* bound, const Cost* block_min,
                        const Cost* block_bound, std::size_t n, int* rows) {
    const std::size_t blocks = (n + kScanBlockRows - 1) / kScanBlockRows;
    std::size_t count = 0;
    for (std::size_t first_block = 0; first_block < blocks; first_block += 64) {
        const std::size_t group = blocks - first_block < 64 ? blocks - first_block : 64;
        std::uint64_t marked = 0;
        for (std::size_t b = 0; b < group; ++b)
            marked |= std::uint64_t{block_min[first_block + b] - column_sub <= block_bound[first_block + b]} << b;
        for (; marked != 0; marked &= marked - 1) {
            const std::size_t begin = (first_block + __builtin_ctzll(marked)) * kScanBlockRows;
            const std::size_t end = begin + kScanBlockRows < n ? begin + kScanBlockRows : n;
            int any = 0;
            for (std::size_t r = begin; r < end; ++r) any |= column[r] - column_sub <= bound[r];
            if (!any) continue;
            for (std::size_t r = begin; r < end; ++r)
                if (column[r] - column_sub <= bound[r]) rows[count++] = static_cast<int>(r);
        }
    }
    return count;
}

// Flattening compiles the loops into each entry for that entry's instruction set.
__attribute__((flatten, target("avx2"))) std::size_t scan_avx2(const Cost* column, Cost column_sub,
                                                               const Cost* bound, const Cost* block_min,
                                                               const Cost* block_bound, std::size_t n, int* rows) {
    return scan(column, column_sub, bound, block_min, block_bound, n, rows);
}
__attribute__((flatten)) std::size_t scan_baseline(const Cost* column, Cost column_sub, const Cost* bound,
                                                   const Cost* block_min, const Cost* block_bound, std::size_t n,
                                                   int* rows) {
    return scan(column, column_sub, bound, block_min, block_bound, n, rows);
}

}  // namespace

std::size_t rows_within_bound(const Cost* column, Cost column_sub, const Cost* bound, const Cost* block_min,
                              const Cost* block_bound, std::size_t n, int* rows) {
    // Picked at the first call rather than by a load-time resolver, which would run before a
    // sanitizer's runtime is ready.
    static const auto entry = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? scan_avx2 : scan_baseline;
    }();
    return entry(column, column_sub, bound, block_min, block_bound, n, rows);
}
