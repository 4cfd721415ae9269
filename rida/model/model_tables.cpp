/*
 * Replacing a part fills a fresh Data block and wraps it in a new ModelTables, so copies that
 * share the old block keep their contents.
 */
#include "rida/model/model_tables.hpp"

#include <algorithm>

namespace rida {

std::string_view encoding_name(IntEncoding e) {
    switch (e) {
        case IntEncoding::Binary: return "binary";
        case IntEncoding::Unary: return "unary";
        case IntEncoding::OneHot: return "one_hot";
        case IntEncoding::DomainWall: return "domain_wall";
    }
    return "?";
}

std::string_view group_name(RecordGroup g) { return g == RecordGroup::Encoding ? "encoding" : "constraint"; }

const RecordLabel* ModelTables::label_of(std::uint64_t record) const noexcept {
    if (!data_) return nullptr;
    const auto& l = data_->labels;
    // Needs labels ascending by record: with entries for 2 and 5, a search for 3 lands on 5, and
    // the equality test below turns that into null.
    auto it = std::lower_bound(l.begin(), l.end(), record, [](const RecordLabel& a, std::uint64_t r) { return a.record < r; });
    return it != l.end() && it->record == record ? &*it : nullptr;
}

// The four vectors must agree, since each variable's first and count slice both bits and coefs.
ModelTables ModelTables::with_integers(std::vector<IntegerFamily> families, std::vector<IntegerVar> vars,
                                       std::vector<std::uint64_t> bits, std::vector<std::int64_t> coefs) const {
    auto d = std::make_shared<Data>();
    d->families = std::move(families);
    d->vars = std::move(vars);
    d->bits = std::move(bits);
    d->coefs = std::move(coefs);
    if (data_) d->labels = data_->labels;
    return ModelTables(std::move(d));
}

ModelTables ModelTables::with_labels(std::vector<RecordLabel> labels) const {
    auto d = data_ ? std::make_shared<Data>(*data_) : std::make_shared<Data>();
    d->labels = std::move(labels);
    // With no families and no labels the constructor drops the block, leaving empty() true.
    return ModelTables(std::move(d));
}

std::uint64_t ModelTables::memory_bytes() const noexcept {
    if (!data_) return 0;
    // Counts capacity, not size, so reserved room is included; copies sharing one block each
    // report its full amount.
    std::uint64_t b = sizeof(Data) + data_->families.capacity() * sizeof(IntegerFamily) +
                      data_->vars.capacity() * sizeof(IntegerVar) + data_->bits.capacity() * sizeof(std::uint64_t) +
                      data_->coefs.capacity() * sizeof(std::int64_t) + data_->labels.capacity() * sizeof(RecordLabel);
    for (const IntegerFamily& f : data_->families) b += f.name.capacity();
    for (const RecordLabel& l : data_->labels) b += l.label.capacity();
    return b;
}

}  // namespace rida
