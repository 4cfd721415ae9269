// Vector instructions: integer and model vectors in registers, slack lists, grid and triangle
// indices.
#include <algorithm>

#include "rida/vm/arith.hpp"
#include "rida/vm/ops.hpp"

namespace rida::vm {

namespace {

constexpr std::string_view kExpectVecInt = kTypeNames[kVecInt];

// Makes room for `extra` more elements, keeping the memory figure. Grows geometrically while the
// budget allows, else by exactly what is needed; the budget must hold the old and the new
// allocation at once.
Status make_room(Machine& m, std::size_t pos, VecInt& v, std::size_t extra) {
    if (v.capacity() - v.size() >= extra) return {};
    constexpr std::size_t kElem = sizeof(std::int64_t);
    const std::size_t need = v.size() + extra;
    if (need > v.max_size())
        return unexpected(VmError::memory_limit_exceeded(pos, Machine::sat_add(m.memory_used, need * kElem), m.memory_limit));
    std::size_t cap = std::min(std::max({need, v.capacity() * 2, std::size_t{4}}), v.max_size());
    // While the elements move, the old allocation and the whole new one are held together.
    const bool geometric = m.has_memory_for(cap * kElem);
    if (!geometric) cap = need;
    if (Status s = m.check_memory(pos, cap * kElem); !s) return s;
    // Geometric growth moves each element a bounded number of times, paid for by the pushing
    // steps; growth by exactly what is needed (near the memory budget) would move the whole
    // vector for one step, so it costs the elements it moves.
    if (!geometric)
        if (Status s = m.charge_work(pos, v.size()); !s) return s;
    const std::uint64_t before = footprint(v);
    v.reserve(cap);
    m.adjust(before, footprint(v));
    return {};
}

#define POP_OR_FAIL(var)                    \
    std::int64_t var;                       \
    {                                       \
        auto popped = m.pop(pos);           \
        if (!popped) return unexpected(popped.error()); \
        var = *popped;                      \
    }

}  // namespace

Status op_vec(Machine& m, std::size_t, const Instruction& in) {
    m.store(in.reg(), RegVal(std::in_place_index<kVecInt>));
    return {};
}

Status op_veci(Machine& m, std::size_t pos, const Instruction& in) { return op_vec(m, pos, in); }

Status op_vecx(Machine& m, std::size_t, const Instruction& in) {
    m.store(in.reg(), RegVal(std::in_place_index<kVecKrmx>));
    return {};
}

Status op_vecpush(Machine& m, std::size_t pos, const Instruction& in) {
    POP_OR_FAIL(v);
    VecInt* vec = std::get_if<kVecInt>(&m.reg(in.reg()));
    if (vec == nullptr) return unexpected(m.type_error(in.reg(), kExpectVecInt));
    if (Status s = make_room(m, pos, *vec, 1); !s) return s;
    vec->push_back(v);
    return {};
}

Status op_vecget(Machine& m, std::size_t pos, const Instruction& in) {
    POP_OR_FAIL(i);
    const VecInt* vec = std::get_if<kVecInt>(&m.reg(in.reg()));
    if (vec == nullptr) return unexpected(m.type_error(in.reg(), kExpectVecInt));
    if (i < 0 || static_cast<std::uint64_t>(i) >= vec->size())
        return unexpected(VmError::index_out_of_bounds(pos, i, vec->size()));
    return m.push(pos, (*vec)[static_cast<std::size_t>(i)]);
}

Status op_vecset(Machine& m, std::size_t pos, const Instruction& in) {
    POP_OR_FAIL(v);
    POP_OR_FAIL(i);
    VecInt* vec = std::get_if<kVecInt>(&m.reg(in.reg()));
    if (vec == nullptr) return unexpected(m.type_error(in.reg(), kExpectVecInt));
    if (i < 0 || static_cast<std::uint64_t>(i) >= vec->size())
        return unexpected(VmError::index_out_of_bounds(pos, i, vec->size()));
    (*vec)[static_cast<std::size_t>(i)] = v;
    return {};
}

Status op_veclen(Machine& m, std::size_t pos, const Instruction& in) {
    const RegVal& r = m.reg(in.reg());
    std::size_t len;
    if (const VecInt* v = std::get_if<kVecInt>(&r)) {
        len = v->size();
    } else if (const VecKrmx* vx = std::get_if<kVecKrmx>(&r)) {
        len = vx->size();
    } else {
        return unexpected(m.type_error(in.reg(), kExpectVec));
    }
    return m.push(pos, static_cast<std::int64_t>(len));
}

Status op_slack(Machine& m, std::size_t pos, const Instruction& in) {
    POP_OR_FAIL(a);
    POP_OR_FAIL(s);
    if (a <= 0) return {};
    const auto n = static_cast<std::size_t>(arith::bitlen(a));
    // Indices first; a failure on the weights register leaves them appended.
    VecInt* indices = std::get_if<kVecInt>(&m.reg(in.reg(0)));
    if (indices == nullptr) return unexpected(m.type_error(in.reg(0), kExpectVecInt));
    if (Status st = make_room(m, pos, *indices, n); !st) return st;
    for (std::size_t k = 0; k < n; ++k) indices->push_back(arith::add(s, static_cast<std::int64_t>(k)));
    VecInt* weights = std::get_if<kVecInt>(&m.reg(in.reg(1)));
    if (weights == nullptr) return unexpected(m.type_error(in.reg(1), kExpectVecInt));
    if (Status st = make_room(m, pos, *weights, n); !st) return st;
    for (std::size_t k = 0; k < n; ++k) weights->push_back(std::int64_t{1} << k);
    return {};
}

}  // namespace rida::vm
