/*
 * Stores constraint records as heads plus two parallel pools, where a head holds the start and
 * length of its slice in both. An append writes in place when this object is the sole holder of
 * the data, otherwise into a private copy that replaces its own, so other holders see no change.
 * Reading returns views into the pools rather than copies.
 */
#include "rida/model/constraint_records.hpp"

#include <algorithm>
#include <memory>

namespace rida {

std::string_view kind_name(ConstraintKind k) {
    switch (k) {
        case ConstraintKind::OneHot: return "onehot";
        case ConstraintKind::Exclude: return "exclude";
        case ConstraintKind::Implies: return "implies";
        case ConstraintKind::Equality: return "equality";
        case ConstraintKind::AtLeast: return "atleast";
        case ConstraintKind::AtLeastW: return "atleastw";
        case ConstraintKind::Product: return "product";
    }
    return "?";
}

std::string_view sense_name(ConstraintSense s) {
    switch (s) {
        case ConstraintSense::Eq: return "==";
        case ConstraintSense::Le: return "<=";
        case ConstraintSense::Ge: return ">=";
    }
    return "?";
}

// n must be below size(); nothing is checked here. The returned spans point into the pools, so a
// later append or clear can leave them dangling.
ConstraintRecord ConstraintRecords::operator[](std::size_t n) const noexcept {
    const RecordHead& h = data_->heads[n];
    const std::size_t first = static_cast<std::size_t>(h.first);
    const std::size_t count = static_cast<std::size_t>(h.count);
    // A product's coefficients are stored as zeros only to keep the pools parallel, so its slice
    // gets length 0.
    const bool has_coefs = h.kind != ConstraintKind::Product;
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
            // Reserving before the assignments leaves room for the new record, so the grow calls
            // below have nothing to do on this path.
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
        // With size 4, capacity 4 and 3 more entries this reserves max(7, 8) = 8.
        if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
    };
    grow(d->heads, 1);
    grow(d->vars, n);
    grow(d->coefs, n);
    RecordHead h = head;
    // Taken before the inserts, while the pool's end is still the new slice's start; the caller's
    // first and count are ignored.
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
        // Drops only this object's share; the old data is deleted if the other holders have let go
        // meanwhile.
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
