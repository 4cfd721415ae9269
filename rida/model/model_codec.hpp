// A compact, versioned binary form of models and samples (what pickling stores), and its
// decoder, which treats its input as untrusted: every count is checked against the bytes left
// before anything is reserved, so a payload can never make it allocate more than its own length
// justifies.
//
// Layout (integers as LEB128 varints, signed ones zigzag-encoded first):
//   magic "KRMX" (model) or "KRSX" (sample), version byte (models 2 or 3, samples 1), domain byte (0 binary, 1 spin,
//   2 discrete) and, for discrete, k; rows; cols.
//   Model: size, linear count, quadratic count; each linear term as the gap from the previous
//   index (the first index itself; the gap less one after it) and its coefficient; each
//   quadratic term as the step of i from the previous term's i (i itself first), then j as the
//   gap from the previous j less one within a row or as j - i when the row starts, and the
//   coefficient.
//   Model, version 2 and 3: the offset, the number of constraint records, then each record as
//   kind byte, sense byte, pos, weight, rhs, offset, variable count, the variables, the
//   coefficients (none for a product), slack first, slack count. Version 1 (no such tail) still
//   decodes, as offset 0 without records.
//   Model, version 3: after the records, a count of sections (at least one) and each section as
//   tag, byte length and payload, tags ascending; tag 1 holds the labels' text
//   (variable_labels.hpp), tag 2 the tables a caller attached (records' labels and integer
//   variables, see write_tables in the source; decoded through the same checks as a caller's
//   layouts). A model without sections is written as version 2.
//   Sample: length, then the values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rida/model/model.hpp"
#include "rida/support/expected.hpp"

namespace rida {

struct CodecError {
    std::string message;
};

std::vector<std::uint8_t> encode_model(const KrmxModel& model);
std::vector<std::uint8_t> encode_sample(const KrmxSample& sample);

Expected<KrmxModel, CodecError> decode_model(std::span<const std::uint8_t> data);
Expected<KrmxSample, CodecError> decode_sample(std::span<const std::uint8_t> data);

}  // namespace rida
