// The execution loop. Dispatch is threaded (computed goto) over the pre-decoded chain; counting
// the step and checking the limit are one decrement and one test per instruction.
//
// The check that follows an instruction (not made after HALT or a failure) is made before the
// next instruction is dispatched instead: nothing observable happens in between, so the counts
// after a failure, at the limit and at the end are the same.
#include "rida/vm/run.hpp"

#include <limits>
#include <new>
#include <utility>

#include "rida/vm/arith.hpp"
#include "rida/vm/chain.hpp"
#include "rida/vm/model_support.hpp"
#include "rida/vm/ops.hpp"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-label-as-value"
#endif
#endif

namespace rida::vm {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t capped(std::uint64_t v) { return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v); }

// Position of the current element of an iteration frame in its source vector (start is never
// negative), capped at the largest signed value.
std::int64_t iter_position(std::int64_t start, std::uint64_t index) {
    const std::uint64_t s = static_cast<std::uint64_t>(start);
    const std::uint64_t sum = s + index;
    return sum < s ? kI64Max : capped(sum);
}

struct Chains {
    std::span<const std::uint8_t> code;
    std::span<const std::int64_t> labels;
    Chain main;
    Chain side;

    // Where position p is: on the main chain, on the current side chain, or on a new side chain
    // decoded from p. A new side chain costs its length from the run's work budget: loop frames
    // left by earlier runs at many different positions could otherwise make NEXT after NEXT
    // decode the code anew. `pos` is the landing instruction's, for the error.
    Expected<std::pair<Chain*, std::size_t>, VmError> land(Machine& m, std::size_t pos, std::size_t p) {
        if (std::size_t i = main.find(p); i != Chain::npos) return std::pair{&main, i};
        if (side.tag != 0) {
            if (std::size_t i = side.find(p); i != Chain::npos) return std::pair{&side, i};
        }
        // Decoded aside first: if decoding fails, the chain in use stays intact.
        Chain fresh;
        fresh.decode(code, p, ++m.chain_tags, labels);
        if (Status s = m.charge_work(pos, fresh.code.size()); !s) return unexpected(s.error());
        side = std::move(fresh);
        return std::pair{&side, std::size_t{0}};
    }
    Chain* by_tag(std::uint64_t tag) {
        if (tag == main.tag) return &main;
        if (tag != 0 && tag == side.tag) return &side;
        return nullptr;
    }
};

// Applies the waiting additions of every model left in a register: between runs every model is
// ready to be read, also by several readers at once.
void settle_registers(Machine& m) {
    for (RegVal& r : m.regs)
        if (KrmxModel* model = std::get_if<kModel>(&r)) detail::settle(m, *model);
}

// Steps held back from the countdown until the next poll (see Poll). Only the slow path at the
// end of a countdown touches them: kept in memory, they take no register from the loop.
struct Held {
    const Poll* poll = nullptr;
    std::uint64_t steps = 0;
};

// The next countdown after a poll, or 0 when the hook asks to stop.
[[gnu::noinline]] std::uint64_t next_countdown(Held& held) {
    const std::uint64_t next = held.poll->next(held.poll->context);
    if (next == 0) return 0;
    const std::uint64_t n = next < held.steps ? next : held.steps;
    held.steps -= n;
    return n;
}

}  // namespace

