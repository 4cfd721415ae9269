// A model's terms as flat arrays, both ways: written out in key order into caller-provided
// arrays, and added from columns of indices and coefficients (as if added one by one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rida/model/int_column.hpp"
#include "rida/model/model.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// Writes the linear terms (linear_size() of them) / quadratic terms (quadratic_size(), i <= j)
// in key order.
void write_linear_arrays(const KrmxModel& model, std::uint64_t* indices, std::int64_t* values);
// What a hand-over to other tools checks of the quadratic terms, gathered while they are written:
// the smallest and largest coefficient, the largest column index and how many terms are (i, i).
struct QuadraticSummary {
    std::int64_t min_value = 0;
    std::int64_t max_value = 0;
    std::uint64_t max_col = 0;
    std::size_t diagonal = 0;
};
QuadraticSummary write_quadratic_arrays(const KrmxModel& model, std::uint64_t* rows, std::uint64_t* cols,
                                        std::int64_t* values);

// Why a set of columns was refused, and where: the argument ("linear", "quadratic"), the
// column within it ("indices", "rows", ...) and the first offending position.
struct TermArrayError {
    enum class Kind : std::uint8_t {
        LengthMismatch,  // `column` is shorter or longer than the argument's first column
        Negative,        // an index below 0
        BeyondSize,      // a linear index not below the model's size
        NotInt64,        // a coefficient above INT64_MAX
    };
    Kind kind = Kind::Negative;
    const char* argument = "";
    const char* column = "";
    std::size_t position = 0;
    std::uint64_t first_len = 0;  // LengthMismatch: the first column's length
    std::uint64_t bits = 0;       // the offending element as read (IntColumn::bits)
    std::uint64_t size = 0;       // BeyondSize: the model's size

    std::string message() const;
};

// The columns of one argument: indices and values (linear), or rows, cols and values (quadratic;
// `cols` unused for linear).
struct TermColumns {
    IntColumn first;
    IntColumn second;
    IntColumn values;
};

// Checks every column of `linear` and `quadratic` (either may be null), then adds their terms to
// `model` exactly as ADDLINE and ADDQUAD would one by one: repeated keys summed with wrap-around,
// (j, i) stored as (i, j), zero sums dropped. Linear indices must lie below the model's size
// (ADDLINE's rule); quadratic indices need only be non-negative (ADDQUAD's). On an error the model
// is untouched; std::bad_alloc may leave it partly filled, so build into a fresh model.
// Each element of the columns is read exactly once (into a copy): columns that another thread
// writes meanwhile give some mix of old and new values, never an inconsistent model.
Expected<void, TermArrayError> add_term_arrays(KrmxModel& model, const TermColumns* linear, const TermColumns* quadratic);

}  // namespace rida
