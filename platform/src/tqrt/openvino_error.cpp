#include "openvino_error.h"

#include <sstream>

namespace tqrt {

std::string openvino_reason(const std::exception& e) {
    std::istringstream lines(e.what());
    std::string line, reason;
    while (std::getline(lines, line)) {
        // "Exception from src/...:105:" and "Check '...' failed at src/...:" only say where.
        if (line.empty() || line.rfind("Exception from ", 0) == 0 || line.rfind("Check '", 0) == 0) continue;
        reason += (reason.empty() ? "" : " ") + line;
    }
    return reason.empty() ? e.what() : reason;
}

}  // namespace tqrt
