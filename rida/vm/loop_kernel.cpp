/*
 * Turns a loop body into a short list of values, then evaluates that list for up to 128 iterations
 * at a time. The compiling half walks the instructions once with a stack of value numbers in place
 * of integers, and gives up at the first thing it cannot model. The running half checks the
 * machine against what the compiled kernel assumes, computes the values common to all iterations
 * once, then alternates between filling lanes and applying the term instructions in iteration
 * order. Registers and the loop frame are brought up to date only when a full handler needs them
 * or a batch ends.
 */
#include "rida/vm/loop_kernel.hpp"

#include <algorithm>
#include <array>

#include "rida/vm/model_support.hpp"
#include "rida/vm/ops.hpp"
#include "rida/vm/pure_ops.hpp"

namespace rida::vm {

namespace {

// Relies on PUSH1 to PUSH8 being consecutive opcodes. The width no longer matters here, as the
// decoded entry carries the value itself in imm.
bool is_push(std::uint8_t op) {
    return op >= static_cast<std::uint8_t>(Opcode::PUSH1) && op <= static_cast<std::uint8_t>(Opcode::PUSH8);
}

}  // namespace

// Executes the body symbolically: each stack slot and register holds the number of a value in
// k.values. With body 10 and next 14 there are four instructions, term is entry 13 and steps is 5,
// the NEXT being counted too.
std::optional<LoopKernel> compile_kernel(const DInstr* code, std::size_t body, std::size_t next, std::uint64_t term_pos) {
    // Testing next <= body first rejects an empty body and keeps the unsigned subtraction from
    // wrapping.
    if (next <= body || next - body > kKernelMaxBody) return std::nullopt;
    LoopKernel k;
    k.body = body;
    k.term = next - 1;
    k.term_pos = term_pos;
    k.steps = static_cast<std::uint32_t>(next - body + 1);
    std::array<std::uint8_t, kKernelMaxBody> stack{};  // values on the stack above the body's start
    std::size_t depth = 0;
    // Per register: the value the body last wrote to it, or the value of its integer when the body
    // read it unwritten (no later write may change what an earlier iteration's read saw).
    constexpr int kNone = -1;
    std::array<int, kRegisterCount> written, read;
    written.fill(kNone);
    read.fill(kNone);
    // Registers read as vectors, tracked apart from integer reads because a register cannot be
    // required to hold both kinds.
    bool vec_read[kRegisterCount]{};
    // Repeated LIDX or LVAL instructions share one value each, so they do not use up the limited
    // value slots.
    int index_value = kNone, element_value = kNone;

    // Appends a value and returns its number, or kNone when the table is full. Operands are added
    // before the value that takes them, so arguments always have lower numbers and one ascending
    // pass can compute everything.
    auto add = [&](KernelValue v) -> int {
        if (k.value_count == kKernelMaxValues) return kNone;
        k.values[k.value_count] = v;
        return k.value_count++;
    };
    // Accepts kNone and reports failure for it, which lets callers write push(add(v)) and test
    // only once. The peak depth goes into k.grow, which run_kernel checks against the stack's
    // capacity.
    auto push = [&](int v) {
        if (v == kNone || depth == stack.size()) return false;
        stack[depth++] = static_cast<std::uint8_t>(v);
        k.grow = std::max(k.grow, static_cast<std::uint16_t>(depth));
        return true;
    };
    // Refuses a value carried from one iteration to the next: LOAD r, PUSH1, an addition, STOW r
    // is a running count that lanes cannot compute independently. Writing r first and loading it
    // afterwards is fine, since that LOAD takes the value just written.
    auto write = [&](std::uint8_t r, int v) {
        if (read[r] != kNone || vec_read[r]) return false;  // an iteration would see the last one's write
        written[r] = v;
        return true;
    };

    for (std::size_t at = body; at < next; ++at) {
        const DInstr& d = code[at];
        // The chain-end codes and kOpJoin are not opcodes, so they must be turned away before the
        // cast and the arity lookup.
        if (d.op >= kOpEnd) return std::nullopt;
        const auto op = static_cast<Opcode>(d.op);
        if (const std::size_t n = kPureArity[d.op]; n != 0) {
            // Fewer than n values means the instruction would consume something pushed before the
            // body began, which is unknown here.
            if (depth < n) return std::nullopt;
            KernelValue v{KernelValue::From::Op, d.op};
            // arg[0] is the deepest operand. With depth 3 and n 2, the arguments are stack[1] and
            // stack[2], and the result then lands in stack[1]. One operand that varies between
            // iterations makes the result vary too.
            for (std::size_t a = 0; a < n; ++a) {
                v.arg[a] = stack[depth - n + a];
                v.lanes = v.lanes || k.values[v.arg[a]].lanes;
            }
            depth -= n;
            if (!push(add(v))) return std::nullopt;
            continue;
        }
        if (is_push(d.op)) {
            KernelValue v{KernelValue::From::Const};
            v.imm = d.imm;
            if (!push(add(v))) return std::nullopt;
            continue;
        }
        switch (op) {
            // These yield no value, but they still count in k.steps, as the loop would spend a
            // step on each.
            case Opcode::TARGET:
            case Opcode::NOP: break;
            case Opcode::LOAD: {
                const std::uint8_t r = d.a;
                // Only the first LOAD of an unwritten register makes a value; later ones reuse it.
                // After a write, LOAD simply pushes the number of the written value, so no
                // register access remains at run time.
                if (written[r] == kNone && read[r] == kNone) {
                    if (vec_read[r]) return std::nullopt;  // cannot hold an integer and a vector
                    KernelValue v{KernelValue::From::Reg};
                    v.reg = r;
                    read[r] = add(v);
                    if (read[r] == kNone) return std::nullopt;
                }
                if (!push(written[r] != kNone ? written[r] : read[r])) return std::nullopt;
                break;
            }
            case Opcode::STOW:
                if (depth == 0 || !write(d.a, stack[--depth])) return std::nullopt;
                break;
            case Opcode::LIDX:
            case Opcode::LVAL: {
                // Both instructions store into register d.a and leave the stack alone. The
                // reference makes the newly added value the one that later occurrences find.
                int& v = op == Opcode::LIDX ? index_value : element_value;
                if (v == kNone) {
                    KernelValue x{op == Opcode::LIDX ? KernelValue::From::Index : KernelValue::From::Element};
                    x.lanes = true;
                    v = add(x);
                    if (v == kNone) return std::nullopt;
                }
                if (!write(d.a, v)) return std::nullopt;
                break;
            }
            case Opcode::VECGET: {
                const std::uint8_t r = d.a;
                // A register already used as an integer cannot serve as a vector. Marking vec_read
                // below also blocks any later write to it, so the vector stays the same for the
                // whole run.
                if (depth == 0 || written[r] != kNone || read[r] != kNone) return std::nullopt;
                KernelValue v{KernelValue::From::VecGet};
                v.reg = r;
                v.arg[0] = stack[depth - 1];
                v.lanes = k.values[v.arg[0]].lanes;
                --depth;
                // A vector read several times is listed once, so the limit applies to distinct
                // registers.
                if (!vec_read[r]) {
                    if (k.vec_count == kKernelMaxVecs) return std::nullopt;
                    k.vecs[k.vec_count++] = r;
                    vec_read[r] = true;
                }
                if (!push(add(v))) return std::nullopt;
                break;
            }
            case Opcode::COPY:
                // Copying duplicates the value's number only; nothing is computed twice.
                if (depth == 0 || !push(stack[depth - 1])) return std::nullopt;
                break;
            case Opcode::SWAP:
                if (depth < 2) return std::nullopt;
                std::swap(stack[depth - 1], stack[depth - 2]);
                break;
            // The popped value stays in k.values and is still computed. A division by 0 whose
            // result is dropped must still stop the kernel, because the loop would fail at it.
            case Opcode::POP:
                if (depth == 0) return std::nullopt;
                --depth;
                break;
            case Opcode::ADDQUAD:
            case Opcode::ADDLINE: {
                // The term must come last and find exactly its own operands, so that every
                // iteration ends at the stack depth it started with. Its register may have no
                // other use in the body, since it has to hold a model or sample while the others
                // hold integers or vectors.
                const std::size_t n = op == Opcode::ADDQUAD ? 3 : 2;
                const std::uint8_t r = d.a;
                if (at + 1 != next || depth != n || written[r] != kNone || read[r] != kNone || vec_read[r])
                    return std::nullopt;
                for (std::size_t a = 0; a < n; ++a) k.operand[a] = stack[a];
                depth = 0;
                k.term_op = op;
                k.model = r;
                break;
            }
            // Jumps, nested loops and anything else with an effect beyond the stack and registers
            // disqualify the body.
            default: return std::nullopt;
        }
    }
    // Reaching the end does not prove a term was seen: a body of pushes alone gets this far, with
    // term_op still at its default.
    if (k.term != next - 1 || !(code[k.term].op == static_cast<std::uint8_t>(Opcode::ADDQUAD) ||
                                code[k.term].op == static_cast<std::uint8_t>(Opcode::ADDLINE)))
        return std::nullopt;
    // Registers that are only written are listed too, because the run stores into them through
    // std::get<kInt> and so needs an integer already there. The check on int_count also bounds
    // write_count, which never exceeds it.
    for (std::size_t r = 0; r < kRegisterCount; ++r) {
        if (read[r] == kNone && written[r] == kNone) continue;
        if (k.int_count == kKernelMaxRegs) return std::nullopt;
        k.ints[k.int_count++] = static_cast<std::uint8_t>(r);
        if (written[r] != kNone)
            k.writes[k.write_count++] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(written[r])};
    }
    return k;
}

