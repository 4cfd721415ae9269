// What a model keeps beside its terms and records once a caller attaches it: the integer
// variables (each a name, bounds, an encoding and the bits that encode it) and the records'
// labels and groups. Both arrive whole (the machine's instructions never write them; a program
// writes them as flat integer vectors and the caller attaches those), so the tables are
// immutable once built and shared by every copy of the model: a copy costs one reference.
//
// The flat layouts (what a program writes into an output slot; checked and read by
// table_layouts.hpp):
//   integers: [n, then n variables, each as
//              name, index, lo, hi, encoding, m, bit_1 .. bit_m, coef_1 .. coef_m]
//     name      index into the caller's list of names
//     index     the variable's index in its family, 0 .. count-1; -1 for a single variable
//     encoding  0 binary, 1 unary, 2 one_hot, 3 domain_wall
//     value = lo + sum coef_k * bit_k for every encoding when the bits are consistent
//   labels:   [n, then n entries, each as key, name, group]
//     key       a record index (by index) or an instruction's byte offset (by position: every
//               record that instruction made)
//     name      index into the caller's list of names, -1 for no label
//     group     0 a constraint of the model's own, 1 an encoding's consistency record
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace rida {

enum class IntEncoding : std::uint8_t { Binary, Unary, OneHot, DomainWall };
inline constexpr int kIntEncodings = 4;
std::string_view encoding_name(IntEncoding e);  // "binary", "unary", "one_hot", "domain_wall"

enum class RecordGroup : std::uint8_t { Constraint, Encoding };
inline constexpr int kRecordGroups = 2;
std::string_view group_name(RecordGroup g);  // "constraint", "encoding"

// One integer variable as stored: its bits and coefficients are slices of the tables' pools.
struct IntegerVar {
    std::uint64_t family = 0;  // into families()
    std::int64_t index = -1;   // -1: the family's single variable
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    IntEncoding encoding = IntEncoding::Binary;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    friend bool operator==(const IntegerVar&, const IntegerVar&) = default;
};

// A family: a name and its variables, which the table keeps together, by index (a single
// variable is a family of one without an index).
struct IntegerFamily {
    std::string name;
    bool single = false;
    std::uint64_t first = 0;  // into variables()
    std::uint64_t count = 0;
    friend bool operator==(const IntegerFamily&, const IntegerFamily&) = default;
};

struct RecordLabel {
    std::uint64_t record = 0;
    RecordGroup group = RecordGroup::Constraint;
    bool has_label = false;
    std::string label;
    friend bool operator==(const RecordLabel&, const RecordLabel&) = default;
};

class ModelTables {
public:
    struct Data {
        std::vector<IntegerFamily> families;
        std::vector<IntegerVar> vars;  // by family, then index
        std::vector<std::uint64_t> bits;
        std::vector<std::int64_t> coefs;  // parallel to bits
        std::vector<RecordLabel> labels;  // ascending by record, one entry a record at most
        friend bool operator==(const Data&, const Data&) = default;
    };

    ModelTables() = default;
    explicit ModelTables(std::shared_ptr<const Data> d) : data_(std::move(d)) {
        if (data_ && data_->families.empty() && data_->labels.empty()) data_.reset();
    }

    bool empty() const noexcept { return data_ == nullptr; }
    bool has_integers() const noexcept { return data_ != nullptr && !data_->vars.empty(); }
    bool has_labels() const noexcept { return data_ != nullptr && !data_->labels.empty(); }
    std::span<const IntegerFamily> families() const noexcept { return data_ ? std::span(data_->families) : std::span<const IntegerFamily>(); }
    std::span<const IntegerVar> variables() const noexcept { return data_ ? std::span(data_->vars) : std::span<const IntegerVar>(); }
    std::span<const std::uint64_t> bits(const IntegerVar& v) const noexcept { return {data_->bits.data() + v.first, v.count}; }
    std::span<const std::int64_t> coefficients(const IntegerVar& v) const noexcept { return {data_->coefs.data() + v.first, v.count}; }
    std::span<const RecordLabel> labels() const noexcept { return data_ ? std::span(data_->labels) : std::span<const RecordLabel>(); }
    // The label entry of record n, or null.
    const RecordLabel* label_of(std::uint64_t record) const noexcept;
    std::size_t bit_count() const noexcept { return data_ ? data_->bits.size() : 0; }
    const Data* data() const noexcept { return data_.get(); }

    // The tables with the integers, or the labels, replaced (the other part kept).
    ModelTables with_integers(std::vector<IntegerFamily> families, std::vector<IntegerVar> vars,
                              std::vector<std::uint64_t> bits, std::vector<std::int64_t> coefs) const;
    ModelTables with_labels(std::vector<RecordLabel> labels) const;

    std::uint64_t memory_bytes() const noexcept;

    friend bool operator==(const ModelTables& a, const ModelTables& b) noexcept {
        if (a.data_ == b.data_) return true;
        if (!a.data_ || !b.data_) return false;
        return *a.data_ == *b.data_;
    }

private:
    std::shared_ptr<const Data> data_;
};

}  // namespace rida
