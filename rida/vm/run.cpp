// The execution loop. Dispatch is threaded (computed goto) over the pre-decoded chain, in one of
// two modes. Plainly, counting the step and checking the limit are one decrement and one test per
// instruction, and every stack access checks its bounds. In a checked block (Block in chain.hpp)
// the whole straight-line run was checked at its entry, so its handlers do neither, and fused
// sequences run as one handler. Every block entry (ENTER) picks the mode.
//
// The check that follows an instruction (not made after HALT or a failure) is made before the
// next instruction is dispatched instead: nothing observable happens in between, so the counts
// after a failure, at the limit and at the end are the same.
#include "rida/vm/run.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "rida/vm/arith.hpp"
#include "rida/vm/chain.hpp"
#include "rida/vm/loop_frames.hpp"
#include "rida/vm/loop_kernel.hpp"
#include "rida/vm/model_support.hpp"
#include "rida/vm/ops.hpp"
#include "rida/vm/pure_ops.hpp"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-label-as-value"
#endif
#endif

namespace rida::vm {

namespace {

// Instructions decoded in one piece of a chain, and the bytes an entry costs: the instruction,
// its position, its block, and a place on the stack of open loops.
constexpr std::size_t kPiece = std::size_t{1} << 16;
constexpr std::uint64_t kEntryBytes = sizeof(DInstr) + sizeof(std::size_t) + sizeof(Block) + sizeof(std::size_t);

// The decoded code of one run: the main chain from offset 0 and at most one side chain, both
// decoded piece by piece as control reaches them (chain.hpp). Every piece but the main chain's
// first costs its entries from the run's work budget, and the arrays beyond the first piece's
// count against the memory budget while the run lasts, checked before they are allocated: a run
// decodes what it reaches, and the code's length alone cannot make it long or large.
struct Chains {
    Machine& m;
    std::span<const std::uint8_t> code;
    std::span<const std::size_t> targets;
    std::vector<std::int64_t> labels;  // per label: an index of the main chain or a kJump code
    Chain main;
    Chain side;
    bool fast = true;  // checked blocks and fused sequences (Machine::fast_blocks)
    bool kernels = true;  // loop kernels (Machine::loop_kernels)
    std::uint64_t charged = 0;  // bytes of the chains counted in m.memory_used

    explicit Chains(Machine& machine) : m(machine) {}
    Chains(const Chains&) = delete;
    Chains& operator=(const Chains&) = delete;
    ~Chains() { m.memory_used -= charged; }

    std::uint64_t held(const Chain& c, std::size_t capacity) const {
        const std::size_t free = &c == &main ? kPiece + 1 : 0;
        return capacity > free ? (capacity - free) * kEntryBytes : 0;
    }
    void release(const Chain& c) {
        const std::uint64_t b = held(c, c.code.capacity());
        m.memory_used -= b;
        charged -= b;
    }

    // Decodes the next piece of c. Its room first (the old and the new arrays at once, while the
    // entries move), its work once decoded. `pos` is the instruction's that needs it.
    Status grow(std::size_t pos, Chain& c) {
        const std::size_t left = code.size() > c.next ? code.size() - c.next : 0;
        const std::size_t most = c.code.size() + left + 1;  // an instruction takes a byte at least
        const std::size_t want = std::min(c.code.size() + kPiece + 1, most);
        if (want > c.code.capacity()) {
            const std::size_t capacity = std::min(std::max(want, 2 * c.code.capacity()), most);
            const std::uint64_t before = held(c, c.code.capacity());
            const std::uint64_t after = held(c, capacity);
            if (Status s = m.check_memory(pos, after); !s) return s;
            c.code.reserve(capacity);
            c.pos.reserve(capacity);
            c.blocks.reserve(capacity);
            m.memory_used = m.memory_used - before + after;
            charged = charged - before + after;
        }
        const bool first = &c == &main && c.code.empty();
        const std::size_t entries = c.code.size();
        c.extend(code, kPiece, labels);
        c.prepare_tail(fast, kernels);
        if (first) return {};
        return m.charge_work(pos, c.code.size() - entries);
    }