namespace {

// Iterations computed at once: the lanes of every value.
constexpr std::size_t kLanes = 128;

// The values of a batch: value v of lane l is at[v][l & mask[v]] (mask 0: the same in every lane).
// The lanes themselves live in the machine (16 KiB, off the thread's stack).
static_assert(kKernelMaxValues * kLanes == kKernelScratch);
// The mask lets one indexing expression serve both kinds of value: with mask 0 lane 57 reads
// element 0, with all bits set it reads element 57. A pointer in `at` need not lead to the value's
// own row; it may lead into a vector or the iterated items, hence const.
struct Lanes {
    const std::int64_t* at[kKernelMaxValues];
    std::size_t mask[kKernelMaxValues];
    std::int64_t* lanes;  // kKernelMaxValues rows of kLanes

    std::int64_t* row(std::size_t v) const { return lanes + v * kLanes; }
    std::int64_t get(std::size_t v, std::size_t l) const { return at[v][l & mask[v]]; }
};

// The innermost frame, as it stood when the kernel began.
struct FrameView {
    // Once run_kernel has set the view up, exactly one of range and iter is non-null.
    RangeFrame* range = nullptr;
    IntIterFrame* iter = nullptr;
    std::int64_t current0 = 0;  // RANGE: the counter
    std::uint64_t index0 = 0;   // ITER: the iteration index
    std::uint64_t left = 0;     // iterations before the loop ends

