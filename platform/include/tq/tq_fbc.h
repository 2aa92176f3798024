#ifndef TQ_TQ_FBC_H
#define TQ_TQ_FBC_H

/*
 * The compressed NV12 layout ("frame-buffer compression") of the emulated hardware codecs, for the
 * sibling platform libraries (the decoders write it, the image unit reads it). C++ only.
 *
 * A compressed image of w x h (w and h even) has four buffers, in the order FORMAT_COMPRESSED
 * planes take them:
 *   0 luma:   h rows of w bytes
 *   1 chroma: h / 2 rows of w bytes, Cb and Cr interleaved
 *   2 luma row table:   one 16-byte entry per luma row
 *   3 chroma row table: one 16-byte entry per chroma row
 * A table entry is four little-endian 32-bit words: tag ("TQFY" luma, "TQFC" chroma), row index,
 * byte offset of the row in its buffer, byte length of the row. Rows lie in natural order; a
 * reader checks every entry before use, so buffers attached in another order are refused.
 */

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tq_fbc {

constexpr uint32_t kLumaTag = 0x59465154u;    // "TQFY"
constexpr uint32_t kChromaTag = 0x43465154u;  // "TQFC"
constexpr int kEntryBytes = 16;

struct RowEntry {
    uint32_t tag;
    uint32_t row;
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(RowEntry) == kEntryBytes, "row entries are 16 bytes");

inline size_t table_bytes(int rows) { return static_cast<size_t>(rows) * kEntryBytes; }

inline void write_table(void* table, uint32_t tag, int rows, int pitch) {
    auto* entries = static_cast<RowEntry*>(table);
    for (int r = 0; r < rows; ++r) {
        entries[r] = RowEntry{tag, static_cast<uint32_t>(r), static_cast<uint32_t>(r) * static_cast<uint32_t>(pitch),
                              static_cast<uint32_t>(pitch)};
    }
}

// True when `table` (of `size` bytes) describes `rows` rows of `pitch` bytes with `tag`.
inline bool check_table(const void* table, size_t size, uint32_t tag, int rows, int pitch) {
    if (table == nullptr || rows < 0 || size < table_bytes(rows)) return false;
    const auto* bytes = static_cast<const unsigned char*>(table);
    for (int r = 0; r < rows; ++r) {
        RowEntry e;
        std::memcpy(&e, bytes + static_cast<size_t>(r) * kEntryBytes, sizeof e);
        if (e.tag != tag || e.row != static_cast<uint32_t>(r) ||
            e.offset != static_cast<uint32_t>(r) * static_cast<uint32_t>(pitch) ||
            e.length != static_cast<uint32_t>(pitch)) {
            return false;
        }
    }
    return true;
}

}  // namespace tq_fbc

#endif
