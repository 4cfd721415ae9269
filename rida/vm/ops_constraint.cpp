// Constraint and evaluation instructions: penalties, REDUCE and ENERGY.
//
// Order of checks: stack pops; the vector registers (indices, then coefficients); vector lengths;
// count or threshold; the model register; index checks; room for the new variables (a size never
// passes 2^64 - 1: SizeOverflow); the work and memory bounds; then the changes. EQUALITY is the one instruction that changes something (the model's size) before its
// index check. Each instruction builds its constraint record and applies the penalty its kind
// describes (rida/model/penalty.hpp).
#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "rida/model/penalty.hpp"
#include "rida/support/wrapping.hpp"
#include "rida/vm/arith.hpp"
#include "rida/vm/model_support.hpp"
#include "rida/vm/ops.hpp"

namespace rida::vm {

using detail::pop_operands;
using namespace bits;

namespace {

// The model as it stands: these instructions only add to its terms (KrmxModel::add_quad_deferred).
Expected<KrmxModel*, VmError> model_in(Machine& m, std::uint8_t r) {
    if (KrmxModel* model = std::get_if<kModel>(&m.reg(r))) return model;
    return unexpected(m.type_error(r, kTypeNames[kModel]));
}

Expected<const VecInt*, VmError> ints_in(Machine& m, std::uint8_t r) {
    if (const VecInt* v = std::get_if<kVecInt>(&m.reg(r))) return v;
    return unexpected(m.type_error(r, kTypeNames[kVecInt]));
}

// Validated indices are non-negative, so they read as the same unsigned values (a signed type
// and its unsigned counterpart may alias).
std::span<const std::uint64_t> as_unsigned(const VecInt& v) {
    return {reinterpret_cast<const std::uint64_t*>(v.data()), v.size()};
}

// The first entry outside 0 <= index < size fails.
Status validate_indices(std::size_t pos, const VecInt& indices, std::uint64_t size) {
    for (std::int64_t i : indices)
        if (i < 0 || u(i) >= size) return unexpected(VmError::index_out_of_bounds(pos, i, size));
    return {};
}

// Work and memory of an equality penalty over n indices: n linear and n(n-1)/2 pair updates,
// with the largest index `top` (detail::reserve_updates), and its record of `recorded` variables.
Status reserve_penalty(Machine& m, std::size_t pos, const KrmxModel& md, std::uint64_t n, std::uint64_t top,
                       std::uint64_t recorded) {
    return detail::reserve_updates(m, pos, md, detail::Touch::Both, n, pair_count(n), top,
                                   detail::record_cost(m, md, recorded));
}

// The record of a penalty instruction at `pos`: its kind's sense, and the constant its penalty
// drops as its offset.
ConstraintRecord record_of(ConstraintKind kind, std::size_t pos, std::int64_t weight, std::int64_t rhs,
                           std::span<const std::uint64_t> vars, std::span<const std::int64_t> coeffs,
                           std::uint64_t slack_first = 0, std::uint64_t slack_count = 0) {
    ConstraintRecord r{kind, penalty_form(kind).sense, pos, weight, rhs, 0, vars, coeffs, slack_first, slack_count};
    r.offset = dropped_constant(r, weight);
    return r;
}

// Once every check has passed: the record's penalty joins the terms, its dropped constant the
// model's offset and, when the machine records constraints, the record the model's records (one
// per instruction). An instruction over no variables adds no term, yet states a constraint all
// the same (0 == T holds only for T = 0, an at-least over nothing never holds), so it is recorded
// like any other, its constant P * T^2 with it.
//
// The amounts wrap as specified; when one of them, or the offset's sum, is not the exact
// integer, the run notes it (a count over the list, cheap beside the terms it adds).
void impose(Machine& m, KrmxModel& md, const ConstraintRecord& r) {
    if (!penalty_fits(r, r.weight)) [[unlikely]]
        m.notices.note({r.pos, NoticeKind::PenaltyWraps, r.weight, 0});
    add_penalty(md, r, r.weight);
    std::int64_t offset = 0;
    if (__builtin_add_overflow(md.offset, r.offset, &offset)) [[unlikely]]
        m.notices.note({r.pos, NoticeKind::PenaltyWraps, r.weight, 0});
    md.offset = offset;
    if (!m.constraint_records) return;
    md.constraints.append(head_of(r), r.variables, r.coefficients);
}

// An EQUALITY whose list ends with B new variables — the model's first B indices past its old
// size, nowhere else in the list, with weights 1, 2, ..., 2^(B-1), as SLACK appends them — states
// Σ c·x + z == T for a free z in 0 .. 2^B - 1, that is T - (2^B - 1) <= Σ c·x <= T. When 2^B - 1
// covers T minus the least sum the listed variables can make (the sum of their negative
// weights), the lower bound always holds and the constraint is Σ c·x <= T, its slack apart: the
// number of listed entries before the slack. Otherwise (or with nothing listed) all of them.
std::size_t bound_listed(const VecInt& idx, const VecInt& cf, std::uint64_t old_size, std::int64_t target) {
    const std::size_t n = idx.size();
    std::size_t first = n;
    for (std::size_t k = 0; k < n; ++k) {
        if (idx[k] >= 0 && u(idx[k]) >= old_size) {
            first = k;
            break;
        }
    }
    const std::size_t slack = n - first;
    if (slack == 0 || first == 0 || slack > 62) return n;
    for (std::size_t b = 0; b < slack; ++b)
        if (u(idx[first + b]) != old_size + b || cf[first + b] != (std::int64_t{1} << b)) return n;
    arith::int128 least = 0;  // no wrap: the comparison is of the true amounts
    for (std::size_t k = 0; k < first; ++k) least += cf[k] < 0 ? cf[k] : 0;
    const arith::int128 room = static_cast<arith::int128>(target) - least;
    return room <= (static_cast<arith::int128>(1) << slack) - 1 ? first : n;
}

// The largest of the `count` indices first, first + step, ... (wrapping): the last, unless they
// wrap, and then they pass the largest index there is.
std::uint64_t top_cell(std::uint64_t first, std::uint64_t step, std::uint64_t count) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (count == 0) return 0;
    if (step != 0 && count - 1 > (kMax - first) / step) return kMax;
    return first + (count - 1) * step;
}

// One-hot over a grid line: P * (sum of the line's cells - 1)^2 without its constant P.
Status one_hot(Machine& m, std::size_t pos, const Instruction& in, bool row) {
    std::array<std::int64_t, 2> v{};  // P, line
    if (auto st = pop_operands(m, pos, v); !st) return st;
    auto model = model_in(m, in.reg(0));
    if (!model) return unexpected(model.error());
    KrmxModel& md = **model;
    const std::int64_t line = v[1];
    if (line < 0) return unexpected(VmError::index_out_of_bounds(pos, line, row ? md.rows : md.cols));
    if (md.rows == 0 || md.cols == 0) [[unlikely]]
        m.notices.note({pos, NoticeKind::OneHotWithoutGrid, line, 0});
    else if (u(line) >= (row ? md.rows : md.cols)) [[unlikely]]
        m.notices.note({pos, NoticeKind::LineBeyondGrid, line, row ? md.rows : md.cols});
    const std::uint64_t count = row ? md.cols : md.rows;
    // Cell indices wrap like every grid index; the work bound keeps the list short.
    const std::uint64_t first = row ? u(line) * md.cols : u(line);
    const std::uint64_t step = row ? 1 : md.cols;
    if (auto st = reserve_penalty(m, pos, md, count, top_cell(first, step, count), count); !st) return st;
    std::vector<std::uint64_t> cells(static_cast<std::size_t>(count));
    std::uint64_t x = first;
    for (std::uint64_t& c : cells) {
        c = x;
        x += step;
    }
    const std::vector<std::int64_t> ones(cells.size(), 1);
    detail::ModelChange change(m, md);
    impose(m, md, record_of(ConstraintKind::OneHot, pos, v[0], 1, cells, ones));
    return {};
}

// Pops i, j and P (P on top) and checks the model register and the signs of i, then j.
struct PairArgs {
    KrmxModel* model;
    std::uint64_t i;
    std::uint64_t j;
    std::int64_t p;
};
Expected<PairArgs, VmError> pair_args(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 3> v{};  // P, j, i
    if (auto st = pop_operands(m, pos, v); !st) return unexpected(st.error());
    auto model = model_in(m, in.reg(0));
    if (!model) return unexpected(model.error());
    const std::uint64_t size = (*model)->size;
    if (v[2] < 0) return unexpected(VmError::index_out_of_bounds(pos, v[2], size));
    if (v[1] < 0) return unexpected(VmError::index_out_of_bounds(pos, v[1], size));
    if (u(v[2]) >= size || u(v[1]) >= size) [[unlikely]]
        m.notices.note({pos, NoticeKind::TermBeyondSize, u(v[2]) >= size ? v[2] : v[1], size});
    return PairArgs{*model, u(v[2]), u(v[1]), v[0]};
}

// ATLEAST / ATLEASTW once every check has passed: `surplus` is how far the listed sum may
// exceed the target; when positive, binary slack variables absorb it.
Status at_least(Machine& m, std::size_t pos, KrmxModel& md, const VecInt& listed, const VecInt* weights,
                std::int64_t target, std::int64_t weight, std::int64_t surplus) {
    const std::uint64_t h = listed.size();
    const int slack_bits = surplus > 0 ? static_cast<int>(std::bit_width(u(surplus))) : 0;
    const std::uint64_t first_slack = md.size;
    if (u(slack_bits) > std::numeric_limits<std::uint64_t>::max() - first_slack)
        return unexpected(VmError::size_overflow(pos, md.size));
    // Listed indices lie below the size, so the last slack variable, if any, is the largest.
    const std::uint64_t top = slack_bits > 0 ? first_slack + static_cast<std::uint64_t>(slack_bits) - 1
                                             : (listed.empty() ? 0 : u(*std::max_element(listed.begin(), listed.end())));
    if (auto st = reserve_penalty(m, pos, md, h + static_cast<std::uint64_t>(slack_bits), top, h); !st) return st;
    // ATLEAST's coefficients are ones.
    const std::vector<std::int64_t> ones(weights != nullptr ? 0 : listed.size(), 1);
    detail::ModelChange change(m, md);
    md.size = first_slack + static_cast<std::uint64_t>(slack_bits);
    impose(m, md,
           record_of(weights != nullptr ? ConstraintKind::AtLeastW : ConstraintKind::AtLeast, pos, weight, target,
                     as_unsigned(listed), weights != nullptr ? std::span<const std::int64_t>(*weights) : ones,
                     first_slack, static_cast<std::uint64_t>(slack_bits)));
    return {};
}

}  // namespace

