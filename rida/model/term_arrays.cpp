#include "rida/model/term_arrays.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "rida/terms/term_sort.hpp"
#include "rida/support/huge_page_array.hpp"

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
// its buffers). The copy notes the largest pattern, so that a column with nothing to refuse is
// not read again to check it.
class Words {
public:
    explicit Words(const IntColumn& c)
        : column_(c),
          // Left uninitialised: written in full by the copying pass. Advised for huge pages: a
          // fresh copy of tens of MB otherwise costs a page fault every 4 KiB.
          owned_(huge_page_array<std::uint64_t>(c.len)) {}

    // Reads the caller's column once, into the copy, passing each element's pattern to
    // visit(k, pattern) on the way.
    template <class Visit>
    void copy(Visit&& visit) {
        std::uint64_t* out = owned_.get();
        std::uint64_t largest = 0;
        const std::size_t n = column_.len;
        if (column_.plain64()) {
            const std::byte* p = column_.data;
            for (std::size_t k = 0; k < n; ++k) {
                std::uint64_t w;
                std::memcpy(&w, p + k * sizeof w, sizeof w);
                out[k] = w;
                largest = w > largest ? w : largest;
                visit(k, w);
            }
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint64_t w = column_.bits(k);
                out[k] = w;
                largest = w > largest ? w : largest;
                visit(k, w);
            }
        }
        largest_ = largest;
    }

    const std::uint64_t* data() const { return owned_.get(); }
    bool is_signed() const { return column_.is_signed(); }
    bool is_u64() const { return column_.kind == IntColumn::Kind::U64; }
    std::uint64_t largest() const { return largest_; }

private:
    IntColumn column_;
    HugePageArray<std::uint64_t> owned_;
    std::uint64_t largest_ = 0;
};

// Every index non-negative and, when `bound` is given, below it. A negative index of a signed
// kind has a pattern of 2^63 or more, so the largest pattern tells whether there is anything to
// find.
Expected<void, Error> check_indices(const Words& w, std::size_t n, const char* argument, const char* column,
                                    std::optional<std::uint64_t> bound) {
    const bool clean = (!w.is_signed() || w.largest() <= static_cast<std::uint64_t>(INT64_MAX)) &&
                       (!bound || w.largest() < *bound);
    if (clean) return {};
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
    if (!w.is_u64() || w.largest() <= static_cast<std::uint64_t>(INT64_MAX)) return {};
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
    // Each column is copied in one pass, which also takes the shape of the batch the sort needs
    // (sparing it a pass of its own); the checks then look at the copies.
    std::optional<Words> li, lv, qi, qj, qv;
    SortedDeltas<std::uint64_t>::Shape linear_shape;
    SortedDeltas<QuadKey>::Shape quad_shape;
    if (linear != nullptr) {
        const std::size_t n = linear->first.len;
        li.emplace(linear->first);
        lv.emplace(linear->values);
        li->copy([&](std::size_t, std::uint64_t i) { linear_shape.add(i); });
        lv->copy([](std::size_t, std::uint64_t) {});
        if (auto r = check_indices(*li, n, "linear", "indices", model.size); !r) return r;
        if (auto r = check_values(*lv, n, "linear"); !r) return r;
    }
    if (quadratic != nullptr) {
        const std::size_t n = quadratic->first.len;
        qi.emplace(quadratic->first);
        qj.emplace(quadratic->second);
        qv.emplace(quadratic->values);
        qi->copy([](std::size_t, std::uint64_t) {});
        const std::uint64_t* rows = qi->data();
        qj->copy([&](std::size_t k, std::uint64_t j) { quad_shape.add(KrmxModel::quad_key(rows[k], j)); });
        qv->copy([](std::size_t, std::uint64_t) {});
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
        batch.sort(linear_shape, [&](auto&& fn, std::size_t from, std::size_t to) {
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
        batch.sort(quad_shape, [&](auto&& fn, std::size_t from, std::size_t to) {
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
