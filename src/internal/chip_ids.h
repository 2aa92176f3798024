#pragma once

// Chip ids the device reports; a few paths differ by chip.
namespace kova::detail {

inline constexpr unsigned int kChipTQ7310 = 0x7310;
inline constexpr unsigned int kChipTQ7330 = 0x7330;
inline constexpr unsigned int kChipTQ7350 = 0x7350b400;

}  // namespace kova::detail
