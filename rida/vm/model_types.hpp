// The model and sample value types as the machine sees them.
#pragma once

// Placeholder until the model types land: just enough shape for the machine to compile.
#include <cstdint>
#include <vector>

namespace rida {
struct KrmxModel {
    std::uint64_t size = 0;
};
struct KrmxSample {
    std::vector<std::int64_t> values;
};
}  // namespace rida
