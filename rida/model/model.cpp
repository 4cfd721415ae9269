#include "rida/model/model.hpp"

#include <limits>

namespace rida {

std::vector<std::pair<std::uint64_t, std::int64_t>> KrmxModel::linear_items() const {
    std::vector<std::pair<std::uint64_t, std::int64_t>> out;
    out.reserve(linear.size());
    for (auto it = linear.begin(); it != linear.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>> KrmxModel::quadratic_items() const {
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>> out;
    out.reserve(quadratic.size());
    for (auto it = quadratic.begin(); it != quadratic.end(); ++it)
        out.push_back({{it.key().i, it.key().j}, it.value()});
    return out;
}

namespace {

std::uint64_t needed_len(std::uint64_t index) {
    return index == std::numeric_limits<std::uint64_t>::max() ? index : index + 1;
}

// Sums every term, reading index 0 in place of an index beyond the values and noting that one
// was seen (the caller then finds the first such term). Walks the leaves' arrays directly; a
// quadratic key has i <= j, so checking j covers both.
std::uint64_t unchecked_energy(const KrmxModel& model, const std::int64_t* x, std::uint64_t n, bool& beyond) {
    std::uint64_t e = 0;
    bool out = false;
    model.linear.for_each_run([&](const std::uint64_t* keys, const std::int64_t* vals, int count) {
        for (int k = 0; k < count; ++k) {
            const std::uint64_t i = keys[k];
            const bool o = i >= n;
            out |= o;
            e += static_cast<std::uint64_t>(vals[k]) * static_cast<std::uint64_t>(x[o ? 0 : i]);
        }
    });
    model.quadratic.for_each_run([&](const QuadKey* keys, const std::int64_t* vals, int count) {
        for (int k = 0; k < count; ++k) {
            const std::uint64_t i = keys[k].i;
            const std::uint64_t j = keys[k].j;
            const bool o = j >= n;
            out |= o;
            e += static_cast<std::uint64_t>(vals[k]) * static_cast<std::uint64_t>(x[o ? 0 : i]) *
                 static_cast<std::uint64_t>(x[o ? 0 : j]);
        }
    });
    beyond = out;
    return e;
}

}  // namespace

Expected<std::int64_t, SizeMismatch> energy(const KrmxModel& model, std::span<const std::int64_t> values) {
    const std::uint64_t n = values.size();
    if (n != model.size) return unexpected(SizeMismatch{model.size, n});
    if (n > 0) {
        bool beyond = false;
        const std::uint64_t fast = unchecked_energy(model, values.data(), n, beyond);
        if (!beyond) return static_cast<std::int64_t>(fast);
    }
    // Some term lies beyond the values: the first one, in key order, decides the error.
    std::uint64_t e = 0;  // unsigned: wrapping is defined
    for (auto it = model.linear.begin(); it != model.linear.end(); ++it) {
        const std::uint64_t i = it.key();
        if (i >= n) return unexpected(SizeMismatch{n, needed_len(i)});
        e += static_cast<std::uint64_t>(it.value()) * static_cast<std::uint64_t>(values[i]);
    }
    for (auto it = model.quadratic.begin(); it != model.quadratic.end(); ++it) {
        const QuadKey k = it.key();
        if (k.i >= n) return unexpected(SizeMismatch{n, needed_len(k.i)});
        if (k.j >= n) return unexpected(SizeMismatch{n, needed_len(k.j)});
        e += static_cast<std::uint64_t>(it.value()) * static_cast<std::uint64_t>(values[k.i]) *
             static_cast<std::uint64_t>(values[k.j]);
    }
    return static_cast<std::int64_t>(e);
}

}  // namespace rida