    // The main chain's index for label k, decoding up to its target when it lies beyond what is
    // decoded.
    Expected<std::int64_t, VmError> resolve(std::size_t pos, std::size_t k) {
        std::int64_t& r = labels[k];
        if (r != kJumpUnresolved) return r;
        const std::size_t t = targets[k];
        while (!main.complete && main.next < t)
            if (Status s = grow(pos, main); !s) return unexpected(s.error());
        const std::size_t i = main.find(t);
        r = i == Chain::npos ? kJumpOffChain : static_cast<std::int64_t>(i);
        return r;
    }

    // Decodes c until the RANGE or ITER at entry `at` is matched by a NEXT or the code ends.
    Status close_loop(std::size_t pos, Chain& c, std::size_t at) {
        while (c.code[at].aux == kLoopOpen)
            if (Status s = grow(pos, c); !s) return s;
        return {};
    }

    // Where position p is: on the main chain, on the current side chain, or on a new side chain
    // decoded from p. A side chain's pieces all cost work: loop frames left by earlier runs at
    // many different positions could otherwise make NEXT after NEXT decode the code anew. `pos`
    // is the landing instruction's, for the error.
    Expected<std::pair<Chain*, std::size_t>, VmError> land(std::size_t pos, std::size_t p) {
        while (!main.complete && main.next < p)
            if (Status s = grow(pos, main); !s) return unexpected(s.error());
        if (std::size_t i = main.find(p); i != Chain::npos) return std::pair{&main, i};
        if (side.tag != 0) {
            if (std::size_t i = side.find(p); i != Chain::npos) return std::pair{&side, i};
        }
        // Decoded aside first: if decoding fails, the chain in use stays intact.
        Chain fresh;
        fresh.begin(p, ++m.chain_tags);
        if (Status s = grow(pos, fresh); !s) {
            release(fresh);
            return unexpected(s.error());
        }
        release(side);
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
    m.kernel_iterations = 0;
    m.notices.clear();
    m.work_used = 0;
    Chains chains(m);
    try {
        chains.code = program.code;
        chains.targets = program.targets;
        chains.labels.resize(program.targets.size());
        for (std::size_t k = 0; k < program.targets.size(); ++k)
            chains.labels[k] = program.targets[k] > program.code.size() ? kJumpBeyondCode : kJumpUnresolved;
        chains.fast = m.fast_blocks;
        chains.kernels = m.fast_blocks && m.loop_kernels;
        chains.main.begin(0, ++m.chain_tags);
        (void)chains.grow(0, chains.main);  // the first piece is free: it cannot fail but for memory
    } catch (const std::bad_alloc&) {
        m.stop_pos = 0;
        return unexpected(VmError::out_of_memory(0));
    }

    static const void* const kPlain[kDispatchCount] = {
#define RIDA_LABEL(name, ...) &&L_##name,
        RIDA_OPCODES(RIDA_LABEL)
#undef RIDA_LABEL
        &&L_END, &&L_BADBYTE, &&L_TRUNCATED, &&L_MORE, &&L_JOIN,
    };
    static const void* const kFast[kFastDispatchCount] = {
#define RIDA_LABEL(name, ...) &&F_##name,
        RIDA_OPCODES(RIDA_LABEL)
#undef RIDA_LABEL
        &&F_END, &&F_BADBYTE, &&F_TRUNCATED, &&F_MORE, &&F_JOIN,
#define RIDA_LABEL(name) &&X_##name,
        RIDA_FUSED_OPS(RIDA_LABEL)
#undef RIDA_LABEL
    };

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    // As ip below: with the handlers of both modes in one function GCC would otherwise keep the
    // stack pointer, its base or the step budget in memory.
    register std::int64_t* st asm("r15") = m.stack.data();
    register std::size_t sp asm("r13") = m.sp;
#else
    std::int64_t* const st = m.stack.data();
    std::size_t sp = m.sp;
#endif
    // Steps left before the limit: one counter instead of a count and a bound keeps the hot
    // loop's state in registers. The count is m.step_limit - remaining, except inside a checked
    // block, whose steps are taken at its entry: there the steps not yet run are fast_end - ip.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    register std::uint64_t remaining asm("r14") = m.step_limit;
#else
    std::uint64_t remaining = m.step_limit;
#endif
    // With a hook, the countdown first stops at the first poll: reaching 0 with steps held is a
    // poll, not the limit. The count is m.step_limit - remaining - held.steps. Block entries
    // compare against the countdown, so a block never runs past a poll unchecked.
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
    const Block* blocks = cur->blocks.data();
    const DInstr* fast_end = nullptr;  // in a checked block: the entry after its last instruction
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    // Left to itself, GCC keeps ip on the stack: a store and a reload on every dispatch.
    register const DInstr* ip asm("r12") = base;
#else
    const DInstr* ip = base;
#endif
    VmError err;
    // A loop kernel's outcome lives here rather than in its label's block: an indirect goto may
    // not leave the scope of a variable with a destructor (clang refuses it).
    KernelRun kernel_run;
    bool in_handler = false;  // an out-of-line handler owns m.sp while it runs

// The instruction being executed is the one before ip.
#define IN (ip - 1)
#define POS() (cur->pos[static_cast<std::size_t>(IN - base)])
#define FAIL(e)       \
    do {              \
        err = (e);    \
        goto L_fail;  \
    } while (0)
#define CHECK(status)                           \
    do {                                        \
        if (Status s_ = (status); !s_) FAIL(s_.error()); \
    } while (0)
#define PLAIN_DISPATCH()                                \
    do {                                                \
        if (remaining == 0) [[unlikely]] goto L_limit;  \
        --remaining;                                    \
        goto* kPlain[(ip++)->op];                       \
    } while (0)
// Entry to the run at ip: as a checked block when the step budget and the stack depth allow it
// (the step-limit test here is the one that decides), else plainly, one step at a time.
#define ENTER_AT(index)                                                                      \
    do {                                                                                     \
        const std::size_t i_ = (index);                                                      \
        const Block& bk_ = blocks[i_];                                                       \
        ip = base + i_;                                                                      \
        if (remaining >= bk_.steps && sp - bk_.need <= bk_.room) [[likely]] {               \
            remaining -= bk_.steps;                                                          \
            fast_end = ip + bk_.steps;                                                       \
            goto* kFast[(ip++)->fop];                                                        \
        }                                                                                    \
        fast_end = nullptr;                                                                  \
        PLAIN_DISPATCH();                                                                    \
    } while (0)
#define ENTER() ENTER_AT(static_cast<std::size_t>(ip - base))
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
#define RIDA_CAT_(a, b) a##b
#define RIDA_CAT(a, b) RIDA_CAT_(a, b)
#define H(name) RIDA_CAT(H_PREFIX, name)
#define H_LABEL(name) RIDA_CAT(H_PREFIX, name)

    try {
        ENTER();

        // ---- plain handlers ----
#define H_PREFIX L_
#define POP(v)                                                           \
    do {                                                                 \
        if (sp == 0) [[unlikely]] FAIL(VmError::stack_underflow(POS())); \
        (v) = st[--sp];                                                  \
    } while (0)
#define PUSH(v)                                                                      \
    do {                                                                             \
        if (sp == kStackCapacity) [[unlikely]] FAIL(VmError::stack_overflow(POS())); \
        st[sp++] = (v);                                                              \
    } while (0)
#define HAVE(k) (sp >= (k))
#define DISPATCH() PLAIN_DISPATCH()
#include "rida/vm/run_handlers.inc"
#undef H_PREFIX
#undef POP
#undef PUSH
#undef HAVE
#undef DISPATCH

        // ---- handlers inside a checked block ----
#define H_PREFIX F_
#define POP(v) ((v) = st[--sp])
#define PUSH(v) (st[sp++] = (v))
#define HAVE(k) true
#define DISPATCH() goto* kFast[(ip++)->fop]
#include "rida/vm/run_handlers.inc"

        // ---- fused sequences (inside checked blocks only) ----
        // Each first checks that the whole sequence runs without a failure; if anything is off it
        // runs the sequence's first instruction plainly instead (BAIL), so that a failure leaves
        // exactly what the plain sequence leaves. On success ip moves past the sequence.
#define BAIL() goto* kFast[IN->op]
#define INT_REG(p, r)                                           \
    const std::int64_t* p = std::get_if<kInt>(&m.regs[(r)]);    \
    if (p == nullptr) [[unlikely]] BAIL()
#define TAKE_JUMP(t)                  \
    do {                              \
        cur = &chains.main;           \
        base = cur->code.data();      \
        blocks = cur->blocks.data();  \
        ENTER_AT(t);                  \
    } while (0)

    X_LOAD_LOAD: {
        INT_REG(p, IN->a);
        INT_REG(q, IN[1].a);
        st[sp] = *p;
        st[sp + 1] = *q;
        sp += 2;
        ip += 1;
        DISPATCH();
    }
// LIDX's value when the innermost frame counts or iterates over integers.
#define INT_LIDX(v)                                                                 \
    if (m.loops.empty()) [[unlikely]] BAIL();                                       \
    std::int64_t v;                                                                 \
    if (const RangeFrame* rf_ = std::get_if<RangeFrame>(&m.loops.back().loop))      \
        [[likely]] v = rf_->current;                                                \
    else if (const IntIterFrame* it_ = std::get_if<IntIterFrame>(&m.loops.back().loop)) \
        v = loops::iter_position(it_->start, it_->index);                           \
    else                                                                            \
        BAIL()
    X_LOAD_LIDX_LOAD: {
        INT_REG(p, IN->a);
        INT_LIDX(v);
        st[sp] = *p;
        st[sp + 1] = v;
        sp += 2;
        ip += 2;
        m.store_int(IN->a, v);
        DISPATCH();
    }
    X_LIDX_LOAD: {
        INT_LIDX(v);
        m.store_int(IN->a, v);
        st[sp++] = v;
        ip += 1;
        DISPATCH();
    }
// LVAL's value when it is an integer it can take without a failure.
#define INT_LVAL(v)                                                                               \
    std::int64_t v;                                                                               \
    if (m.loops.empty()) [[unlikely]] BAIL();                                                     \
    if (const RangeFrame* rf_ = std::get_if<RangeFrame>(&m.loops.back().loop)) {                  \
        v = rf_->current;                                                                         \
    } else if (const IntIterFrame* it_ = std::get_if<IntIterFrame>(&m.loops.back().loop);         \
               it_ != nullptr && it_->index < it_->items.size()) {                                \
        v = it_->items[static_cast<std::size_t>(it_->index)];                                     \
    } else {                                                                                      \
        BAIL();                                                                                   \
    }
    X_LVAL_LOAD: {
        INT_LVAL(v);
        m.store_int(IN->a, v);
        st[sp++] = v;
        ip += 1;
        DISPATCH();
    }
    X_LVAL_LOAD_ADDQUAD: {
        INT_LVAL(v);
        m.store_int(IN->a, v);
        st[sp++] = v;
        ip += 2;
        goto F_ADDQUAD;  // a direct jump instead of a dispatch
    }
#define LOAD_OP(NAME, expr)                  \
    X_LOAD_##NAME: {                         \
        INT_REG(p, IN->a);                   \
        const std::int64_t a = st[sp - 1];   \
        const std::int64_t b = *p;           \
        st[sp - 1] = (expr);                 \
        ip += 1;                             \
        DISPATCH();                          \
    }
    LOAD_OP(ADD, arith::add(a, b))
    LOAD_OP(SUB, arith::sub(a, b))
    LOAD_OP(MUL, arith::mul(a, b))
#undef LOAD_OP
#define PUSH_OP(NAME, expr)                  \
    X_PUSH_##NAME: {                         \
        const std::int64_t a = st[sp - 1];   \
        const std::int64_t b = IN->imm;      \
        st[sp - 1] = (expr);                 \
        ip += 1;                             \
        DISPATCH();                          \
    }
    PUSH_OP(ADD, arith::add(a, b))
    PUSH_OP(SUB, arith::sub(a, b))
    PUSH_OP(MUL, arith::mul(a, b))
    PUSH_OP(MOD, arith::floor_mod(a, b))
    PUSH_OP(DIV, arith::floor_div(a, b))
#undef PUSH_OP
#define PUSH_OPK(NAME, fn)                                                       \
    X_PUSH_##NAME##K: {                                                          \
        const arith::Divisor v{IN[1].imm, IN[1].a};                              \
        st[sp - 1] = arith::fn(st[sp - 1], IN->imm, v);                          \
        ip += 1;                                                                 \
        DISPATCH();                                                              \
    }
    PUSH_OPK(MOD, floor_mod)
    PUSH_OPK(DIV, floor_div)
#undef PUSH_OPK
#define LOAD_OP_STOW(NAME, expr)               \
    X_LOAD_##NAME##_STOW: {                    \
        INT_REG(p, IN->a);                     \
        const std::int64_t a = st[sp - 1];     \
        const std::int64_t b = *p;             \
        --sp;                                  \
        ip += 2;                               \
        m.store_int(IN->a, (expr));            \
        DISPATCH();                            \
    }
    LOAD_OP_STOW(ADD, arith::add(a, b))
    LOAD_OP_STOW(SUB, arith::sub(a, b))
    LOAD_OP_STOW(MUL, arith::mul(a, b))
#undef LOAD_OP_STOW
    X_LOAD_INC_STOW: {
        INT_REG(p, IN->a);
        const std::int64_t v = arith::add(*p, 1);
        ip += 2;
        m.store_int(IN->a, v);
        DISPATCH();
    }
    X_LOAD_PUSH_LT_JUMPI: {
        INT_REG(p, IN->a);
        const std::int64_t t = IN[3].imm;
        if (t < 0) [[unlikely]] BAIL();
        const bool taken = *p < IN[1].imm;
        ip += 3;
        if (taken) TAKE_JUMP(t);
        ENTER();
    }
    X_LT_JUMPI: {
        const std::int64_t t = IN[1].imm;
        if (t < 0) [[unlikely]] BAIL();
        const bool taken = st[sp - 2] < st[sp - 1];
        sp -= 2;
        ip += 1;
        if (taken) TAKE_JUMP(t);
        ENTER();
    }
    X_LOAD_LOAD_EQ_JUMPI: {
        INT_REG(p, IN->a);
        INT_REG(q, IN[1].a);
        const std::int64_t t = IN[3].imm;
        if (t < 0) [[unlikely]] BAIL();
        const bool taken = *p == *q;
        ip += 3;
        if (taken) TAKE_JUMP(t);
        ENTER();
    }
// IDXGRID of three integer registers (row, col, cols): row * cols + col.
#define INT_IDXGRID(v)                                                   \
    INT_REG(row_, IN->a);                                                \
    INT_REG(col_, IN[1].a);                                              \
    INT_REG(cols_, IN[2].a);                                             \
    const std::int64_t v = pure::IDXGRID(*row_, *col_, *cols_)
    X_LOAD3_IDXGRID: {
        INT_IDXGRID(v);
        st[sp++] = v;
        ip += 3;
        DISPATCH();
    }
    X_LOAD3_IDXGRID_VECGET: {
        INT_IDXGRID(i);
        const VecInt* vec = std::get_if<kVecInt>(&m.regs[IN[4].a]);
        if (vec == nullptr || i < 0 || static_cast<std::uint64_t>(i) >= vec->size()) [[unlikely]] BAIL();
        st[sp++] = (*vec)[static_cast<std::size_t>(i)];
        ip += 4;
        DISPATCH();
    }
#undef INT_IDXGRID
#undef BAIL
#undef INT_REG
#undef INT_LVAL
#undef INT_LIDX
#undef TAKE_JUMP
#undef H_PREFIX
#undef POP
#undef PUSH
#undef HAVE
#undef DISPATCH

