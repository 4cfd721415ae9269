// A small JSON reader and writer for krelt: enough for calldata in and run results out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rida/support/expected.hpp"

namespace krelt {

struct Json {
    // BigInt: an integer literal outside the signed 64-bit range (kept apart so the caller can
    // word the refusal); Float: any number with a fraction or exponent.
    enum class Kind : std::uint8_t { Null, Bool, Int, BigInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string text;  // String
    std::vector<Json> items;  // Array
    // Object members in source order, as two parallel lists (a pair would need Json complete).
    std::vector<std::string> keys;
    std::vector<Json> values;

    const Json* member(std::string_view name) const {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == name) return &values[i];
        return nullptr;
    }
};

// The whole text must be one JSON value (surrounding blanks allowed). The error names the byte
// offset of the problem.
rida::Expected<Json, std::string> parse_json(std::string_view text);

// Writers that append to `out`.
void write_string(std::string& out, std::string_view s);

}  // namespace krelt
