#include "rida/model/term_arrays.hpp"

#include <cstring>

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

void write_quadratic_arrays(const KrmxModel& model, std::uint64_t* rows, std::uint64_t* cols, std::int64_t* values) {
    std::size_t at = 0;
    model.quadratic.for_each_run([&](const auto* keys, const std::int64_t* vals, int count) {
        for (int k = 0; k < count; ++k) {
            rows[at + static_cast<std::size_t>(k)] = index_i(keys[k]);
            cols[at + static_cast<std::size_t>(k)] = index_j(keys[k]);
        }
        std::memcpy(values + at, vals, static_cast<std::size_t>(count) * sizeof(std::int64_t));
        at += static_cast<std::size_t>(count);
    });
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

Expected<void, Error> check_indices(const IntColumn& c, const char* argument, const char* column, std::uint64_t bound) {
    const bool signed_kind = c.is_signed();
    for (std::size_t k = 0; k < c.len; ++k) {
        const std::uint64_t b = c.bits(k);
        if (signed_kind && static_cast<std::int64_t>(b) < 0)
            return unexpected(Error{Error::Kind::Negative, argument, column, k, 0, b, 0});
        if (b >= bound) return unexpected(Error{Error::Kind::BeyondSize, argument, column, k, 0, b, bound});
    }
    return {};
}

Expected<void, Error> check_values(const IntColumn& c, const char* argument) {
    if (c.kind != IntColumn::Kind::U64) return {};
    for (std::size_t k = 0; k < c.len; ++k)
        if (c.above_i64(k)) return unexpected(Error{Error::Kind::NotInt64, argument, "values", k, 0, c.bits(k), 0});
    return {};
}

Expected<void, Error> check_length(const IntColumn& c, std::size_t first_len, const char* argument, const char* column) {
    if (c.len == first_len) return {};
    return unexpected(Error{Error::Kind::LengthMismatch, argument, column, 0, first_len, c.len, 0});
}

}  // namespace

Expected<void, TermArrayError> add_term_arrays(KrmxModel& model, const TermColumns* linear, const TermColumns* quadratic) {
    if (linear != nullptr) {
        const std::size_t n = linear->first.len;
        if (auto r = check_length(linear->values, n, "linear", "values"); !r) return r;
        if (auto r = check_indices(linear->first, "linear", "indices", model.size); !r) return r;
        if (auto r = check_values(linear->values, "linear"); !r) return r;
    }
    if (quadratic != nullptr) {
        const std::size_t n = quadratic->first.len;
        if (auto r = check_length(quadratic->second, n, "quadratic", "cols"); !r) return r;
        if (auto r = check_length(quadratic->values, n, "quadratic", "values"); !r) return r;
        // Any non-negative index will do, as for ADDQUAD.
        for (std::size_t k = 0; k < n; ++k) {
            if (quadratic->first.negative(k))
                return unexpected(Error{Error::Kind::Negative, "quadratic", "rows", k, 0, quadratic->first.bits(k), 0});
            if (quadratic->second.negative(k))
                return unexpected(Error{Error::Kind::Negative, "quadratic", "cols", k, 0, quadratic->second.bits(k), 0});
        }
        if (auto r = check_values(quadratic->values, "quadratic"); !r) return r;
    }
    // One batch per map, sorted and summed per key as a settle does, then appended in key order.
    if (linear != nullptr) {
        const IntColumn& idx = linear->first;
        const IntColumn& val = linear->values;
        SortedDeltas<std::uint64_t> batch;
        batch.sort([&](auto&& fn, std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to && k < idx.len; ++k) fn(idx.bits(k), static_cast<std::int64_t>(val.bits(k)));
        });
        for (std::size_t k = 0; k < batch.size(); ++k) model.add_linear_deferred(batch.key(k), batch.delta(k));
    }
    if (quadratic != nullptr) {
        const IntColumn& r = quadratic->first;
        const IntColumn& c = quadratic->second;
        const IntColumn& val = quadratic->values;
        SortedDeltas<QuadKey> batch;
        batch.sort([&](auto&& fn, std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to && k < r.len; ++k)
                fn(KrmxModel::quad_key(r.bits(k), c.bits(k)), static_cast<std::int64_t>(val.bits(k)));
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
