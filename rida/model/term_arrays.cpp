#include "rida/model/term_arrays.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "rida/model/term_sort.hpp"

namespace rida {

void write_linear_arrays(const KrmxModel& model, std::uint64_t* indices, std::int64_t* values) {
    std::size_t at = 0;
    model.linear.for_each_run([&](const std::uint64_t* keys, const std::int64_t* vals, int count) {
        const auto n = static_cast<std::size_t>(count);
        std::memcpy(indices + at, keys, n * sizeof(std::uint64_t));
        std::memcpy(values + at, vals, n * sizeof(std::int64_t));
        at += n;
    });
}

QuadraticSummary write_quadratic_arrays(const KrmxModel& model, std::uint64_t* rows, std::uint64_t* cols,
                                        std::int64_t* values) {
    QuadraticSummary sum;
    if (model.quadratic_size() == 0) return sum;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
    std::uint64_t max_col = 0;
    std::size_t diagonal = 0;
    std::size_t at = 0;
    model.quadratic.for_each_run([&](const auto* keys, const std::int64_t* vals, int count) {
        for (int k = 0; k < count; ++k) {
            const std::uint64_t i = index_i(keys[k]), j = index_j(keys[k]);
            const std::int64_t v = vals[k];
            rows[at + static_cast<std::size_t>(k)] = i;
            cols[at + static_cast<std::size_t>(k)] = j;
            values[at + static_cast<std::size_t>(k)] = v;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            max_col = j > max_col ? j : max_col;
            diagonal += i == j;
        }
        at += static_cast<std::size_t>(count);
    });
    sum.min_value = lo;
    sum.max_value = hi;
    sum.max_col = max_col;
    sum.diagonal = diagonal;
    return sum;
}

std::string TermArrayError::message() const {
    const std::string where = std::string(argument) + " " + column;
    const std::string at = where + "[" + std::to_string(position) + "]";
    switch (kind) {
        case Kind::LengthMismatch:
            return std::string(argument) + ": " + column + " has length " + std::to_string(bits) + ", expected " +
                   std::to_string(first_len);
        case Kind::Negative:
            return at + " = " + std::to_string(static_cast<std::int64_t>(bits)) + " is negative";
        case Kind::BeyondSize:
            return at + " = " + std::to_string(bits) + " is not below the model's size " + std::to_string(size);
        case Kind::NotInt64:
            return at + " = " + std::to_string(bits) + " does not fit int64";
    }
    return where;
}

namespace {

using Error = TermArrayError;

Expected<void, Error> check_length(const IntColumn& c, std::size_t first_len, const char* argument, const char* column) {
    if (c.len == first_len) return {};
    return unexpected(Error{Error::Kind::LengthMismatch, argument, column, 0, first_len, c.len, 0});
}

}  // namespace

namespace {

// A column's 64-bit patterns, copied once into memory of our own: the column may be a caller's
// array that another thread writes meanwhile, and the checks and the sort's passes below must all
// see the same values (a sort that counted one set of keys and placed another would write past
// its buffers).
class Words {
public:
    explicit Words(const IntColumn& c) : signed_(c.is_signed()), u64_(c.kind == IntColumn::Kind::U64) {
        // Left uninitialised: written in full right away.
        owned_ = std::make_unique_for_overwrite<std::uint64_t[]>(c.len);
        if (c.plain64()) {
            if (c.len > 0) std::memcpy(owned_.get(), c.data, c.len * sizeof(std::uint64_t));
        } else {
            for (std::size_t k = 0; k < c.len; ++k) owned_[k] = c.bits(k);
        }
    }
    const std::uint64_t* data() const { return owned_.get(); }
    bool is_signed() const { return signed_; }
    bool is_u64() const { return u64_; }

private:
    bool signed_;
    bool u64_;
    std::unique_ptr<std::uint64_t[]> owned_;
};

// Every index non-negative and, when `bound` is given, below it.
Expected<void, Error> check_indices(const Words& w, std::size_t n, const char* argument, const char* column,
                                    std::optional<std::uint64_t> bound) {
    const std::uint64_t* p = w.data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t b = p[k];
        if (w.is_signed() && static_cast<std::int64_t>(b) < 0)
            return unexpected(Error{Error::Kind::Negative, argument, column, k, 0, b, 0});
        if (bound && b >= *bound) return unexpected(Error{Error::Kind::BeyondSize, argument, column, k, 0, b, *bound});
    }
    return {};
}

Expected<void, Error> check_values(const Words& w, std::size_t n, const char* argument) {
    if (!w.is_u64()) return {};
    for (std::size_t k = 0; k < n; ++k)
        if (static_cast<std::int64_t>(w.data()[k]) < 0)
            return unexpected(Error{Error::Kind::NotInt64, argument, "values", k, 0, w.data()[k], 0});
    return {};
}

}  // namespace

Expected<void, TermArrayError> add_term_arrays(KrmxModel& model, const TermColumns* linear, const TermColumns* quadratic) {
    if (linear != nullptr) {
        if (auto r = check_length(linear->values, linear->first.len, "linear", "values"); !r) return r;
    }
    if (quadratic != nullptr) {
        const std::size_t n = quadratic->first.len;
        if (auto r = check_length(quadratic->second, n, "quadratic", "cols"); !r) return r;
        if (auto r = check_length(quadratic->values, n, "quadratic", "values"); !r) return r;
    }
    std::optional<Words> li, lv, qi, qj, qv;
    if (linear != nullptr) {
        const std::size_t n = linear->first.len;
        li.emplace(linear->first);
        lv.emplace(linear->values);
        if (auto r = check_indices(*li, n, "linear", "indices", model.size); !r) return r;
        if (auto r = check_values(*lv, n, "linear"); !r) return r;
    }
    if (quadratic != nullptr) {
        const std::size_t n = quadratic->first.len;
        qi.emplace(quadratic->first);
        qj.emplace(quadratic->second);
        qv.emplace(quadratic->values);
        // Any non-negative index will do, as for ADDQUAD; the first offending position decides,
        // rows before cols at the same position.
        auto ri = check_indices(*qi, n, "quadratic", "rows", std::nullopt);
        auto rj = check_indices(*qj, n, "quadratic", "cols", std::nullopt);
        if (!ri && (rj || ri.error().position <= rj.error().position)) return ri;
        if (!rj) return rj;
        if (auto r = check_values(*qv, n, "quadratic"); !r) return r;
    }
    // One batch per map, sorted and summed per key as a settle does, then appended in key order.
    if (linear != nullptr) {
        const std::size_t n = linear->first.len;
        const std::uint64_t* idx = li->data();
        const std::uint64_t* val = lv->data();
        SortedDeltas<std::uint64_t> batch;
        batch.sort([&](auto&& fn, std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to && k < n; ++k) fn(idx[k], static_cast<std::int64_t>(val[k]));
        });
        for (std::size_t k = 0; k < batch.size(); ++k) model.add_linear_deferred(batch.key(k), batch.delta(k));
    }
    if (quadratic != nullptr) {
        const std::size_t n = quadratic->first.len;
        const std::uint64_t* r = qi->data();
        const std::uint64_t* c = qj->data();
        const std::uint64_t* val = qv->data();
        SortedDeltas<QuadKey> batch;
        batch.sort([&](auto&& fn, std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to && k < n; ++k)
                fn(KrmxModel::quad_key(r[k], c[k]), static_cast<std::int64_t>(val[k]));
        });
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const QuadKey key = batch.key(k);
            model.add_quad_deferred(key.i, key.j, batch.delta(k));
        }
    }
    model.settle();
    return {};
}

}  // namespace rida