    // The frame `n` iterations on.
    void seek(std::uint64_t n) const {
        // Counts from the position saved at the start, not from the last seek: seek(3) followed by
        // seek(5) leaves the frame 5 iterations on.
        if (range != nullptr)
            range->current = arith::add(current0, static_cast<std::int64_t>(n));
        else
            iter->index = index0 + n;
    }
};

// The value of a scalar kind (the same in every lane); none when computing it fails, as the
// instruction would.
std::optional<std::int64_t> scalar_value(const Machine& m, const KernelValue& x, const Lanes& s) {
    // Operands are read at lane 0, since whatever a scalar value depends on is scalar as well and
    // has a lower number, so it is already in place.
    switch (x.from) {
        case KernelValue::From::Const: return x.imm;
        case KernelValue::From::Reg: return std::get<kInt>(m.regs[x.reg]);
        case KernelValue::From::VecGet: {
            const VecInt& vec = std::get<kVecInt>(m.regs[x.reg]);
            const std::int64_t i = s.get(x.arg[0], 0);
            // The sign is tested before the cast, which would turn -1 into a huge unsigned index.
            if (i < 0 || static_cast<std::uint64_t>(i) >= vec.size()) return std::nullopt;
            return vec[static_cast<std::size_t>(i)];
        }
        case KernelValue::From::Op: {
            const std::size_t n = kPureArity[x.op];
            const std::int64_t a = s.get(x.arg[0], 0);
            const std::int64_t b = n >= 2 ? s.get(x.arg[1], 0) : 0;
            const std::int64_t c = n >= 3 ? s.get(x.arg[2], 0) : 0;
            switch (static_cast<Opcode>(x.op)) {
#define RIDA_K_UNARY(NAME, ...) \
    case Opcode::NAME: return pure::NAME(a);
#define RIDA_K_BINARY(NAME, ...) \
    case Opcode::NAME: return pure::NAME(a, b);
// A failing operand pair gives no value. run_kernel then returns with no iterations done, and the
// loop meets the failure itself.
#define RIDA_K_PARTIAL(NAME, ...) \
    case Opcode::NAME: return pure::NAME##_ok(a, b) ? std::optional<std::int64_t>(pure::NAME(a, b)) : std::nullopt;
#define RIDA_K_TERNARY(NAME, ...) \
    case Opcode::NAME: return pure::NAME(a, b, c);
                RIDA_VM_UNARY_OPS(RIDA_K_UNARY)
                RIDA_VM_BINARY_OPS(RIDA_K_BINARY)
                RIDA_VM_PARTIAL_BINARY_OPS(RIDA_K_PARTIAL)
                RIDA_VM_TERNARY_OPS(RIDA_K_TERNARY)
#undef RIDA_K_UNARY
#undef RIDA_K_BINARY
#undef RIDA_K_PARTIAL
#undef RIDA_K_TERNARY
                default: return std::nullopt;
            }
        }
        // compile_kernel marks these as varying, so they are computed by lane_value instead.
        case KernelValue::From::Index:
        case KernelValue::From::Element: break;
    }
    return std::nullopt;
}

// Computes the lanes of value v for `n` lanes; returns how many lanes computed without a failure
// (the lanes from the first failing one on are left to the loop).
std::size_t lane_value(const Machine& m, const LoopKernel& k, std::size_t v, Lanes& s, const FrameView& f,
                       std::uint64_t done, std::size_t n) {
    // Values start out pointing at their own row with a full mask; the cases below that can read
    // existing storage redirect the pointer instead of copying.
    const KernelValue& x = k.values[v];
    std::int64_t* out = s.row(v);
    s.at[v] = out;
    s.mask[v] = ~std::size_t{0};
    switch (x.from) {
        case KernelValue::From::Index:
        case KernelValue::From::Element: {
            // For a RANGE, index and element are both the counter. With current0 5 and 128
            // iterations done, lane 0 gets 133 and lane 1 gets 134.
            if (f.range != nullptr) {
                // The counter is below the end for every lane, so it does not wrap.
                const std::int64_t first = arith::add(f.current0, static_cast<std::int64_t>(done));
                for (std::size_t l = 0; l < n; ++l) out[l] = first + static_cast<std::int64_t>(l);
            } else if (x.from == KernelValue::From::Index) {
                const std::uint64_t first = f.index0 + done;
                for (std::size_t l = 0; l < n; ++l) out[l] = iter_position(f.iter->start, first + l);
            } else {
                // The elements are read straight from the iterated items: with index0 2 and 128
                // iterations done, lane 0 is items[130].
                s.at[v] = f.iter->items.data() + static_cast<std::size_t>(f.index0 + done);
            }
            return n;
        }
        case KernelValue::From::VecGet: {
            const VecInt& vec = std::get<kVecInt>(m.regs[x.reg]);
            // Read without a mask: a VecGet is varying only when its index is, so the index has
            // one entry per lane.
            const std::int64_t* idx = s.at[x.arg[0]];
            const std::uint64_t size = vec.size();
            const KernelValue::From from = k.values[x.arg[0]].from;
            if (from == KernelValue::From::Index || (from == KernelValue::From::Element && f.range != nullptr)) {
                // Consecutive indices (or, past the largest position, indices out of every vector):
                // the lanes are a piece of the vector, read where it is.
                const std::int64_t first = idx[0];
                // With 100 elements and a first index of 90, only 10 lanes are valid, and the
                // iteration that would read element 100 goes back to the loop.
                if (first < 0 || static_cast<std::uint64_t>(first) >= size) return 0;
                s.at[v] = vec.data() + first;
                return static_cast<std::size_t>(std::min<std::uint64_t>(n, size - static_cast<std::uint64_t>(first)));
            }
            for (std::size_t l = 0; l < n; ++l) {
                const std::int64_t i = idx[l];
                // A bad index in lane 7 returns 7: lanes 0 to 6 are good and the batch is cut
                // there.
                if (i < 0 || static_cast<std::uint64_t>(i) >= size) return l;
                out[l] = vec[static_cast<std::size_t>(i)];
            }
            return n;
        }
        case KernelValue::From::Op: {
            // Operands past the row's arity are never read (their values may not be computed yet).
            const std::size_t arity = kPureArity[x.op];
            const std::int64_t* pa = s.at[x.arg[0]];
            const std::int64_t* pb = arity >= 2 ? s.at[x.arg[1]] : nullptr;
            const std::int64_t* pc = arity >= 3 ? s.at[x.arg[2]] : nullptr;
            const std::size_t ma = s.mask[x.arg[0]], mb = arity >= 2 ? s.mask[x.arg[1]] : 0, mc = arity >= 3 ? s.mask[x.arg[2]] : 0;
            switch (static_cast<Opcode>(x.op)) {
#define RIDA_K_UNARY(NAME, ...)                                           \
    case Opcode::NAME:                                                    \
        for (std::size_t l = 0; l < n; ++l) out[l] = pure::NAME(pa[l & ma]); \
        return n;
#define RIDA_K_BINARY(NAME, ...)                                                         \
    case Opcode::NAME:                                                                   \
        for (std::size_t l = 0; l < n; ++l) out[l] = pure::NAME(pa[l & ma], pb[l & mb]); \
        return n;
// Stops at the first operand pair the operation cannot take, so its lane number is also the count
// of good lanes before it.
#define RIDA_K_PARTIAL(NAME, ...)                                         \
    case Opcode::NAME:                                                    \
        for (std::size_t l = 0; l < n; ++l) {                             \
            const std::int64_t a = pa[l & ma], b = pb[l & mb];            \
            if (!pure::NAME##_ok(a, b)) return l;                         \
            out[l] = pure::NAME(a, b);                                    \
        }                                                                 \
        return n;
#define RIDA_K_TERNARY(NAME, ...)                                                                      \
    case Opcode::NAME:                                                                                 \
        for (std::size_t l = 0; l < n; ++l) out[l] = pure::NAME(pa[l & ma], pb[l & mb], pc[l & mc]); \
        return n;
                RIDA_VM_UNARY_OPS(RIDA_K_UNARY)
                RIDA_VM_BINARY_OPS(RIDA_K_BINARY)
                RIDA_VM_PARTIAL_BINARY_OPS(RIDA_K_PARTIAL)
                RIDA_VM_TERNARY_OPS(RIDA_K_TERNARY)
#undef RIDA_K_UNARY
#undef RIDA_K_BINARY
#undef RIDA_K_PARTIAL
#undef RIDA_K_TERNARY
                default: return 0;
            }
        }
        // These are never varying, so run_kernel computes them through scalar_value.
        case KernelValue::From::Const:
        case KernelValue::From::Reg: break;
    }
    return 0;
}

}  // namespace

// All checks up to the first batch return a default KernelRun, with zero iterations and End::Body,
// before any register, frame or model is changed. The caller can then run the iteration in the
// ordinary loop as if nothing had been tried.
KernelRun run_kernel(Machine& m, const LoopKernel& k, LoopFrame& frame, std::size_t sp, std::uint64_t most) {
    KernelRun run;
    // Leaves room for the deepest point of the body. This also covers the operands written to the
    // stack for the full handler further down, as they were on the symbolic stack and so are
    // counted in grow.
    if (sp > kStackCapacity - k.grow) return run;
    FrameView f;
    if ((f.range = std::get_if<RangeFrame>(&frame.loop)) != nullptr) {
        f.current0 = f.range->current;
        // Subtracting as unsigned gives the right distance even where the signed difference would
        // overflow; from -2 to 5 it is 7.
        f.left = static_cast<std::uint64_t>(f.range->end) - static_cast<std::uint64_t>(f.current0);
    } else if ((f.iter = std::get_if<IntIterFrame>(&frame.loop)) != nullptr) {
        f.index0 = f.iter->index;
        f.left = f.iter->items.size() - f.index0;
    } else {
        return run;
    }
    // The std::get calls in scalar_value, lane_value and commit rely on these two loops.
    for (std::size_t a = 0; a < k.int_count; ++a)
        if (m.regs[k.ints[a]].index() != kInt) return run;
    for (std::size_t a = 0; a < k.vec_count; ++a)
        if (m.regs[k.vecs[a]].index() != kVecInt) return run;
    // ADDQUAD adds to a model; ADDLINE to a model or to a sample's values.
    KrmxModel* model = std::get_if<kModel>(&m.regs[k.model]);
    KrmxSample* sample = model == nullptr && k.term_op == Opcode::ADDLINE ? std::get_if<kSample>(&m.regs[k.model]) : nullptr;
    if (model == nullptr && sample == nullptr) return run;

    Lanes s;
    s.lanes = m.kernel_lanes.data();
    // Ascending order guarantees that arguments are ready. A failure here would occur in the very
    // first iteration, so nothing is run.
    for (std::size_t v = 0; v < k.value_count; ++v) {
        const KernelValue& x = k.values[v];
        if (x.lanes) continue;
        const std::optional<std::int64_t> value = scalar_value(m, x, s);
        if (!value) return run;
        s.row(v)[0] = *value;
        s.at[v] = s.row(v);
        s.mask[v] = 0;
    }

    const std::uint64_t total = std::min(f.left, most);
    const bool quad = k.term_op == Opcode::ADDQUAD;
    // ADDLINE has two operands, so oj and od then name the same value, and it is used only as the
    // amount.
    const std::uint8_t oi = k.operand[0], oj = k.operand[1], od = k.operand[quad ? 2 : 1];

    // The registers as lane l of the batch leaves them (its writes made: every write comes
    // before the term instruction).
    auto commit = [&](std::size_t l) {
        // Values come from the lanes and not from registers, so the order of the writes does not
        // matter and committing one lane cannot disturb a later one.
        for (std::size_t w = 0; w < k.write_count; ++w) std::get<kInt>(m.regs[k.writes[w].reg]) = s.get(k.writes[w].value, l);
    };

    std::uint64_t done = 0;
    // A total of 300 is run as batches of 128, 128 and 44.
    while (done < total) {
        // The lanes first (the loop would run each value's instruction in every lane), cut at the
        // first lane in which one fails.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kLanes, total - done));
        std::size_t n = want;
        // Each value is computed only for the lanes that survived the ones before it, so n ends at
        // the first iteration in which any instruction fails.
        for (std::size_t v = 0; v < k.value_count && n != 0; ++v)
            if (k.values[v].lanes) n = lane_value(m, k, v, s, f, done, n);
        // Then the terms, in order: runs of them in place, each that cannot go in place by the
        // full handler.
        const std::int64_t* const pi = s.at[oi];
        const std::int64_t* const pj = s.at[oj];
        const std::int64_t* const pd = s.at[od];
        const std::size_t mi = s.mask[oi], mj = s.mask[oj], md = s.mask[od];
        const std::uint64_t size = model != nullptr ? model->size : sample->len();
        // Each pass adds as many terms in place as it can, moving l to the first one that cannot
        // go that way. That one goes to the full handler, and the next pass tries in place again
        // from the lane after it.
        for (std::size_t l = 0; l < n; ++l) {
            if (sample != nullptr) {
                // As ADDLINE's handler does it for an index in the sample.
                for (; l < n; ++l) {
                    const std::int64_t a = pi[l & mi];
                    if (a < 0 || static_cast<std::uint64_t>(a) >= size) break;
                    std::int64_t& x = sample->values[static_cast<std::size_t>(a)];
                    x = arith::add(x, pd[l & md]);
                }
            } else if (quad && detail::quad_fits_in_place(m)) {
                // The callback supplies term q counted from the current l, which it captured by
                // value before the sum is updated; returning false ends the run at that term.
                l += model->quadratic.add_deferred_in_place_run(
                    n - l, [=](std::size_t q, std::uint64_t& i, std::uint64_t& j, std::int64_t& d) {
                        const std::size_t x = l + q;
                        const std::int64_t a = pi[x & mi], b = pj[x & mj];
                        // The OR is negative when either index is, so one test covers both signs.
                        // The pair is then ordered: 7 and 2 become i = 2, j = 7.
                        if ((a | b) < 0 || static_cast<std::uint64_t>(a) >= size || static_cast<std::uint64_t>(b) >= size)
                            return false;
                        i = static_cast<std::uint64_t>(std::min(a, b));
                        j = static_cast<std::uint64_t>(std::max(a, b));
                        d = pd[x & md];
                        return true;
                    });
            } else if (!quad && detail::line_fits_in_place(m, *model)) {
                l += model->linear.add_deferred_in_place_run(n - l, [=](std::size_t q, std::uint64_t& i, std::int64_t& d) {
                    const std::size_t x = l + q;
                    const std::int64_t a = pi[x & mi];
                    if (a < 0 || static_cast<std::uint64_t>(a) >= size) return false;
                    i = static_cast<std::uint64_t>(a);
                    d = pd[x & md];
                    return true;
                });
            }
            if (l == n) break;
            // The full handler, on the machine as the loop would hand it over.
            const std::int64_t i = pi[l & mi], d = pd[l & md];
            const std::int64_t j = quad ? pj[l & mj] : 0;
            // The handler must see the registers after this iteration's writes and the frame still
            // on this iteration: with 128 done and l 3, that is 131 iterations past the start.
            commit(l);
            f.seek(done + l);
            std::int64_t* st = m.stack.data();
            // Operands go on in the order the body would have pushed them, with m.sp just past the
            // last, as the handler pops them from there.
            st[sp] = i;
            if (quad) {
                st[sp + 1] = j;
                st[sp + 2] = d;
                m.sp = sp + 3;
            } else {
                st[sp + 1] = d;
                m.sp = sp + 2;
            }
            const Instruction ins{k.term_op, {k.model, 0, 0}};
            Status status;
            // The exception is captured rather than passed on, so that the caller also learns how
            // many whole iterations came before it. The failing iteration is not counted.
            try {
                status = kOutOfLineOps[static_cast<std::size_t>(k.term_op)](m, k.term_pos, ins);
            } catch (...) {
                run.iterations = done + l;
                run.end = KernelRun::End::Threw;
                run.thrown = std::current_exception();
                return run;
            }
            if (!status) {
                run.iterations = done + l;
                run.end = KernelRun::End::Failed;
                run.error = status.error();
                return run;
            }
        }
        // Leaves the registers as the last completed iteration did. With n 0 nothing ran, and n -
        // 1 would wrap.
        if (n != 0) commit(n - 1);
        done += n;
        // A cut batch ends the run with End::Body and the frame on the iteration that would fail.
        // If 7 of 128 lanes were good after 128 iterations, the frame stands 135 iterations on.
        if (n != want) {
            f.seek(done);
            run.iterations = done;
            return run;
        }
    }
    f.seek(done);
    run.iterations = done;
    // Exit only if the loop itself is finished. With 300 iterations left and `most` 200, the run
    // stops after 200 with Body, and the loop carries on from there.
    run.end = done == f.left ? KernelRun::End::Exit : KernelRun::End::Body;
    return run;
}

}  // namespace rida::vm
