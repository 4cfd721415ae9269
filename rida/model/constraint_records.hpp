// What the penalty instructions and REDUCE fold into terms, kept as constraints: one record per
// instruction, in the order the instructions ran. The records of a model are shared between its
// copies until one of them appends (copy on write, like the term trees), so a register copy, an
// output or a snapshot costs nothing until written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rida {

// The constraint kinds, once: the enumerator, the name records, messages, the binding and its
// stubs spell, and the left-hand side the record compares (Linear: the listed sum of c_k * x[v_k]
// against the rhs by the sense, with one coefficient per variable; Product: y = x[v0] * x[v1]
// with y = x[v2], without coefficients). Their penalties are described in the same order
// (penalty.hpp).
#define RIDA_CONSTRAINT_KINDS(X)     \
    X(OneHot, "onehot", Linear)      \
    X(Exclude, "exclude", Linear)    \
    X(Implies, "implies", Linear)    \
    X(Equality, "equality", Linear)  \
    X(AtLeast, "atleast", Linear)    \
    X(AtLeastW, "atleastw", Linear)  \
    X(Product, "product", Product)
// Record sense: the constraint lhs (sense) rhs itself, not its penalty form.
#define RIDA_CONSTRAINT_SENSES(X) \
    X(Eq, "==")                   \
    X(Le, "<=")                   \
    X(Ge, ">=")

enum class ConstraintLhs : std::uint8_t { Linear, Product };

#define RIDA_CONSTRAINT_ENUMERATOR_(name, text, ...) name,
#define RIDA_CONSTRAINT_TEXT_(name, text, ...) std::string_view(text),
#define RIDA_CONSTRAINT_LHS_(name, text, lhs) ConstraintLhs::lhs,
enum class ConstraintKind : std::uint8_t { RIDA_CONSTRAINT_KINDS(RIDA_CONSTRAINT_ENUMERATOR_) };
enum class ConstraintSense : std::uint8_t { RIDA_CONSTRAINT_SENSES(RIDA_CONSTRAINT_ENUMERATOR_) };
inline constexpr std::string_view kConstraintKindNames[] = {RIDA_CONSTRAINT_KINDS(RIDA_CONSTRAINT_TEXT_)};
inline constexpr ConstraintLhs kConstraintKindLhs[] = {RIDA_CONSTRAINT_KINDS(RIDA_CONSTRAINT_LHS_)};
inline constexpr std::string_view kConstraintSenseNames[] = {RIDA_CONSTRAINT_SENSES(RIDA_CONSTRAINT_TEXT_)};
#undef RIDA_CONSTRAINT_ENUMERATOR_
#undef RIDA_CONSTRAINT_TEXT_
#undef RIDA_CONSTRAINT_LHS_
inline constexpr int kConstraintKinds = static_cast<int>(std::size(kConstraintKindNames));
inline constexpr int kConstraintSenses = static_cast<int>(std::size(kConstraintSenseNames));

constexpr std::string_view kind_name(ConstraintKind k) { return kConstraintKindNames[static_cast<std::size_t>(k)]; }
constexpr std::string_view sense_name(ConstraintSense s) { return kConstraintSenseNames[static_cast<std::size_t>(s)]; }
constexpr ConstraintLhs lhs_of(ConstraintKind k) { return kConstraintKindLhs[static_cast<std::size_t>(k)]; }
// Whether a record of kind k lists a coefficient per variable (every kind but a product).
constexpr bool has_coefficients(ConstraintKind k) { return lhs_of(k) == ConstraintLhs::Linear; }
// The kind a name spells, if any.
constexpr std::optional<ConstraintKind> kind_named(std::string_view name) {
    for (int k = 0; k < kConstraintKinds; ++k)
        if (kConstraintKindNames[k] == name) return static_cast<ConstraintKind>(k);
    return std::nullopt;
}
// The names joined by `separator`: "onehot, exclude, ..., product" for messages.
std::string kind_names(std::string_view separator);

// The sign of the slack variables' penalty coefficients under a sense.
constexpr std::int64_t slack_sign(ConstraintSense s) { return s == ConstraintSense::Le ? 1 : -1; }

// One record as stored. `variables` and `coefficients` are slices of the shared pools (a
// product's three coefficients are unused zeros); the slack variables are slack_first,
// slack_first + 1, ..., with penalty coefficients -1, -2, -4, ... under ">=" (the surplus) and
// 1, 2, 4, ... under "<=" (the room left): slack_sign() gives the sign.
struct RecordHead {
    std::uint64_t pos = 0;
    std::int64_t weight = 0;
    std::int64_t rhs = 0;
    std::int64_t offset = 0;
    std::uint64_t first = 0;  // into the pools
    std::uint64_t count = 0;
    std::uint64_t slack_first = 0;
    std::uint64_t slack_count = 0;
    ConstraintKind kind = ConstraintKind::OneHot;
    ConstraintSense sense = ConstraintSense::Eq;
    friend bool operator==(const RecordHead&, const RecordHead&) = default;
};

