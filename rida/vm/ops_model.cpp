// Model-building instructions: constructors, term accessors, RESIZE and the grid scans.
//
// Every handler pops all its stack operands first (top first), then checks, in order: the k or
// grid check, the register type, the index checks, the work and memory bounds; only then does it
// change anything, so a failing instruction leaves its register as it was.
#include <algorithm>
#include <new>
#include <variant>

#include "rida/support/wrapping.hpp"
#include "rida/vm/model_support.hpp"
#include "rida/vm/ops.hpp"

namespace rida::vm {

using detail::pop_operands;
using namespace bits;

namespace {

std::uint64_t count_of(std::int64_t n) { return n < 0 ? 0 : u(n); }

// ---- constructors -------------------------------------------------------------------------

Status new_model(Machine& m, std::uint8_t r, Domain d, std::int64_t n) {
    m.store(r, KrmxModel(d, count_of(n)));
    return {};
}

// Sample values are allocated at once, so their bytes are checked against the budget first (then
// their fill against the work budget) and an allocator refusal is reported rather than thrown.
Status new_sample(Machine& m, std::size_t pos, std::uint8_t r, Domain d, std::int64_t n, std::int64_t fill) {
    const std::uint64_t len = count_of(n);
    if (auto st = m.check_memory(pos, detail::sat_mul(len, sizeof(std::int64_t))); !st) return st;
    if (auto st = m.charge_work(pos, len); !st) return st;  // the fill
    KrmxSample sample{d, {}, 0, 0};
    try {
        sample.values.assign(static_cast<std::size_t>(len), fill);
    } catch (const std::bad_alloc&) {
        return unexpected(VmError::out_of_memory(pos));
    } catch (const std::length_error&) {
        return unexpected(VmError::out_of_memory(pos));
    }
    m.store(r, std::move(sample));
    return {};
}

Status check_k(std::size_t pos, std::int64_t k) {
    if (k < 2) return unexpected(VmError::invalid_discrete_k(pos, k));
    return {};
}

// ---- access ---------------------------------------------------------------------------------

// The model in register r (null when it holds none), ready to be read or set; the term-adding
// writes and RESIZE take it as it stands (model_to_add).
KrmxModel* model_to_add(Machine& m, std::uint8_t r) { return std::get_if<kModel>(&m.reg(r)); }
KrmxModel* as_model(Machine& m, std::uint8_t r) {
    KrmxModel* model = model_to_add(m, r);
    if (model != nullptr) detail::settle(m, *model);
    return model;
}
KrmxSample* as_sample(Machine& m, std::uint8_t r) { return std::get_if<kSample>(&m.reg(r)); }

// Linear accessors: the bound is the model's size or the sample's length.
Status check_linear_index(std::size_t pos, std::int64_t i, std::uint64_t bound) {
    if (i < 0 || u(i) >= bound) return unexpected(VmError::index_out_of_bounds(pos, i, bound));
    return {};
}

// Quadratic accessors: only the sign of i, then of j, is checked.
Status check_pair_signs(std::size_t pos, std::int64_t i, std::int64_t j, std::uint64_t size) {
    if (i < 0) return unexpected(VmError::index_out_of_bounds(pos, i, size));
    if (j < 0) return unexpected(VmError::index_out_of_bounds(pos, j, size));
    return {};
}

enum class LinearOp { Set, Add };

Status linear_write(Machine& m, std::size_t pos, const Instruction& in, LinearOp op) {
    std::array<std::int64_t, 2> v{};  // v[0] = value, v[1] = i
    if (auto st = pop_operands(m, pos, v); !st) return st;
    const std::uint8_t r = in.reg(0);
    const std::int64_t i = v[1];
    if (KrmxModel* model = op == LinearOp::Set ? as_model(m, r) : model_to_add(m, r)) {
        if (auto st = check_linear_index(pos, i, model->size); !st) return st;
        if (auto st = detail::reserve_one_term(m, pos, *model, detail::Touch::Linear); !st) return st;
        detail::ModelChange change(m, *model);
        if (op == LinearOp::Set) {
            model->set_linear(u(i), v[0]);
        } else {
            model->add_linear_deferred(u(i), v[0]);
        }
        return {};
    }
    if (KrmxSample* sample = as_sample(m, r)) {
        if (auto st = check_linear_index(pos, i, sample->len()); !st) return st;
        std::int64_t& x = sample->values[static_cast<std::size_t>(i)];
        x = op == LinearOp::Set ? v[0] : s(u(x) + u(v[0]));
        return {};
    }
    return unexpected(m.type_error(r, kExpectModelOrSample));
}

enum class QuadOp { Set, Add };

Status quad_write(Machine& m, std::size_t pos, const Instruction& in, QuadOp op) {
    std::array<std::int64_t, 3> v{};  // value, j, i
    if (auto st = pop_operands(m, pos, v); !st) return st;
    const std::uint8_t r = in.reg(0);
    KrmxModel* model = op == QuadOp::Set ? as_model(m, r) : model_to_add(m, r);
    if (model == nullptr) return unexpected(m.type_error(r, kTypeNames[kModel]));
    if (auto st = check_pair_signs(pos, v[2], v[1], model->size); !st) return st;
    if (auto st = detail::reserve_one_term(m, pos, *model, detail::Touch::Quad, std::max(u(v[2]), u(v[1]))); !st)
        return st;
    if (op == QuadOp::Add && model->add_quad_deferred_in_place(u(v[2]), u(v[1]), v[0])) return {};  // see run.cpp
    detail::ModelChange change(m, *model);
    if (op == QuadOp::Set) {
        model->set_quad(u(v[2]), u(v[1]), v[0]);
    } else {
        model->add_quad_deferred(u(v[2]), u(v[1]), v[0]);
    }
    return {};
}

// ---- grid scans -------------------------------------------------------------------------------

// Reads cell values by the cell-value rule: a model's linear coefficient (0 when absent), a
// sample's value (0 past its end).
struct CellReader {
    const KrmxModel* model = nullptr;
    const KrmxSample* sample = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    std::int64_t operator()(std::uint64_t x) const {
        if (model != nullptr) return model->get_linear(x);
        return x < sample->values.size() ? sample->values[static_cast<std::size_t>(x)] : 0;
    }
};

Expected<CellReader, VmError> cells_of(Machine& m, std::uint8_t r) {
    if (const KrmxModel* model = as_model(m, r)) return CellReader{model, nullptr, model->rows, model->cols};
    if (const KrmxSample* sample = as_sample(m, r)) return CellReader{nullptr, sample, sample->rows, sample->cols};
    return unexpected(m.type_error(r, kExpectModelOrSample));
}

enum class Axis { Row, Col };

// The cells of row `line` (Axis::Row) or column `line` (Axis::Col): count and step.
struct Line {
    std::uint64_t first;
    std::uint64_t step;
    std::uint64_t count;
};
Line line_of(const CellReader& g, Axis axis, std::int64_t line) {
    if (axis == Axis::Row) return {u(line) * g.cols, 1, g.cols};
    return {u(line), g.cols, g.rows};
}

// Work units of reading one cell: a sample's is one; a model's is a lookup in its linear terms,
// two units per level of their tree, as cells far apart miss the cache at every level (a
// column of a grid over millions of terms costs a hundred times a sample's cell).
std::uint64_t cell_units(const CellReader& g) {
    if (g.model == nullptr) return 1;
    return std::max<std::uint64_t>(1, 2 * static_cast<std::uint64_t>(g.model->linear.height()));
}

// Checks the sign of the row or column number and charges the work of the cells visited.
Expected<Line, VmError> scan_line(Machine& m, std::size_t pos, const CellReader& g, Axis axis, std::int64_t line) {
    if (line < 0) return unexpected(VmError::index_out_of_bounds(pos, line, axis == Axis::Row ? g.rows : g.cols));
    const Line l = line_of(g, axis, line);
    if (auto st = m.charge_work(pos, detail::sat_mul(l.count, cell_units(g))); !st) return unexpected(st.error());
    return l;
}

Status find(Machine& m, std::size_t pos, const Instruction& in, Axis axis) {
    std::array<std::int64_t, 2> v{};  // x, line
    if (auto st = pop_operands(m, pos, v); !st) return st;
    auto g = cells_of(m, in.reg(0));
    if (!g) return unexpected(g.error());
    auto l = scan_line(m, pos, *g, axis, v[1]);
    if (!l) return unexpected(l.error());
    std::int64_t found = -1;
    std::uint64_t x = l->first;
    for (std::uint64_t k = 0; k < l->count; ++k, x += l->step) {
        if ((*g)(x) == v[0]) {
            found = s(k);
            break;
        }
    }
    return m.push(pos, found);
}

Status sum(Machine& m, std::size_t pos, const Instruction& in, Axis axis) {
    std::array<std::int64_t, 1> v{};
    if (auto st = pop_operands(m, pos, v); !st) return st;
    auto g = cells_of(m, in.reg(0));
    if (!g) return unexpected(g.error());
    auto l = scan_line(m, pos, *g, axis, v[0]);
    if (!l) return unexpected(l.error());
    std::uint64_t total = 0;
    std::uint64_t x = l->first;
    for (std::uint64_t k = 0; k < l->count; ++k, x += l->step) total += u((*g)(x));
    return m.push(pos, s(total));
}

}  // namespace

// ---- handlers -----------------------------------------------------------------------------------

Status op_bqmx(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 1> v{};
    if (auto st = pop_operands(m, pos, v); !st) return st;
    return new_model(m, in.reg(0), Domain::binary(), v[0]);
}

Status op_sqmx(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 1> v{};
    if (auto st = pop_operands(m, pos, v); !st) return st;
    return new_model(m, in.reg(0), Domain::spin(), v[0]);
}

Status op_krmx(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 2> v{};  // k, n
    if (auto st = pop_operands(m, pos, v); !st) return st;
    if (auto st = check_k(pos, v[0]); !st) return st;
    return new_model(m, in.reg(0), Domain::discrete(v[0]), v[1]);
}

Status op_bsmx(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 1> v{};
    if (auto st = pop_operands(m, pos, v); !st) return st;
    return new_sample(m, pos, in.reg(0), Domain::binary(), v[0], 0);
}

Status op_ssmx(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 1> v{};
    if (auto st = pop_operands(m, pos, v); !st) return st;
    return new_sample(m, pos, in.reg(0), Domain::spin(), v[0], -1);
}

Status op_xsmx(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 2> v{};  // k, n
    if (auto st = pop_operands(m, pos, v); !st) return st;
    if (auto st = check_k(pos, v[0]); !st) return st;
    return new_sample(m, pos, in.reg(0), Domain::discrete(v[0]), v[1], 0);
}

Status op_getline(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 1> v{};
    if (auto st = pop_operands(m, pos, v); !st) return st;
    const std::uint8_t r = in.reg(0);
    const std::int64_t i = v[0];
    if (const KrmxModel* model = as_model(m, r)) {
        if (auto st = check_linear_index(pos, i, model->size); !st) return st;
        return m.push(pos, model->get_linear(u(i)));
    }
    if (const KrmxSample* sample = as_sample(m, r)) {
        if (auto st = check_linear_index(pos, i, sample->len()); !st) return st;
        return m.push(pos, sample->values[static_cast<std::size_t>(i)]);
    }
    return unexpected(m.type_error(r, kExpectModelOrSample));
}

Status op_setline(Machine& m, std::size_t pos, const Instruction& in) { return linear_write(m, pos, in, LinearOp::Set); }

Status op_addline(Machine& m, std::size_t pos, const Instruction& in) { return linear_write(m, pos, in, LinearOp::Add); }

Status op_getquad(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 2> v{};  // j, i
    if (auto st = pop_operands(m, pos, v); !st) return st;
    const std::uint8_t r = in.reg(0);
    const KrmxModel* model = as_model(m, r);
    if (model == nullptr) return unexpected(m.type_error(r, kTypeNames[kModel]));
    if (auto st = check_pair_signs(pos, v[1], v[0], model->size); !st) return st;
    return m.push(pos, model->get_quad(u(v[1]), u(v[0])));
}

Status op_setquad(Machine& m, std::size_t pos, const Instruction& in) { return quad_write(m, pos, in, QuadOp::Set); }

Status op_addquad(Machine& m, std::size_t pos, const Instruction& in) { return quad_write(m, pos, in, QuadOp::Add); }

Status op_resize(Machine& m, std::size_t pos, const Instruction& in) {
    std::array<std::int64_t, 2> v{};  // cols, rows
    if (auto st = pop_operands(m, pos, v); !st) return st;
    const std::int64_t rows = v[1];
    const std::int64_t cols = v[0];
    if (rows < 1 || cols < 1) return unexpected(VmError::invalid_grid_dimensions(pos, rows, cols));
    const std::uint8_t r = in.reg(0);
    if (KrmxModel* model = model_to_add(m, r)) {
        model->rows = u(rows);
        model->cols = u(cols);
        return {};
    }
    if (KrmxSample* sample = as_sample(m, r)) {
        sample->rows = u(rows);
        sample->cols = u(cols);
        return {};
    }
    return unexpected(m.type_error(r, kExpectModelOrSample));
}

Status op_rowfind(Machine& m, std::size_t pos, const Instruction& in) { return find(m, pos, in, Axis::Row); }

Status op_colfind(Machine& m, std::size_t pos, const Instruction& in) { return find(m, pos, in, Axis::Col); }

Status op_rowsum(Machine& m, std::size_t pos, const Instruction& in) { return sum(m, pos, in, Axis::Row); }

Status op_colsum(Machine& m, std::size_t pos, const Instruction& in) { return sum(m, pos, in, Axis::Col); }

}  // namespace rida::vm
