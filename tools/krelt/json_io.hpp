// krelt's use of nlohmann::json: reading --calldata and writing run results in krelt's layout.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rida/support/expected.hpp"

namespace krelt {

// The whole text must be one JSON value. An integer literal beyond the 64-bit ranges is kept as
// a NaN float (see is_big_int) so that it is not mistaken for a number with a fraction.
rida::Expected<nlohmann::json, std::string> parse_json(std::string_view text);

// True for an integer literal that fit neither int64 nor uint64.
bool is_big_int(const nlohmann::json& v);

// One line, members in insertion order, with ", " and ": " as separators: the layout krelt has
// always printed, which dump() offers only without the blanks.
std::string to_text(const nlohmann::ordered_json& v);

}  // namespace krelt