    L_kernel: {
        // NEXT going on into another iteration of a loop whose body has a kernel (IN is the NEXT,
        // which ended its block: no step is taken ahead). The kernel runs the iterations the
        // countdown covers, then the loop goes on where it stopped.
        LoopFrame& f = m.loops.back();
        LoopKernel& k = cur->kernels[IN->aux - 1u];
        fast_end = nullptr;
        if (k.body != f.body_index || remaining / kKernelMinIterations < k.steps ||
            iterations_left(f) < kKernelMinIterations)
            ENTER_AT(f.body_index);
        if (k.pause != 0) {
            --k.pause;
            ENTER_AT(f.body_index);
        }
        kernel_run = run_kernel(m, k, f, sp, remaining / k.steps);
        remaining -= kernel_run.iterations * k.steps;
        m.kernel_iterations += kernel_run.iterations;
        if (kernel_run.iterations == 0 && kernel_run.end == KernelRun::End::Body) k.pause = 31;
        switch (kernel_run.end) {
            case KernelRun::End::Body: ENTER_AT(f.body_index);
            case KernelRun::End::Exit:
                m.memory_used -= footprint(f);
                m.loops.pop_back();
                ENTER();
            case KernelRun::End::Failed:
                remaining -= k.steps - 1;  // the body up to its failing last instruction
                ip = base + k.term + 1;
                sp = m.sp;
                FAIL(kernel_run.error);
            case KernelRun::End::Threw:
                remaining -= k.steps - 1;
                ip = base + k.term + 1;
                in_handler = true;
                std::rethrow_exception(kernel_run.thrown);
        }
        ENTER_AT(f.body_index);
    }

