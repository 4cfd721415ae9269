#include "rida/model/constraint_records.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace rida {

std::string kind_names(std::string_view separator) {
    std::string out;
    for (int k = 0; k < kConstraintKinds; ++k) {
        if (k != 0) out += separator;
        out += kConstraintKindNames[k];
    }
    return out;
}

namespace {

// The capacity a pool of this size and capacity grows to for `extra` more entries: doubling,
// so that appends cost amortised constant time.
std::size_t grown_capacity(std::size_t size, std::size_t capacity, std::size_t extra) {
    return std::max(size + extra, 2 * capacity);
}

// The bytes of the new storage a pool allocates for `extra` more entries, 0 when it has room.
template <class T>
std::uint64_t pool_growth(const std::vector<T>& v, std::uint64_t extra) {
    if (v.capacity() - v.size() >= extra) return 0;
    return static_cast<std::uint64_t>(grown_capacity(v.size(), v.capacity(), static_cast<std::size_t>(extra))) * sizeof(T);
}

}  // namespace

std::uint64_t ConstraintRecords::growth_bytes(std::uint64_t n) const noexcept {
    if (n > (std::uint64_t{1} << 58)) return std::numeric_limits<std::uint64_t>::max();
    const bool alone = data_ != nullptr && data_->holders.load(std::memory_order_acquire) == 1;
    if (!alone) {  // fresh pools, sized exactly, beside any shared ones
        const std::uint64_t heads = (data_ == nullptr ? 0 : data_->heads.size()) + 1;
        const std::uint64_t entries = (data_ == nullptr ? 0 : data_->vars.size()) + n;
        return sizeof(Data) + heads * sizeof(RecordHead) + entries * kEntryBytes;
    }
    return pool_growth(data_->heads, 1) + pool_growth(data_->vars, n) + pool_growth(data_->coefs, n);
}

ConstraintRecord ConstraintRecords::operator[](std::size_t n) const noexcept {
    const RecordHead& h = data_->heads[n];
    const std::size_t first = static_cast<std::size_t>(h.first);
    const std::size_t count = static_cast<std::size_t>(h.count);
    const bool has_coefs = has_coefficients(h.kind);
    return ConstraintRecord{h.kind,
                            h.sense,
                            h.pos,
                            h.weight,
                            h.rhs,
                            h.offset,
                            {data_->vars.data() + first, count},
                            {data_->coefs.data() + first, has_coefs ? count : 0},
                            h.slack_first,
                            h.slack_count};
}

void ConstraintRecords::append(const RecordHead& head, std::span<const std::uint64_t> vars,
                               std::span<const std::int64_t> coeffs) {
    const std::size_t n = vars.size();
    // Alone with the data: grow it in place, all allocation first so that a failure changes
    // nothing. Shared or absent: build the new data beside it and swap it in.
    const bool alone = data_ != nullptr && data_->holders.load(std::memory_order_acquire) == 1;
    std::unique_ptr<Data> fresh;
    Data* d = data_;
    if (!alone) {
        fresh = std::make_unique<Data>();
        if (data_ != nullptr) {
            fresh->heads.reserve(data_->heads.size() + 1);
            fresh->vars.reserve(data_->vars.size() + n);
            fresh->coefs.reserve(data_->coefs.size() + n);
            fresh->heads = data_->heads;
            fresh->vars = data_->vars;
            fresh->coefs = data_->coefs;
        }
        d = fresh.get();
    }
    const auto grow = [](auto& v, std::size_t extra) {
        if (v.capacity() - v.size() < extra) v.reserve(grown_capacity(v.size(), v.capacity(), extra));
    };
    grow(d->heads, 1);
    grow(d->vars, n);
    grow(d->coefs, n);
    RecordHead h = head;
    h.first = d->vars.size();
    h.count = n;
    d->heads.push_back(h);
    d->vars.insert(d->vars.end(), vars.begin(), vars.end());
    if (coeffs.empty()) {
        d->coefs.resize(d->coefs.size() + n, 0);
    } else {
        d->coefs.insert(d->coefs.end(), coeffs.begin(), coeffs.end());
    }
    if (fresh) {
        release();
        data_ = fresh.release();
    }
}

bool operator==(const ConstraintRecords& a, const ConstraintRecords& b) noexcept {
    if (a.data_ == b.data_) return true;
    if (a.size() != b.size()) return false;
    // Past this check both sizes are equal and non-zero, so neither data_ is null.
    if (a.size() == 0) return true;
    return a.data_->heads == b.data_->heads && a.data_->vars == b.data_->vars && a.data_->coefs == b.data_->coefs;
}

}  // namespace rida