Status op_onehotr(Machine& m, std::size_t pos, const Instruction& in) { return one_hot(m, pos, in, true); }

Status op_onehotc(Machine& m, std::size_t pos, const Instruction& in) { return one_hot(m, pos, in, false); }

// Room for the one pair term of EXCLUDE and IMPLIES.
Status reserve_pair(Machine& m, std::size_t pos, const PairArgs& a, detail::Touch touch) {
    return detail::reserve_one_term(m, pos, *a.model, touch, std::max(a.i, a.j), detail::record_cost(m, *a.model, 2));
}

Status op_exclude(Machine& m, std::size_t pos, const Instruction& in) {
    auto a = pair_args(m, pos, in);
    if (!a) return unexpected(a.error());
    if (auto st = reserve_pair(m, pos, *a, detail::Touch::Quad); !st) return st;
    detail::ModelChange change(m, *a->model);
    const std::uint64_t vars[2] = {a->i, a->j};
    const std::int64_t coeffs[2] = {1, 1};
    impose(m, *a->model, record_of(ConstraintKind::Exclude, pos, a->p, 1, vars, coeffs));
    return {};
}

Status op_implies(Machine& m, std::size_t pos, const Instruction& in) {
    auto a = pair_args(m, pos, in);
    if (!a) return unexpected(a.error());
    if (auto st = reserve_pair(m, pos, *a, detail::Touch::Both); !st) return st;
    detail::ModelChange change(m, *a->model);
    const std::uint64_t vars[2] = {a->i, a->j};
    const std::int64_t coeffs[2] = {1, -1};
    impose(m, *a->model, record_of(ConstraintKind::Implies, pos, a->p, 0, vars, coeffs));
    return {};
}