// Threaded dispatch wants one indirect jump per handler; GCC would otherwise merge the handlers'
// identical dispatch tails into a few shared jumps, which predict far worse. Nor may it pair the
// loads of two stack slots into one vector load: the slots were just written one by one, and
// such a load waits until both stores have retired.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-gcse", "no-crossjumping", "no-tree-slp-vectorize")))
#endif
static Status run_polled(Machine& m, const Program& program, const Poll* poll) {
    m.steps = 0;
    m.work_used = 0;
    Chains chains;
    std::vector<std::int64_t> labels;
    try {
        chains.code = program.code;
        chains.main.decode(program.code, 0, ++m.chain_tags, {});
        labels = resolve_labels(chains.main, program.targets, program.code.size());
        chains.labels = labels;
        patch_jumps(chains.main, labels);
    } catch (const std::bad_alloc&) {
        return unexpected(VmError::out_of_memory(0));
    }

    static const void* const kLabels[kDispatchCount] = {
#define RIDA_LABEL(name, ...) &&L_##name,
        RIDA_OPCODES(RIDA_LABEL)
#undef RIDA_LABEL
        &&L_END, &&L_BADBYTE, &&L_TRUNCATED,
    };

    std::int64_t* const st = m.stack.data();
    std::size_t sp = m.sp;
    // Steps left before the limit: one counter instead of a count and a bound keeps the hot
    // loop's state in registers. The count is m.step_limit - remaining.
    std::uint64_t remaining = m.step_limit;
    // With a hook, the countdown first stops at the first poll: reaching 0 with steps held is a
    // poll, not the limit. The count is m.step_limit - remaining - held.steps.
    Held held{poll};
    if (poll != nullptr) {
        const std::uint64_t first = poll->first == 0 ? 1 : poll->first;
        if (remaining > first) {
            held.steps = remaining - first;
            remaining = first;
        }
    }
    Chain* cur = &chains.main;
    const DInstr* base = cur->code.data();
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    // Left to itself, GCC keeps ip on the stack: a store and a reload on every dispatch.
    register const DInstr* ip asm("r12") = base;
#else
    const DInstr* ip = base;
#endif
    VmError err;
    bool in_handler = false;  // an out-of-line handler owns m.sp while it runs

// The instruction being executed is the one before ip.
#define IN (ip - 1)
#define POS() (cur->pos[static_cast<std::size_t>(IN - base)])
#define FAIL(e)       \
    do {              \
        err = (e);    \
        goto L_fail;  \
    } while (0)
#define POP(v)                                                       \
    do {                                                             \
        if (sp == 0) [[unlikely]] FAIL(VmError::stack_underflow(POS())); \
        (v) = st[--sp];                                              \
    } while (0)
#define PUSH(v)                                                                    \
    do {                                                                           \
        if (sp == kStackCapacity) [[unlikely]] FAIL(VmError::stack_overflow(POS())); \
        st[sp++] = (v);                                                            \
    } while (0)
#define CHECK(status)                           \
    do {                                        \
        if (Status s_ = (status); !s_) FAIL(s_.error()); \
    } while (0)
#define DISPATCH()                                      \
    do {                                                \
        if (remaining == 0) [[unlikely]] goto L_limit;  \
        --remaining;                                    \
        goto* kLabels[(ip++)->op];                      \
    } while (0)
#define UNARY(expr)         \
    {                       \
        std::int64_t a;     \
        POP(a);             \
        st[sp++] = (expr);  \
        DISPATCH();         \
    }
#define BINARY(expr)        \
    {                       \
        std::int64_t b, a;  \
        POP(b);             \
        POP(a);             \
        st[sp++] = (expr);  \
        DISPATCH();         \
    }

    try {
        // The first step has no check before it.
        --remaining;
        goto* kLabels[(ip++)->op];

    L_TARGET:
    L_NOP:
        DISPATCH();
    L_HALT:
    L_END:
        goto L_done;
    L_BADBYTE:
        FAIL(VmError::bad_opcode(POS(), IN->a));
    L_TRUNCATED:
        FAIL(VmError::truncated_instruction(POS()));

    L_JUMPI1:
    L_JUMPI2: {
        std::int64_t c;
        POP(c);
        if (c == 0) DISPATCH();
    }
    L_JUMP1:
    L_JUMP2: {
        const std::int64_t t = IN->imm;
        if (t >= 0) [[likely]] {
            cur = &chains.main;
            base = cur->code.data();
            ip = base + t;
            DISPATCH();
        }
        if (t == kJumpInvalidLabel) FAIL(VmError::invalid_label(POS(), static_cast<std::uint16_t>(IN->aux)));
        const std::size_t target = program.targets[IN->aux];
        if (t == kJumpBeyondCode) FAIL(VmError::bad_jump_target(0, target));  // reported without a position, as ever
        auto landed = chains.land(m, POS(), target);
        if (!landed) FAIL(landed.error());
        cur = landed->first;
        base = cur->code.data();
        ip = base + landed->second;
        DISPATCH();
    }

    L_RANGE: {
        std::int64_t count, start;
        POP(count);
        POP(start);
        if (count <= 0) {
            const auto resume = static_cast<std::size_t>(IN->imm);
            if (IN->aux != 0) {
                const DInstr& last = base[resume];
                if (last.op == kOpEnd) FAIL(VmError::unmatched_loop(POS()));
                if (last.op == kOpBadByte) FAIL(VmError::bad_opcode(cur->pos[resume], last.a));
                FAIL(VmError::truncated_instruction(cur->pos[resume]));
            }
            ip = base + resume;
            DISPATCH();
        }
        CHECK(m.check_memory(POS(), sizeof(LoopFrame)));
        const auto body = static_cast<std::size_t>(ip - base);
        m.loops.push_back(LoopFrame{RangeFrame{start, arith::add(start, count)}, cur->pos[body], cur->tag, body});
        m.memory_used += sizeof(LoopFrame);
        DISPATCH();
    }

    L_ITER: {
        std::int64_t end, start;
        POP(end);
        POP(start);
        const std::uint8_t r = IN->a;
        RegVal& reg = m.regs[r];
        std::size_t len;
        if (const VecInt* v = std::get_if<kVecInt>(&reg)) {
            len = v->size();
        } else if (const VecKrmx* vx = std::get_if<kVecKrmx>(&reg)) {
            len = vx->size();
        } else {
            FAIL(VmError::register_type(r, kExpectVec, type_name(reg)));
        }
        if (start < 0) FAIL(VmError::index_out_of_bounds(POS(), start, len));
        if (end < 0) FAIL(VmError::index_out_of_bounds(POS(), end, len));
        if (static_cast<std::uint64_t>(start) > len) FAIL(VmError::index_out_of_bounds(POS(), start, len));
        if (static_cast<std::uint64_t>(end) > len || end < start) FAIL(VmError::index_out_of_bounds(POS(), end, len));
        const auto from = static_cast<std::size_t>(start);
        const auto to = static_cast<std::size_t>(end);
        const auto body = static_cast<std::size_t>(ip - base);
        const VecInt* ints = std::get_if<kVecInt>(&reg);
        const VecKrmx* models = std::get_if<kVecKrmx>(&reg);
        std::uint64_t need = sizeof(LoopFrame);
        if (ints != nullptr) {
            need += (to - from) * sizeof(std::int64_t);
        } else {
            need += (to - from) * sizeof(KrmxModel);
            for (std::size_t i = from; i < to; ++i) need += footprint((*models)[i]);
        }
        CHECK(m.check_memory(POS(), need));
        CHECK(m.charge_work(POS(), to - from));  // the slice's copy
        {  // scoped so that no destructor is pending at the indirect jump
            LoopFrame frame{RangeFrame{}, cur->pos[body], cur->tag, body};
            const auto first = static_cast<std::ptrdiff_t>(from), last = static_cast<std::ptrdiff_t>(to);
            if (ints != nullptr)
                frame.loop = IntIterFrame{VecInt(ints->begin() + first, ints->begin() + last), start, 0};
            else
                frame.loop = ModelIterFrame{VecKrmx(models->begin() + first, models->begin() + last), start, 0};
            const std::uint64_t bytes = footprint(frame);
            m.loops.push_back(std::move(frame));
            m.memory_used += bytes;
        }
        DISPATCH();
    }

    L_NEXT: {
        if (m.loops.empty()) FAIL(VmError::no_active_loop(POS()));
        LoopFrame& f = m.loops.back();
        bool again;
        if (RangeFrame* rf = std::get_if<RangeFrame>(&f.loop)) [[likely]] {
            rf->current = arith::add(rf->current, 1);
            again = rf->current < rf->end;
        } else if (IntIterFrame* it = std::get_if<IntIterFrame>(&f.loop)) {
            again = ++it->index < it->items.size();
        } else {
            ModelIterFrame& mt = std::get<ModelIterFrame>(f.loop);
            again = ++mt.index < mt.items.size();
        }
        if (again) {
            if (f.chain_tag == cur->tag) [[likely]] {
                ip = base + f.body_index;
                DISPATCH();
            }
            if (Chain* c = chains.by_tag(f.chain_tag)) {
                cur = c;
            } else {
                auto landed = chains.land(m, POS(), f.body_pos);
                if (!landed) FAIL(landed.error());
                cur = landed->first;
                f.chain_tag = cur->tag;
                f.body_index = landed->second;
            }
            base = cur->code.data();
            ip = base + f.body_index;
            DISPATCH();
        }
        m.memory_used -= footprint(f);
        m.loops.pop_back();
        DISPATCH();
    }

    L_LIDX: {
        if (m.loops.empty()) FAIL(VmError::no_active_loop(POS()));
        const LoopFrame& f = m.loops.back();
        std::int64_t v;
        if (const RangeFrame* rf = std::get_if<RangeFrame>(&f.loop)) [[likely]] {
            v = rf->current;
        } else if (const IntIterFrame* it = std::get_if<IntIterFrame>(&f.loop)) {
            v = iter_position(it->start, it->index);
        } else {
            const ModelIterFrame& mt = std::get<ModelIterFrame>(f.loop);
            v = iter_position(mt.start, mt.index);
        }
        m.store_int(IN->a, v);
        DISPATCH();
    }

    L_LVAL: {
        if (m.loops.empty()) FAIL(VmError::no_active_loop(POS()));
        const LoopFrame& f = m.loops.back();
        if (const RangeFrame* rf = std::get_if<RangeFrame>(&f.loop)) {
            m.store_int(IN->a, rf->current);
        } else if (const IntIterFrame* it = std::get_if<IntIterFrame>(&f.loop)) {
            if (it->index >= it->items.size()) FAIL(VmError::index_out_of_bounds(POS(), capped(it->index), it->items.size()));
            m.store_int(IN->a, it->items[static_cast<std::size_t>(it->index)]);
        } else {
            const ModelIterFrame& mt = std::get<ModelIterFrame>(f.loop);
            if (mt.index >= mt.items.size()) FAIL(VmError::index_out_of_bounds(POS(), capped(mt.index), mt.items.size()));
            const KrmxModel& model = mt.items[static_cast<std::size_t>(mt.index)];
            CHECK(m.check_memory(POS(), footprint(model)));
            m.store(IN->a, RegVal(std::in_place_index<kModel>, model));
        }
        DISPATCH();
    }

    L_LOAD: {
        const RegVal& reg = m.regs[IN->a];
        if (const std::int64_t* p = std::get_if<kInt>(&reg)) [[likely]] {
            PUSH(*p);
            DISPATCH();
        }
        if (reg.index() == kUnset) FAIL(VmError::unset_register(POS(), IN->a));
        FAIL(VmError::register_type(IN->a, kTypeNames[kInt], type_name(reg)));
    }
    L_STOW: {
        std::int64_t v;
        POP(v);
        m.store_int(IN->a, v);
        DISPATCH();
    }
    L_DROP:
        m.store(IN->a, RegVal{});
        DISPATCH();
    L_INPUT: {
        std::int64_t slot;
        POP(slot);
        if (slot < 0 || static_cast<std::uint64_t>(slot) >= m.calldata.size())
            FAIL(VmError::call_data_index(slot, m.calldata.size()));
        CHECK(m.input(POS(), IN->a, static_cast<std::size_t>(slot)));
        DISPATCH();
    }
    L_OUTPUT: {
        std::int64_t slot;
        POP(slot);
        if (slot < 0 || static_cast<std::uint64_t>(slot) >= m.outputs.size())
            FAIL(VmError::output_index(slot, m.outputs.size()));
        RegVal& reg = m.regs[IN->a];
        if (reg.index() == kUnset) FAIL(VmError::unset_register(POS(), IN->a));
        // Outputs leave the machine, so their terms are settled (and the copy is priced as such).
        if (KrmxModel* model = std::get_if<kModel>(&reg)) detail::settle(m, *model);
        CHECK(m.output(POS(), IN->a, static_cast<std::size_t>(slot)));
        DISPATCH();
    }

    L_POP:
        if (sp == 0) FAIL(VmError::stack_underflow(POS()));
        --sp;
        DISPATCH();
    L_PUSH1:
    L_PUSH2:
    L_PUSH3:
    L_PUSH4:
    L_PUSH5:
    L_PUSH6:
    L_PUSH7:
    L_PUSH8:
        PUSH(IN->imm);
        DISPATCH();
    L_SCLR:
        sp = 0;
        DISPATCH();
    L_SWAP:
        if (sp < 2) FAIL(VmError::stack_underflow(POS()));
        std::swap(st[sp - 1], st[sp - 2]);
        DISPATCH();
    L_COPY:
        if (sp == 0) FAIL(VmError::stack_underflow(POS()));
        {
            const std::int64_t top = st[sp - 1];
            PUSH(top);
        }
        DISPATCH();

    L_ADD:
        BINARY(arith::add(a, b))
    L_SUB:
        BINARY(arith::sub(a, b))
    L_MUL:
        BINARY(arith::mul(a, b))
    L_DIV: {
        std::int64_t b, a;
        POP(b);
        POP(a);
        if (b == 0) FAIL(VmError::division_by_zero(POS()));
        st[sp++] = arith::floor_div(a, b);
        DISPATCH();
    }
    L_MOD: {
        std::int64_t b, a;
        POP(b);
        POP(a);
        if (b == 0) FAIL(VmError::division_by_zero(POS()));
        st[sp++] = arith::floor_mod(a, b);
        DISPATCH();
    }
    L_SQR:
        UNARY(arith::mul(a, a))
    L_ABS:
        UNARY(a < 0 ? arith::neg(a) : a)
    L_NEG:
        UNARY(arith::neg(a))
    L_MIN:
        BINARY(a < b ? a : b)
    L_MAX:
        BINARY(a > b ? a : b)
    L_INC:
        UNARY(arith::add(a, 1))
    L_DEC:
        UNARY(arith::sub(a, 1))
    L_BITLEN:
        UNARY(arith::bitlen(a))
    L_EQ:
        BINARY(std::int64_t{a == b})
    L_LT:
        BINARY(std::int64_t{a < b})
    L_GT:
        BINARY(std::int64_t{a > b})
    L_LTE:
        BINARY(std::int64_t{a <= b})
    L_GTE:
        BINARY(std::int64_t{a >= b})
    L_NOT:
        UNARY(std::int64_t{a == 0})
    L_AND:
        BINARY(std::int64_t{a != 0 && b != 0})
    L_OR:
        BINARY(std::int64_t{a != 0 || b != 0})
    L_XOR:
        BINARY(std::int64_t{(a != 0) != (b != 0)})
    L_BAND:
        BINARY(a & b)
    L_BOR:
        BINARY(a | b)
    L_BXOR:
        BINARY(a ^ b)
    L_BNOT:
        UNARY(~a)
    L_SHL:
    L_SHR: {
        std::int64_t n, a;
        POP(n);
        POP(a);
        if (n < 0 || n > 63) FAIL(VmError::invalid_shift(POS(), n));
        st[sp++] = IN->op == static_cast<std::uint8_t>(Opcode::SHL) ? arith::shl(a, n) : arith::shr(a, n);
        DISPATCH();
    }

    L_ADDQUAD:
        // Most additions only wait in the model: done here, without the call. Anything else,
        // errors included, goes to the handler with the machine untouched.
        if (sp >= 3 && detail::add_quad_in_place(m, IN->a, st[sp - 3], st[sp - 2], st[sp - 1])) [[likely]] {
            sp -= 3;
            DISPATCH();
        }
        goto L_out_of_line;

#define RIDA_OUT_OF_LINE_LABEL(NAME, name) L_##NAME:
        RIDA_VM_VECTOR_OPS(RIDA_OUT_OF_LINE_LABEL)
        RIDA_VM_MODEL_OPS(RIDA_OUT_OF_LINE_LABEL)
        RIDA_VM_CONSTRAINT_OPS(RIDA_OUT_OF_LINE_LABEL)
#undef RIDA_OUT_OF_LINE_LABEL
    L_out_of_line: {
            m.sp = sp;
            const Instruction ins{static_cast<Opcode>(IN->op), {IN->a, IN->b, IN->c}};
            in_handler = true;
            Status s = kOutOfLineOps[IN->op](m, POS(), ins);
            in_handler = false;
            sp = m.sp;
            if (!s) FAIL(s.error());
            DISPATCH();
        }

    L_limit:
        if (held.steps != 0) {
            remaining = next_countdown(held);
            // ip is the next instruction, not yet run (a chain always ends in an entry of its own).
            if (remaining == 0) FAIL(VmError::interrupted(cur->pos[static_cast<std::size_t>(ip - base)]));
            --remaining;
            goto* kLabels[(ip++)->op];
        }
        err = VmError::step_limit_exceeded(m.step_limit);
    L_fail:
        m.sp = sp;
        m.steps = m.step_limit - remaining - held.steps;
        try {
            settle_registers(m);
        } catch (const std::bad_alloc&) {
            // The run's own error stands; the terms stay as they were, partly still waiting.
        }
        return unexpected(err);
    L_done:
        m.sp = sp;
        m.steps = m.step_limit - remaining - held.steps;
        settle_registers(m);
        return {};
    } catch (const std::bad_alloc&) {
        if (!in_handler) m.sp = sp;
        m.steps = m.step_limit - remaining - held.steps;
        return unexpected(VmError::out_of_memory(POS()));
    } catch (...) {
        if (!in_handler) m.sp = sp;
        m.steps = m.step_limit - remaining - held.steps;
        throw;
    }

#undef POS
#undef IN
#undef FAIL
#undef POP
#undef PUSH
#undef CHECK
#undef DISPATCH
#undef UNARY
#undef BINARY
}

Status run(Machine& m, const Program& program) { return run_polled(m, program, nullptr); }
Status run(Machine& m, const Program& program, const Poll& poll) { return run_polled(m, program, &poll); }

}  // namespace rida::vm

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
