// Shared pieces of the model and constraint handlers: operand pops, register access, and the
// work and memory bounds that every term-adding instruction checks before its first change.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "rida/model/model.hpp"
#include "rida/vm/footprint.hpp"
#include "rida/vm/machine.hpp"

namespace rida::vm::detail {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return Machine::sat_add(a, b); }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return b != 0 && a > kMax / b ? kMax : a * b;
}

// Pops N operands, top first: out[0] is the top of the stack. Each pop is checked on its own,
// and what was popped before an underflow stays popped.
template <std::size_t N>
Status pop_operands(Machine& m, std::size_t pos, std::array<std::int64_t, N>& out) {
    for (std::size_t k = 0; k < N; ++k) {
        auto v = m.pop(pos);  // no VmError is built unless one is needed
        if (!v) return unexpected(v.error());
        out[k] = *v;
    }
    return {};
}

// Upper bounds of the heap bytes one more term costs a model, amortised over the life of its
// term map. The maps are B+ trees whose nodes other than the root are at least half full, so a
// term never costs more than twice its key and value, plus a share of the inner nodes; a waiting
// addition costs its key and value once. kTermMapSlack covers a lone root leaf, the inner nodes
// of one path and one chunk of waiting additions.
inline constexpr std::uint64_t kLinearTermBytes = 2 * (sizeof(std::uint64_t) + sizeof(std::int64_t)) + 8;
inline constexpr std::uint64_t kQuadTermBytes = 2 * (sizeof(QuadKey) + sizeof(std::int64_t)) + 8;
inline constexpr std::uint64_t kTermMapSlack = 8192;
static_assert(QuadTerms::pending_chunk_bytes() <= kTermMapSlack && LinearMap::pending_chunk_bytes() <= kTermMapSlack);

inline std::uint64_t term_growth_bytes(std::uint64_t linear_updates, std::uint64_t quad_updates) {
    return sat_add(sat_add(sat_mul(linear_updates, kLinearTermBytes), sat_mul(quad_updates, kQuadTermBytes)),
                   kTermMapSlack);
}

// The terms a model's quadratic terms first move to full-width keys when a term at index `top`
// is added (QuadTerms::terms_to_widen): 0 mostly.
inline std::uint64_t widening_terms(const KrmxModel& model, std::uint64_t top) {
    return model.quadratic.terms_to_widen(top);
}

// The maps of a model that a change writes to.
enum class Touch { Linear, Quad, Both };

// The terms a change to `touch` copies first because another value shares them (copy on
// write): a model handed to an output slot and written again pays for its own copy here.
inline std::uint64_t copy_units(const KrmxModel& model, Touch touch) {
    std::uint64_t n = 0;
    if (touch != Touch::Quad) n += model.linear.shared_size();
    if (touch != Touch::Linear) n += model.quadratic.shared_size();
    return n;
}

// The terms copied or moved before a change to `touch` whose largest index is `top`: the shared
// terms copied, or the quadratic terms moved to full-width keys (read where they are, so a
// shared packed map costs its move only).
inline std::uint64_t prepare_units(const KrmxModel& model, Touch touch, std::uint64_t top) {
    const std::uint64_t widen = widening_terms(model, top);
    if (widen == 0) return copy_units(model, touch);
    return sat_add(widen, touch == Touch::Quad ? 0 : model.linear.shared_size());
}

// Term updates on a map already holding this many terms cost kLargeTreeUnits each: past the
// caches a scattered key misses them at every level of the tree. Measured with EQUALITY over
// scattered indices on fresh models: about 50 ns an update up to 2^16 terms, 130 ns at 2^22,
// 190 ns and more at 6 * 10^7.
inline constexpr std::uint64_t kLargeTree = std::uint64_t{1} << 16;
inline constexpr std::uint64_t kLargeTreeUnits = 4;

// The work units of `updates` term updates on a map holding `held` terms (settled or waiting):
// one each while the map may still be small, kLargeTreeUnits each once it may be large (as if
// every update added a term).
inline std::uint64_t update_units(std::uint64_t held, std::uint64_t updates) {
    const std::uint64_t small = held >= kLargeTree ? 0 : std::min(updates, kLargeTree - held);
    return sat_add(small, sat_mul(updates - small, kLargeTreeUnits));
}

