// krelt run --samples: statistics of samples against the constraint records of each model output
// (as KrmxModel.constraint_stats computes them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rida/support/expected.hpp"
#include "rida/vm/machine.hpp"

namespace krelt {

// Samples read from JSON: an array of samples (arrays of integers) or an object
// {"samples": [...], "num_occurrences": [...]}; rows of one width.
struct Samples {
    std::vector<std::int64_t> values;  // row-major
    std::size_t count = 0;
    std::size_t width = 0;
    std::optional<std::vector<std::int64_t>> occurrences;
};
rida::Expected<Samples, std::string> samples_from_json(const nlohmann::json& doc);

// One entry per output slot: for a model whose size is the samples' width and whose records
// name variables within it, {"broken": [...], "mean_violation": [...], "max_violation": [...]}
// in record order (a NaN share, with no sample, as null); null for anything else.
nlohmann::ordered_json stats_json(const rida::vm::Machine& machine, const Samples& samples);

}  // namespace krelt
