#include "rida/vm/chain.hpp"

#include <algorithm>

#include "rida/bytecode/cursor.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/vm/arith.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/pure_ops.hpp"

namespace rida::vm {

std::size_t Chain::find(std::size_t p) const {
    auto it = std::lower_bound(pos.begin(), pos.end(), p);
    if (it == pos.end() || *it != p) return npos;
    return static_cast<std::size_t>(it - pos.begin());
}

void Chain::begin(std::size_t start, std::uint64_t new_tag) {
    code.clear();
    pos.clear();
    blocks.clear();
    kernels.clear();
    open.clear();
    tag = new_tag;
    next = start;
    complete = false;
    prepared_ = 0;
}

std::size_t Chain::extend(std::span<const std::uint8_t> bytes, std::size_t max, std::span<const std::int64_t> labels) {
    if (complete) return 0;
    if (!code.empty()) code.back().op = code.back().fop = kOpJoin;  // the kOpMore entry
    InstructionCursor cursor(bytes);
    cursor.seek(next);
    std::size_t decoded = 0;
    for (;; ++decoded) {
        DInstr d;
        if (decoded == max) {
            d.op = kOpMore;
            next = cursor.position();
            pos.push_back(next);
            code.push_back(d);
            break;
        }
        const CursorItem item = cursor.next();
        pos.push_back(item.pos);
        if (item.kind == CursorItem::Kind::End) {
            d.op = kOpEnd;
            code.push_back(d);
            complete = true;
            break;
        }
        if (item.kind == CursorItem::Kind::Undecodable) {
            d.op = item.is_opcode ? kOpTruncated : kOpBadByte;
            d.a = item.byte;
            code.push_back(d);
            complete = true;
            break;
        }
        const Instruction& in = item.instr;
        d.op = static_cast<std::uint8_t>(in.op);
        switch (in.info().shape) {
            case Shape::None: break;
            case Shape::Reg:
            case Shape::Reg2:
            case Shape::Reg3:
                d.a = in.operand[0];
                d.b = in.operand[1];
                d.c = in.operand[2];
                break;
            case Shape::Label8:
            case Shape::Label16:
                d.aux = in.label();
                d.imm = d.aux < labels.size() ? labels[d.aux] : kJumpInvalidLabel;
                break;
            case Shape::Imm: d.imm = in.imm(); break;
        }
        const std::size_t index = code.size();
        if (in.op == Opcode::RANGE || in.op == Opcode::ITER) {
            d.aux = kLoopOpen;
            open.push_back(index);
        } else if (in.op == Opcode::NEXT && !open.empty()) {
            // Skipping a RANGE counts RANGE/ITER up and NEXT down; matching by a stack is the
            // same count done once for every loop.
            const std::size_t opener = open.back();
            open.pop_back();
            code[opener].imm = static_cast<std::int64_t>(index + 1);
            code[opener].aux = kLoopMatched;
            d.imm = static_cast<std::int64_t>(opener + 2);  // 1 + the body's first entry
        }
        code.push_back(d);
    }
    if (complete) {
        const auto last = static_cast<std::int64_t>(code.size() - 1);
        for (std::size_t opener : open) {
            code[opener].aux = kLoopUnmatched;
            code[opener].imm = last;
        }
        open.clear();
    }
    return decoded;
}

void Chain::prepare_tail(bool fast, bool with_kernels) {
    prepare_blocks(*this, fast, prepared_, with_kernels);
    prepared_ = code.size();
}

}  // namespace rida::vm

