// Register values to and from krelt's JSON: calldata in (--calldata), output slots out (run).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rida/support/expected.hpp"
#include "rida/vm/regval.hpp"

namespace krelt {

// A JSON array of calldata entries, converted as Vm.set_calldata converts Python values:
// integer (or true/false) -> int, array of integers -> vector, null -> unset, and the objects
// that value_json writes for models and samples. The error is the message to show, with the
// note Vm.set_calldata adds for an entry it refuses.
struct CalldataError {
    std::string message;
    std::optional<std::string> note;
};
rida::Expected<std::vector<rida::vm::RegVal>, CalldataError> calldata_from_json(const nlohmann::json& doc);

// The JSON form of a register value: null, an integer, an array, or an object
// {"type": "model" | "sample", ...}, members in the order krelt prints them.
nlohmann::ordered_json value_json(const rida::vm::RegVal& value);

}  // namespace krelt
