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
    quadratic.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) { out.push_back({{i, j}, v}); });
    return out;
}

namespace {

std::uint64_t needed_len(std::uint64_t index) {
    return index == std::numeric_limits<std::uint64_t>::max() ? index : index + 1;
}

// Sums every term, reading index 0 in place of an index beyond the values and noting that one
// was seen (the caller then finds the first such term). Walks the leaves' arrays directly. Keys
// are sorted, so a leaf's last key bounds its linear indices, and the last j of a row i within a
// leaf bounds that row's part (and i <= j): no check per term, and x[i] multiplies the row's
// partial sum once.
std::uint64_t unchecked_energy(const KrmxModel& model, const std::int64_t* x, std::uint64_t n, bool& beyond) {
    std::uint64_t e = 0;
    bool out = false;
    model.linear.for_each_run([&](const std::uint64_t* keys, const std::int64_t* vals, int count) {
        if (keys[count - 1] < n) {
            for (int k = 0; k < count; ++k)
                e += static_cast<std::uint64_t>(vals[k]) * static_cast<std::uint64_t>(x[keys[k]]);
            return;
        }
        out = true;
    });
    model.quadratic.for_each_run([&](const auto* keys, const std::int64_t* vals, int count) {
        // Row by row: within a row the j are ascending, so the row's last j bounds all of them.
        for (int k = 0; k < count;) {
            const std::uint64_t row = index_i(keys[k]);
            int end = k + 1;
            while (end < count && index_i(keys[end]) == row) ++end;
            if (index_j(keys[end - 1]) < n) {
                std::uint64_t sum = 0;
                for (int t = k; t < end; ++t)
                    sum += static_cast<std::uint64_t>(vals[t]) * static_cast<std::uint64_t>(x[index_j(keys[t])]);
                e += sum * static_cast<std::uint64_t>(x[row]);
            } else {
                out = true;
            }
            k = end;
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
    std::uint64_t beyond = 0;  // the length the first term beyond the values needs
    model.quadratic.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) {
        if (beyond != 0) return;
        if (i >= n || j >= n) {
            beyond = needed_len(i >= n ? i : j);
            return;
        }
        e += static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(values[i]) * static_cast<std::uint64_t>(values[j]);
    });
    if (beyond != 0) return unexpected(SizeMismatch{n, beyond});
    return static_cast<std::int64_t>(e);
}

}  // namespace rida
