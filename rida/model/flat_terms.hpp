// A model's terms laid out for evaluating many samples: the quadratic terms as rows (i, then the
// (j, coefficient) pairs of that row in contiguous arrays), the linear terms as (i, coefficient)
// pairs. Walking the tree costs a key of 16 bytes and a row check per term; this form costs 12
// bytes and one multiply-add, so repeated ENERGY on one model builds it once and reuses it.
//
// It remembers the identity of the maps it was built from, so `matches` tells whether it still
// describes a model: any change to the model's terms makes it stale.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rida/model/model.hpp"

namespace rida {

class FlatTerms {
public:
    // Whether the model's terms can be laid out (every index below 2^32) and the layout fits in
    // memory; false leaves *this empty.
    bool build(const KrmxModel& model);
    bool matches(const KrmxModel& model) const {
        return built_ && linear_id_ == model.linear.identity() && quad_id_ == model.quadratic.identity();
    }
    void clear();

    // The largest index any term uses plus one (0 with no terms).
    std::uint64_t needed_len() const { return needed_; }
    // The energy of x, which must hold at least needed_len() values.
    std::int64_t energy(const std::int64_t* x) const;
    std::size_t memory_bytes() const;

    // The layout itself, for kernels that evaluate many samples at once (energies.cpp): the
    // linear terms, then the rows, row r being (row_index[r], the (col, coeff) entries up to
    // row_end[r]).
    std::span<const std::uint32_t> lin_index() const { return lin_index_; }
    std::span<const std::int64_t> lin_coeff() const { return lin_coeff_; }
    std::span<const std::uint32_t> row_index() const { return row_index_; }
    std::span<const std::uint32_t> row_end() const { return row_end_; }
    std::span<const std::uint32_t> col() const { return col_; }
    std::span<const std::int64_t> coeff() const { return coeff_; }

private:
    bool built_ = false;
    TermMapIdentity linear_id_;
    TermMapIdentity quad_id_;
    std::uint64_t needed_ = 0;
    std::vector<std::uint32_t> lin_index_;
    std::vector<std::int64_t> lin_coeff_;
    std::vector<std::uint32_t> row_index_;  // i of each row
    std::vector<std::uint32_t> row_end_;    // one past the row's last entry in col_/coeff_
    std::vector<std::uint32_t> col_;
    std::vector<std::int64_t> coeff_;
};

}  // namespace rida
