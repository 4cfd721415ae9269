// The tables' flat layouts checked against a model and attached, and samples decoded through
// the integer table (see model_tables.hpp for the layouts).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "rida/model/model.hpp"
#include "rida/model/model_tables.hpp"
#include "rida/model/row_feed.hpp"
#include "rida/support/expected.hpp"

namespace rida {

struct TableError {
    std::string message;
};

// Checks an integers layout against `model` (binary domain; bits below its size, each bit in
// one variable at most; bounds and coefficients as the encoding defines them; each family's
// indices exactly 0 .. count-1, or one single variable) and returns the model's tables with
// those integers; the error names the first fault and its place in the layout.
Expected<ModelTables, TableError> build_integers(const KrmxModel& model, std::span<const std::int64_t> layout,
                                                 std::span<const std::string> names);
// Checks a labels layout against the model's records (`by_pos`: keys are instruction byte
// offsets, a key without records names none; otherwise record indices below the record count;
// a key at most once) and returns the model's tables with those labels.
Expected<ModelTables, TableError> build_labels(const KrmxModel& model, std::span<const std::int64_t> layout,
                                               std::span<const std::string> names, bool by_pos);

// The value an encoding gives its bits (a bit reads as set when its value is not 0): binary and
// unary lo + sum coef * bit; one_hot lo + coef of the first set bit (lo when none is set);
// domain_wall lo + the number of set bits (a broken wall too).
std::int64_t decode_value(IntEncoding e, std::int64_t lo, std::span<const std::uint64_t> bits,
                          std::span<const std::int64_t> coefs, const std::int64_t* x);

// Writes every sample's integers: for family f, out[f][row * count_f + index]. The bits must lie
// below the samples' width (the caller checked the model's size).
void decode_integers(const ModelTables& tables, const RowFeed& feed, std::span<std::int64_t* const> out);

}  // namespace rida