Status op_equality(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 2> v{};  // P, T
    if (auto st = pop_operands(m, pos, v); !st) return st;
    auto indices = ints_in(m, in.reg(1));
    if (!indices) return unexpected(indices.error());
    auto coeffs = ints_in(m, in.reg(2));
    if (!coeffs) return unexpected(coeffs.error());
    const VecInt& idx = **indices;
    const VecInt& cf = **coeffs;
    if (idx.size() != cf.size())
        return unexpected(VmError::vec_length_mismatch("indices", idx.size(), "coeffs", cf.size()));
    auto model = model_in(m, in.reg(0));
    if (!model) return unexpected(model.error());
    KrmxModel& md = **model;
    const std::int64_t top = idx.empty() ? 0 : *std::max_element(idx.begin(), idx.end());
    if (auto st = reserve_penalty(m, pos, md, idx.size(), top < 0 ? 0 : u(top), idx.size()); !st) return st;
    const std::uint64_t old_size = md.size;
    // The size grows to cover the largest index before the indices are validated, and the
    // growth stays when validation fails.
    if (!idx.empty()) {
        const std::int64_t need = s(u(top) + 1);
        if (need >= 0 && u(need) > md.size) md.size = u(need);
    }
    if (auto st = validate_indices(pos, idx, md.size); !st) return st;
    detail::ModelChange change(m, md);
    // A list ending in the slack SLACK just appended states a bound: recorded as the bound itself.
    const std::size_t listed = bound_listed(idx, cf, old_size, v[1]);
    const auto vars = as_unsigned(idx);
    if (listed == idx.size()) {
        impose(m, md, record_of(ConstraintKind::Equality, pos, v[0], v[1], vars, cf));
    } else {
        ConstraintRecord r = record_of(ConstraintKind::Equality, pos, v[0], v[1], vars.first(listed),
                                       std::span(cf).first(listed), old_size, idx.size() - listed);
        r.sense = ConstraintSense::Le;
        impose(m, md, r);
    }
    return {};
}