    L_limit:
        if (held.steps != 0) {
            // Only the plain path counts down to 0, so no checked block is open here.
            remaining = next_countdown(held);
            // ip is the next instruction, not yet run (a chain always ends in an entry of its own).
            if (remaining == 0) {
                m.stop_pos = cur->pos[static_cast<std::size_t>(ip - base)];  // not run: the next instruction
                err = VmError::interrupted(m.stop_pos);
                goto L_stopped;
            }
            ENTER();
        }
        err = VmError::step_limit_exceeded(m.step_limit);
        m.stop_pos = cur->pos[static_cast<std::size_t>(ip - base)];  // not run: the next instruction
        goto L_stopped;
    L_fail:
        // ip is past the failing instruction.
        m.stop_pos = POS();
    L_stopped:
        if (fast_end != nullptr) remaining += static_cast<std::uint64_t>(fast_end - ip);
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
        if (fast_end != nullptr) remaining += static_cast<std::uint64_t>(fast_end - ip);
        if (!in_handler) m.sp = sp;
        m.steps = m.step_limit - remaining - held.steps;
        m.stop_pos = POS();
        return unexpected(VmError::out_of_memory(m.stop_pos));
    } catch (...) {
        if (fast_end != nullptr) remaining += static_cast<std::uint64_t>(fast_end - ip);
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
#undef PLAIN_DISPATCH
#undef ENTER
#undef ENTER_AT
#undef UNARY
#undef BINARY
#undef H
#undef H_LABEL
#undef RIDA_CAT
#undef RIDA_CAT_
}

Status run(Machine& m, const Program& program) { return run_polled(m, program, nullptr); }
Status run(Machine& m, const Program& program, const Poll& poll) { return run_polled(m, program, &poll); }

}  // namespace rida::vm

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
