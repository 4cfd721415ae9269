// Samples read against a model's constraint records: how far each sample is from meeting each
// constraint, whether it meets them all, and the part of its energy the penalty terms make.
// All on the raw values, whatever the domain, so the constraint checks are exact where a
// penalty's expansion (x * x = x) is not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rida/model/model.hpp"
#include "rida/model/row_feed.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// A record that names a variable (listed or slack) at or beyond the model's size.
struct RecordRangeError {
    std::size_t record = 0;
    std::uint64_t variable = 0;
    std::uint64_t size = 0;
};

// The first record, in order, that names a variable beyond the size (listed before slack).
Expected<void, RecordRangeError> check_records(const KrmxModel& model);

// Row r of the samples is x[r * row_stride .. + model.size). Every function below assumes
// check_records passed.
//
// out[r * records + n]: how far sample r is from meeting record n, 0 exactly when it holds:
// |lhs - rhs| for "==", the excess for "<=", the shortfall for ">=", |y - x[i] * x[j]| for a
// product; lhs wraps like the terms, the distance saturates at the largest int64.
void constraint_violations(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                           std::int64_t* out);
// out[r]: 1 when sample r meets every record, else 0.
void constraint_feasible(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                         std::uint8_t* out);
// out[r]: the sum over records of the energy the record's instruction added to the terms at
// sample r (wrapping), so energy - penalty energy is what the other terms make.
void penalty_energies(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                      std::int64_t* out);

// The same three over rows handed in pieces (row_feed.hpp): each prepares the records once,
// and the results of a piece follow the previous pieces' in out.
void constraint_violations(const KrmxModel& model, const RowFeed& feed, std::int64_t* out);
void constraint_feasible(const KrmxModel& model, const RowFeed& feed, std::uint8_t* out);
void penalty_energies(const KrmxModel& model, const RowFeed& feed, std::int64_t* out);

// The term updates taking one record's penalty off makes (its variables and slack, and their
// pairs; saturating).
std::uint64_t record_updates(const RecordHead& h);

// The term updates without_penalties makes (saturating): a caller can refuse records that
// would cost far more than the model's terms justify (a hostile binary form).
std::uint64_t penalty_updates(const KrmxModel& model);

// The model without what its records' instructions added: each record's terms taken off again
// (exactly, wrapping, so the slack variables' terms vanish), its dropped constant taken off the
// offset, and no records. Assumes check_records passed. May throw std::bad_alloc.
KrmxModel without_penalties(const KrmxModel& model);

}  // namespace rida