namespace rida::vm {

namespace {

bool is(const DInstr& d, Opcode op) { return d.op == static_cast<std::uint8_t>(op); }
bool is_push(const DInstr& d) { return d.op >= static_cast<std::uint8_t>(Opcode::PUSH1) && d.op <= static_cast<std::uint8_t>(Opcode::PUSH8); }
bool is_jumpi(const DInstr& d) { return is(d, Opcode::JUMPI1) || is(d, Opcode::JUMPI2); }

// Instructions that end a block: they transfer control, end the run or empty the stack.
bool ends_block(std::uint8_t op) {
    if (op >= kOpEnd) return true;
    switch (static_cast<Opcode>(op)) {
        case Opcode::JUMP1:
        case Opcode::JUMPI1:
        case Opcode::JUMP2:
        case Opcode::JUMPI2:
        case Opcode::NEXT:
        case Opcode::RANGE:
        case Opcode::ITER:
        case Opcode::SCLR:
        case Opcode::HALT: return true;
        default: return false;
    }
}

// Values an instruction takes from the stack and puts back. Exact for every instruction the loop
// runs in place; the out-of-line handlers check the stack themselves, so for them only the net
// effect matters (for the instructions after them).
struct StackUse {
    int pops, pushes;
};
StackUse stack_use(std::uint8_t op) {
    if (op >= kOpEnd) return {0, 0};
    if (const int n = kPureArity[op]; n != 0) return {n, 1};
    switch (static_cast<Opcode>(op)) {
        case Opcode::SWAP: return {2, 2};
        case Opcode::COPY: return {1, 2};
        case Opcode::ADDQUAD: return {3, 0};
        case Opcode::SCLR: return {0, 0};
        default: break;
    }
    const int e = info(static_cast<Opcode>(op)).stack_effect;
    return e < 0 ? StackUse{-e, 0} : StackUse{0, e};
}

// Length of the fused sequence starting at i (1: none) and its dispatch code.
std::pair<std::size_t, std::uint8_t> match(const std::vector<DInstr>& c, std::size_t i) {
    const std::size_t left = c.size() - i;
    const DInstr& x = c[i];
    if (left >= 4 && is(x, Opcode::LOAD) && is_push(c[i + 1]) && is(c[i + 2], Opcode::LT) && is_jumpi(c[i + 3]))
        return {4, kFused_LOAD_PUSH_LT_JUMPI};
    // Cell indices and reads of a row-major table, and a skip of equal indices (a pair loop
    // over a grid that leaves out the diagonal).
    if (left >= 4 && is(x, Opcode::LOAD) && is(c[i + 1], Opcode::LOAD) && is(c[i + 2], Opcode::LOAD) &&
        is(c[i + 3], Opcode::IDXGRID)) {
        if (left >= 5 && is(c[i + 4], Opcode::VECGET)) return {5, kFused_LOAD3_IDXGRID_VECGET};
        return {4, kFused_LOAD3_IDXGRID};
    }
    if (left >= 4 && is(x, Opcode::LOAD) && is(c[i + 1], Opcode::LOAD) && is(c[i + 2], Opcode::EQ) && is_jumpi(c[i + 3]))
        return {4, kFused_LOAD_LOAD_EQ_JUMPI};
    if (left >= 3 && is(x, Opcode::LOAD) && is(c[i + 2], Opcode::STOW)) {
        if (is(c[i + 1], Opcode::ADD)) return {3, kFused_LOAD_ADD_STOW};
        if (is(c[i + 1], Opcode::SUB)) return {3, kFused_LOAD_SUB_STOW};
        if (is(c[i + 1], Opcode::MUL)) return {3, kFused_LOAD_MUL_STOW};
        if (is(c[i + 1], Opcode::INC)) return {3, kFused_LOAD_INC_STOW};
    }
    if (left >= 3 && is(x, Opcode::LOAD) && is(c[i + 1], Opcode::LIDX) && is(c[i + 2], Opcode::LOAD) && c[i + 2].a == c[i + 1].a)
        return {3, kFused_LOAD_LIDX_LOAD};
    if (left >= 3 && is(x, Opcode::LVAL) && is(c[i + 1], Opcode::LOAD) && c[i + 1].a == x.a && is(c[i + 2], Opcode::ADDQUAD))
        return {3, kFused_LVAL_LOAD_ADDQUAD};
    if (left < 2) return {1, x.op};
    const DInstr& y = c[i + 1];
    if (is(x, Opcode::LOAD)) {
        if (is(y, Opcode::LOAD)) return {2, kFused_LOAD_LOAD};
        if (is(y, Opcode::ADD)) return {2, kFused_LOAD_ADD};
        if (is(y, Opcode::SUB)) return {2, kFused_LOAD_SUB};
        if (is(y, Opcode::MUL)) return {2, kFused_LOAD_MUL};
    }
    if (is(x, Opcode::LIDX) && is(y, Opcode::LOAD) && y.a == x.a) return {2, kFused_LIDX_LOAD};
    if (is(x, Opcode::LVAL) && is(y, Opcode::LOAD) && y.a == x.a) return {2, kFused_LVAL_LOAD};
    if (is_push(x)) {
        if (is(y, Opcode::ADD)) return {2, kFused_PUSH_ADD};
        if (is(y, Opcode::SUB)) return {2, kFused_PUSH_SUB};
        if (is(y, Opcode::MUL)) return {2, kFused_PUSH_MUL};
        if (is(y, Opcode::MOD) && x.imm >= 2) return {2, kFused_PUSH_MODK};
        if (is(y, Opcode::DIV) && x.imm >= 2) return {2, kFused_PUSH_DIVK};
        if (is(y, Opcode::MOD) && x.imm != 0) return {2, kFused_PUSH_MOD};
        if (is(y, Opcode::DIV) && x.imm != 0) return {2, kFused_PUSH_DIV};
    }
    if (is(x, Opcode::LT) && is_jumpi(y)) return {2, kFused_LT_JUMPI};
    return {1, x.op};
}

}  // namespace

void prepare_blocks(Chain& chain, bool fast, std::size_t from, bool kernels) {
    std::vector<DInstr>& c = chain.code;
    const std::size_t n = c.size();
    chain.blocks.resize(n);
    for (std::size_t i = from; i < n; ++i) {
        chain.blocks[i] = Block{};
        c[i].fop = c[i].op;
    }
    if (!fast) return;
    // Backwards: the run from i is instruction i followed by the run from i + 1, unless i ends it.
    std::uint64_t steps = 0;
    std::int64_t need = 0, grow = 0;
    for (std::size_t i = n; i-- > from;) {
        const StackUse u = stack_use(c[i].op);
        if (ends_block(c[i].op)) {
            steps = 1;
            need = u.pops;
            grow = std::max(0, u.pushes - u.pops);
        } else {
            ++steps;
            need = std::max<std::int64_t>(u.pops, need + u.pops - u.pushes);
            grow = std::max<std::int64_t>(0, u.pushes - u.pops + grow);
        }
        const auto cap = static_cast<std::int64_t>(kStackCapacity);
        if (steps <= UINT32_MAX && need + grow <= cap) {
            chain.blocks[i] = Block{static_cast<std::uint32_t>(steps), static_cast<std::uint16_t>(need),
                                    static_cast<std::uint16_t>(cap - need - grow)};
        }
    }
    // Fusion never reaches across an instruction that ends a block except as the last of a
    // sequence, nor across a TARGET (no pattern contains one), so a fused sequence is always
    // entered at its start; an entry into its middle (a loop frame left by an earlier run) runs
    // the rest plainly, as every later instruction keeps its own code.
    for (std::size_t i = from; i < n;) {
        const auto [len, code] = match(c, i);
        c[i].fop = code;
        if (code == kFused_PUSH_MODK || code == kFused_PUSH_DIVK) {
            // MOD and DIV have no operands of their own: their fields carry the divisor's magic.
            const arith::Divisor v = arith::divisor(c[i].imm);
            c[i + 1].imm = v.magic;
            c[i + 1].a = v.shift;
        }
        i += len;
    }
    if (!kernels) return;
    for (std::size_t i = from; i < n; ++i) {
        if (!is(c[i], Opcode::NEXT) || c[i].imm == 0 || chain.kernels.size() == Chain::kMaxKernels) continue;
        const auto body = static_cast<std::size_t>(c[i].imm - 1);
        if (auto k = compile_kernel(c.data(), body, i, chain.pos[i - 1])) {
            chain.kernels.push_back(*k);
            c[i].aux = static_cast<std::uint16_t>(chain.kernels.size());
        }
    }
}

}  // namespace rida::vm