Status op_atleast(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 2> v{};  // P, N
    if (auto st = pop_operands(m, pos, v); !st) return st;
    auto indices = ints_in(m, in.reg(1));
    if (!indices) return unexpected(indices.error());
    const VecInt& idx = **indices;
    const std::int64_t n = v[1];
    const std::uint64_t h = idx.size();
    if (n < 1 || u(n) > h) return unexpected(VmError::index_out_of_bounds(pos, n, h));
    auto model = model_in(m, in.reg(0));
    if (!model) return unexpected(model.error());
    KrmxModel& md = **model;
    if (auto st = validate_indices(pos, idx, md.size); !st) return st;
    return at_least(m, pos, md, idx, nullptr, n, v[0], s(h - u(n)));
}

Status op_atleastw(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 2> v{};  // P, W
    if (auto st = pop_operands(m, pos, v); !st) return st;
    auto indices = ints_in(m, in.reg(1));
    if (!indices) return unexpected(indices.error());
    auto weights = ints_in(m, in.reg(2));
    if (!weights) return unexpected(weights.error());
    const VecInt& idx = **indices;
    const VecInt& w = **weights;
    if (idx.size() != w.size())
        return unexpected(VmError::vec_length_mismatch("indices", idx.size(), "coeffs", w.size()));
    const std::int64_t threshold = v[1];
    if (threshold < 1) return unexpected(VmError::index_out_of_bounds(pos, threshold, idx.size()));
    auto model = model_in(m, in.reg(0));
    if (!model) return unexpected(model.error());
    KrmxModel& md = **model;
    std::uint64_t total = 0;
    for (std::int64_t x : w) total += u(x);
    const std::int64_t surplus = s(total - u(threshold));
    if (auto st = validate_indices(pos, idx, md.size); !st) return st;
    return at_least(m, pos, md, idx, &w, threshold, v[0], surplus);
}

Status op_reduce(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 3> v{};  // P, j, i
    if (auto st = pop_operands(m, pos, v); !st) return st;
    auto model = model_in(m, in.reg(0));
    if (!model) return unexpected(model.error());
    KrmxModel& md = **model;
    const std::int64_t i = v[2];
    const std::int64_t j = v[1];
    if (i < 0 || u(i) >= md.size) return unexpected(VmError::index_out_of_bounds(pos, i, md.size));
    if (j < 0 || u(j) >= md.size) return unexpected(VmError::index_out_of_bounds(pos, j, md.size));
    const std::uint64_t y = md.size;  // the largest index of the new terms
    if (y == std::numeric_limits<std::uint64_t>::max()) return unexpected(VmError::size_overflow(pos, y));
    if (auto st = detail::reserve_updates(m, pos, md, detail::Touch::Both, 1, 3, y, detail::record_cost(m, md, 3)); !st)
        return st;
    {
        detail::ModelChange change(m, md);
        md.size = y + 1;
        const std::uint64_t vars[3] = {u(i), u(j), y};
        impose(m, md, record_of(ConstraintKind::Product, pos, v[0], 0, vars, {}));
    }
    return m.push(pos, s(y));
}

Status op_energy(Machine& m, std::size_t pos, const Instruction& in) {
    const std::uint8_t rm = in.reg(0);
    const std::uint8_t rs = in.reg(1);
    const KrmxSample* sample = std::get_if<kSample>(&m.reg(rs));
    if (sample == nullptr) return unexpected(m.type_error(rs, kTypeNames[kSample]));
    KrmxModel* model = std::get_if<kModel>(&m.reg(rm));
    if (model == nullptr) return unexpected(m.type_error(rm, kTypeNames[kModel]));
    detail::settle(m, *model);
    if (auto st = m.charge_work(pos, model->term_count()); !st) return st;
    const std::uint64_t n = sample->values.size();
    if (!m.energy_terms.matches(*model)) {
        const auto lin_id = model->linear.identity();
        const auto quad_id = model->quadratic.identity();
        // Built on the second evaluation of the same terms: a single ENERGY walks the tree once.
        if (lin_id == m.energy_seen_linear && quad_id == m.energy_seen_quad) {
            m.energy_terms.build(*model);
        } else {
            m.energy_seen_linear = lin_id;
            m.energy_seen_quad = quad_id;
        }
    }
    if (n == model->size && m.energy_terms.matches(*model) && m.energy_terms.needed_len() <= n)
        return m.push(pos, m.energy_terms.energy(sample->values.data()));
    auto e = energy(*model, sample->values);
    if (!e) return unexpected(VmError::size_mismatch(e.error().model_size, e.error().sample_len));
    return m.push(pos, *e);
}

}  // namespace rida::vm
