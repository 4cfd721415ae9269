/*
 * Flattens a model's term maps into contiguous arrays with 32-bit indices and evaluates samples
 * from them. A build starts by clearing, fills the linear terms and then the quadratic rows, and
 * records the maps' identities only on success, so a failed build leaves an empty layout that
 * matches no model.
 */
#include "rida/model/flat_terms.hpp"

#include <limits>
#include <new>

namespace rida {

void FlatTerms::clear() {
    // The stored identities can stay, since matches() fails while built_ is false. The vectors
    // keep their capacity for the next build.
    built_ = false;
    needed_ = 0;
    lin_index_.clear();
    lin_coeff_.clear();
    row_index_.clear();
    row_end_.clear();
    col_.clear();
    coeff_.clear();
}

bool FlatTerms::build(const KrmxModel& model) {
    clear();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // row_end_ holds positions in col_ as 32-bit values, so the number of quadratic terms must fit
    // too.
    if (model.quadratic.size() > kMax) return false;
    try {
        lin_index_.reserve(model.linear.size());
        lin_coeff_.reserve(model.linear.size());
        col_.reserve(model.quadratic.size());
        coeff_.reserve(model.quadratic.size());
        std::uint64_t top = 0;
        for (auto it = model.linear.begin(); it != model.linear.end(); ++it) {
            if (it.key() >= kMax) {
                clear();
                return false;
            }
            lin_index_.push_back(static_cast<std::uint32_t>(it.key()));
            lin_coeff_.push_back(it.value());
            top = it.key() + 1;
        }
        bool fits = true;
        model.quadratic.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) {
            // The walk is not stopped early; once a term fails, the remaining calls just return.
            // Checking j covers i as well.
            if (!fits || j >= kMax) {  // i <= j
                fits = false;
                return;
            }
            // A change of i closes the previous row and opens a new one. Terms (0,1), (0,3), (2,5)
            // give row_index_ {0, 2}, row_end_ {2, 3} and col_ {1, 3, 5}.
            if (row_index_.empty() || row_index_.back() != i) {
                if (!row_index_.empty()) row_end_.push_back(static_cast<std::uint32_t>(col_.size()));
                row_index_.push_back(static_cast<std::uint32_t>(i));
            }
            col_.push_back(static_cast<std::uint32_t>(j));
            coeff_.push_back(v);
            if (j + 1 > top) top = j + 1;
        });
        if (!fits) {
            clear();
            return false;
        }
        // The last row has no successor to close it, so its end is written here.
        if (!row_index_.empty()) row_end_.push_back(static_cast<std::uint32_t>(col_.size()));
        needed_ = top;
    } catch (const std::bad_alloc&) {
        clear();
        return false;
    }
    linear_id_ = model.linear.identity();
    quad_id_ = model.quadratic.identity();
    built_ = true;
    return true;
}

// Aligned so that its loops' speed does not move with the size of the code linked before it: on
// some x86 cores a loop runs measurably slower when one of its branches crosses a 32-byte line.
[[gnu::aligned(64)]] std::int64_t FlatTerms::energy(const std::int64_t* x) const {
    // Unsigned: wrapping is defined, and the sum modulo 2^64 does not depend on the order.
    using U = std::uint64_t;
    U e = 0;
    for (std::size_t k = 0; k < lin_index_.size(); ++k) e += static_cast<U>(lin_coeff_[k]) * static_cast<U>(x[lin_index_[k]]);
    // t runs on across rows, since each row begins where the previous one ended.
    std::size_t t = 0;
    for (std::size_t r = 0; r < row_index_.size(); ++r) {
        const std::size_t end = row_end_[r];
        U sum = 0;
        for (; t < end; ++t) sum += static_cast<U>(coeff_[t]) * static_cast<U>(x[col_[t]]);
        // x[i] is factored out of its row: coefficients 4 and -2 with x[j] of 1 and 5 sum to -6,
        // and x[i] = 2 adds -12.
        e += sum * static_cast<U>(x[row_index_[r]]);
    }
    return static_cast<std::int64_t>(e);
}

std::size_t FlatTerms::memory_bytes() const {
    return lin_index_.capacity() * sizeof(std::uint32_t) + lin_coeff_.capacity() * sizeof(std::int64_t) +
           (row_index_.capacity() + row_end_.capacity() + col_.capacity()) * sizeof(std::uint32_t) +
           coeff_.capacity() * sizeof(std::int64_t);
}

}  // namespace rida