// Refuses, before anything changes, a change to `model` that would overrun the run's work budget
// or the machine's memory budget. Work: the term updates (for instructions whose work is not one
// step's worth), the copy of shared terms, and the move to full-width keys of the quadratic
// terms for `top`, the largest index the updates touch, each term moved priced as one update
// (and its bytes as those of a new term).
// `extra` is what else the change writes (a constraint record, RecordCost below).
struct ExtraCost {
    std::uint64_t units = 0;
    std::uint64_t bytes = 0;
};
inline Status reserve_updates(Machine& m, std::size_t pos, const KrmxModel& model, Touch touch,
                              std::uint64_t linear_updates, std::uint64_t quad_updates, std::uint64_t top = 0,
                              ExtraCost extra = {}) {
    const std::uint64_t widen = widening_terms(model, top);
    const std::uint64_t updates =
        sat_add(update_units(model.linear.size_bound(), linear_updates), update_units(model.quadratic.size_bound(), quad_updates));
    const std::uint64_t units = sat_add(sat_add(updates, prepare_units(model, touch, top)), extra.units);
    if (auto s = m.charge_work(pos, units); !s) return s;
    return m.check_memory(pos, sat_add(sat_add(term_growth_bytes(linear_updates, quad_updates), sat_mul(widen, kQuadTermBytes)),
                                       extra.bytes));
}

// A constraint record of n variables, when the machine records them: one unit per variable
// (like a term update) plus the records copied first when shared, and the bytes it adds.
inline ExtraCost record_cost(const Machine& m, const KrmxModel& model, std::uint64_t n) {
    if (!m.constraint_records || n == 0) return {};
    return {sat_add(n, model.constraints.shared_entries()), model.constraints.growth_bytes(n)};
}

// Room for one term update (single-term instructions, whose update counts as one step of work).
inline constexpr std::uint64_t kOneTermBytes = kQuadTermBytes + kTermMapSlack;
inline Status reserve_one_term(Machine& m, std::size_t pos, const KrmxModel& model, Touch touch, std::uint64_t top = 0,
                               ExtraCost extra = {}) {
    const std::uint64_t widen = widening_terms(model, top);
    if (auto s = m.charge_work(pos, sat_add(prepare_units(model, touch, top), extra.units)); !s) return s;
    return m.check_memory(pos, sat_add(sat_add(kOneTermBytes, sat_mul(widen, kQuadTermBytes)), extra.bytes));
}

// ADDQUAD's common case: register r holds a model, i and j lie in 0 … size − 1, the memory check
// passes and the addition can wait without allocating (KrmxModel::add_quad_deferred_in_place),
// so the machine's memory figure stays exact untouched. Returns false, changing nothing,
// otherwise; the full handler then runs the checks in order and reports the first failure.
inline bool add_quad_in_place(Machine& m, std::uint8_t r, std::int64_t i, std::int64_t j, std::int64_t d) {
    KrmxModel* model = std::get_if<kModel>(&m.reg(r));
    return model != nullptr && i >= 0 && j >= 0 && static_cast<std::uint64_t>(i) < model->size &&
           static_cast<std::uint64_t>(j) < model->size && m.has_memory_for(kOneTermBytes) &&
           model->add_quad_deferred_in_place(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j), d);
}

// The checks of ADDQUAD's common case beside the indices (add_quad_in_place), and those of
// ADDLINE's on a model: the work (nothing to copy or widen first) and memory checks of its full
// handler pass, so that an addition in place then is all the handler does (its ModelChange
// finding the bytes unchanged). Neither changes while additions go in place.
inline bool quad_fits_in_place(const Machine& m) { return m.has_memory_for(kOneTermBytes); }
inline bool line_fits_in_place(const Machine& m, const KrmxModel& model) {
    return prepare_units(model, Touch::Linear, 0) == 0 && m.work_used <= m.work_limit && m.has_memory_for(kOneTermBytes);
}

// The model's footprint (footprint.hpp) without the call: the bytes of its two term maps and
// of its constraint records.
inline std::uint64_t held_bytes(const KrmxModel& model) {
    return model.linear.memory_bytes() + model.quadratic.memory_bytes() + model.constraints.memory_bytes();
}

// Keeps the machine's memory figure exact across a change of a model held in a register, also
// when the change stops half-way with std::bad_alloc.
class ModelChange {
public:
    ModelChange(Machine& m, KrmxModel& model) : m_(m), model_(model), before_(held_bytes(model)) {}
    ModelChange(const ModelChange&) = delete;
    ModelChange& operator=(const ModelChange&) = delete;
    ~ModelChange() { m_.adjust(before_, held_bytes(model_)); }

private:
    Machine& m_;
    KrmxModel& model_;
    std::uint64_t before_;
};

// Applies the waiting additions of a model held in a register (see KrmxModel::add_quad_deferred)
// before anything reads or sets its terms.
inline void settle(Machine& m, KrmxModel& model) {
    if (!model.has_pending()) return;
    ModelChange change(m, model);
    model.settle();
}

}  // namespace rida::vm::detail