// A record read out: the head's fields and its slices.
struct ConstraintRecord {
    ConstraintKind kind;
    ConstraintSense sense;
    std::uint64_t pos;
    std::int64_t weight;
    std::int64_t rhs;
    std::int64_t offset;
    std::span<const std::uint64_t> variables;
    std::span<const std::int64_t> coefficients;  // empty for a product
    std::uint64_t slack_first;
    std::uint64_t slack_count;
};

// The head a record is stored under (its slices are appended beside it).
inline RecordHead head_of(const ConstraintRecord& r) noexcept {
    RecordHead h;
    h.kind = r.kind;
    h.sense = r.sense;
    h.pos = r.pos;
    h.weight = r.weight;
    h.rhs = r.rhs;
    h.offset = r.offset;
    h.slack_first = r.slack_first;
    h.slack_count = r.slack_count;
    return h;
}

class ConstraintRecords {
public:
    ConstraintRecords() noexcept = default;
    ConstraintRecords(const ConstraintRecords& o) noexcept : data_(o.data_) {
        if (data_ != nullptr) data_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    ConstraintRecords(ConstraintRecords&& o) noexcept : data_(o.data_) { o.data_ = nullptr; }
    ConstraintRecords& operator=(const ConstraintRecords& o) noexcept {
        ConstraintRecords copy(o);
        swap(copy);
        return *this;
    }
    ConstraintRecords& operator=(ConstraintRecords&& o) noexcept {
        ConstraintRecords moved(std::move(o));
        swap(moved);
        return *this;
    }
    ~ConstraintRecords() { release(); }
    void swap(ConstraintRecords& o) noexcept { std::swap(data_, o.data_); }

    std::size_t size() const noexcept { return data_ == nullptr ? 0 : data_->heads.size(); }
    bool empty() const noexcept { return size() == 0; }
    ConstraintRecord operator[](std::size_t n) const noexcept;
    std::span<const RecordHead> heads() const noexcept {
        return data_ == nullptr ? std::span<const RecordHead>() : std::span<const RecordHead>(data_->heads);
    }
    // Variables and coefficients of all records, in record order (pool entries).
    std::size_t entries() const noexcept { return data_ == nullptr ? 0 : data_->vars.size(); }

    // Appends a record; `coeffs` is empty (a product) or as long as `vars`. May throw
    // std::bad_alloc, leaving the records as they were.
    void append(const RecordHead& head, std::span<const std::uint64_t> vars, std::span<const std::int64_t> coeffs);
    void clear() noexcept { release(); }

    // Bytes held: the capacity of the pools, which doubling leaves up to twice their use (a copy
    // shares the data, so it and its original always agree); 0 when empty.
    std::uint64_t memory_bytes() const noexcept {
        return data_ == nullptr ? 0
                                : sizeof(Data) + data_->heads.capacity() * sizeof(RecordHead) +
                                      data_->vars.capacity() * sizeof(std::uint64_t) +
                                      data_->coefs.capacity() * sizeof(std::int64_t);
    }
    // The most memory_bytes() and the transient copies of an append of a record of n variables
    // add: a pool that grows holds its old and its new storage at once for a moment, so the
    // whole new storage counts (the old is part of memory_bytes() already).
    std::uint64_t growth_bytes(std::uint64_t n) const noexcept;
    // Entries an append copies first because another value shares them.
    std::uint64_t shared_entries() const noexcept {
        return data_ != nullptr && data_->holders.load(std::memory_order_acquire) != 1
                   ? data_->heads.size() + data_->vars.size()
                   : 0;
    }

    friend bool operator==(const ConstraintRecords& a, const ConstraintRecords& b) noexcept;

private:
    static constexpr std::uint64_t kEntryBytes = sizeof(std::uint64_t) + sizeof(std::int64_t);
    struct Data {
        std::atomic<std::uint32_t> holders{1};
        std::vector<RecordHead> heads;
        std::vector<std::uint64_t> vars;
        std::vector<std::int64_t> coefs;  // parallel to vars
    };
    void release() noexcept {
        if (data_ != nullptr && data_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete data_;
        data_ = nullptr;
    }
    Data* data_ = nullptr;
};

}  // namespace rida
