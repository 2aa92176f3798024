#pragma once

namespace kova {

// Which side of a graph's tensors keeps host memory synchronised around each launch.
enum IOMode { SYSI = 0, SYSO = 1, SYSIO = 2, DEVIO = 3 };

}  // namespace kova
