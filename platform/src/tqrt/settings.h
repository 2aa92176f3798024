#pragma once
// Settings of the emulated TPU, read from the environment.

namespace tqrt {

// Compute threads of one emulated TPU: TQEMU_TPU_THREADS (1 to 256, default 1), read at every call. One
// thread per device lets several emulated devices scale across the host's cores.
int compute_threads();

}  // namespace tqrt
