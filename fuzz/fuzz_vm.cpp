// Runs arbitrary code on a machine with small calldata and tight limits, twice on the same
// machine (so the second run meets the loop frames, registers and stack the first left), and the
// same on a second machine with checked blocks, fused sequences and loop kernels off
// (Machine::fast_blocks): both must leave the same error, steps, stack, registers, loop frames,
// outputs and budgets.
// Input: [calldata count][entries...][code...]; each entry starts with a kind byte.
// Checks: no crash, no sanitizer report, the memory figure agrees with a recount, the stack
// never exceeds its capacity, the step count never exceeds the limit, and no model is left with
// waiting additions (and, being settled, reads back consistently).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <span>
#include <variant>
#include <vector>

#include "rida/bytecode/program.hpp"
#include "rida/vm/run.hpp"

namespace {

using rida::vm::RegVal;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
    std::uint8_t byte() { return pos_ < d_.size() ? d_[pos_++] : 0; }
    std::int64_t i64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return static_cast<std::int64_t>(v);
    }
    std::span<const std::uint8_t> rest() const { return d_.subspan(std::min(pos_, d_.size())); }

private:
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

RegVal entry(Reader& r) {
    switch (r.byte() % 6) {
        case 0: return rida::vm::Unset{};
        case 1: return r.i64();
        case 2: {
            rida::vm::VecInt v(r.byte() % 9u);
            for (auto& x : v) x = static_cast<std::int8_t>(r.byte());
            return v;
        }
        case 3: {
            const std::uint64_t n = r.byte() % 17u, rows = r.byte() % 5u, cols = r.byte() % 5u;
            rida::KrmxModel m(rida::Domain::binary(), n, rows, cols);
            for (int k = r.byte() % 4; k > 0; --k) {
                const std::uint64_t i = r.byte() % 20u;
                m.add_linear(i, static_cast<std::int8_t>(r.byte()));
            }
            for (int k = r.byte() % 4; k > 0; --k) {
                const std::uint64_t i = r.byte() % 20u, j = r.byte() % 20u;
                m.add_quad(i, j, static_cast<std::int8_t>(r.byte()));
            }
            return m;
        }
        case 4: {
            const std::size_t n = r.byte() % 17u;
            const std::uint64_t rows = r.byte() % 5u, cols = r.byte() % 5u;
            return rida::KrmxSample{rida::Domain::spin(), std::vector<std::int64_t>(n, -1), rows, cols};
        }
        default: {
            return rida::vm::VecKrmx(r.byte() % 3u, rida::KrmxModel(rida::Domain::binary(), 3));
        }
    }
}

void check(const rida::vm::Machine& m) {
    if (m.memory_used != m.recount_memory()) std::abort();
    if (m.stack_size() > rida::vm::kStackCapacity) std::abort();
    if (m.steps > m.step_limit) std::abort();
    for (const RegVal& reg : m.regs) {
        const auto* model = std::get_if<rida::vm::kModel>(&reg);
        if (model == nullptr) continue;
        if (model->has_pending() || !model->linear.check_invariants() || !model->quadratic.check_invariants())
            std::abort();
    }
}

bool same_frames(const rida::vm::Machine& a, const rida::vm::Machine& b) {
    using namespace rida::vm;
    if (a.loops.size() != b.loops.size()) return false;
    for (std::size_t i = 0; i < a.loops.size(); ++i) {
        const LoopFrame &x = a.loops[i], &y = b.loops[i];
        if (x.body_pos != y.body_pos || x.chain_tag != y.chain_tag || x.body_index != y.body_index ||
            x.loop.index() != y.loop.index())
            return false;
        if (const auto* r = std::get_if<RangeFrame>(&x.loop)) {
            const auto& s = std::get<RangeFrame>(y.loop);
            if (r->current != s.current || r->end != s.end) return false;
        } else if (const auto* it = std::get_if<IntIterFrame>(&x.loop)) {
            const auto& s = std::get<IntIterFrame>(y.loop);
            if (it->items != s.items || it->start != s.start || it->index != s.index) return false;
        } else {
            const auto& mt = std::get<ModelIterFrame>(x.loop);
            const auto& s = std::get<ModelIterFrame>(y.loop);
            if (mt.items != s.items || mt.start != s.start || mt.index != s.index) return false;
        }
    }
    return true;
}

void compare(const rida::vm::Machine& a, const rida::vm::Machine& b) {
    const auto sa = a.stack_view(), sb = b.stack_view();
    if (a.steps != b.steps || !std::equal(sa.begin(), sa.end(), sb.begin(), sb.end()) || a.regs != b.regs ||
        !same_frames(a, b) || a.outputs != b.outputs || a.memory_used != b.memory_used || a.work_used != b.work_used)
        std::abort();
}

// Runs `p` on the machine with fast blocks and on the plain one, and compares what they leave.
void run_once(rida::vm::Machine& fast, rida::vm::Machine& plain, const rida::Program& p) {
    // An internal fault escapes and is reported as a crash.
    const rida::vm::Status a = rida::vm::run(fast, p);
    const rida::vm::Status b = rida::vm::run(plain, p);
    if (a.has_value() != b.has_value() || (!a && a.error().debug() != b.error().debug())) std::abort();
    check(fast);
    check(plain);
    compare(fast, plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r({data, size});
    std::vector<RegVal> calldata;
    for (int n = r.byte() % 6; n > 0; --n) calldata.push_back(entry(r));
    const std::uint8_t outputs = r.byte() % 5;
    const auto code = r.rest();
    const rida::Program p = rida::Program::from_code(std::vector<std::uint8_t>(code.begin(), code.end()));

    // Every cost of a run is a step or charged to the budgets, so two runs of at most 20,000
    // steps and 2^16 units of work each, over at most 1 MiB, take milliseconds even under the
    // sanitizers: an input that reaches dev/fuzz's -timeout found a cost left uncharged. Each
    // run is made twice, with and without the checked blocks and fused sequences, and compared.
    rida::vm::Machine m, plain;
    plain.fast_blocks = false;
    for (rida::vm::Machine* x : {&m, &plain}) {
        x->set_step_limit(20000);
        x->memory_limit = 1 << 20;
        x->work_limit = 1 << 16;
        x->set_calldata(std::vector<RegVal>(calldata));
        if (!x->set_output_slots(outputs)) std::abort();
    }
    run_once(m, plain, p);
    // The second run continues from the first run's state, on code shifted by one byte, so loop
    // frames left behind return into positions off the new code's decode chain.
    const rida::Program shifted =
        rida::Program::from_code(std::vector<std::uint8_t>(code.begin() + (code.empty() ? 0 : 1), code.end()));
    run_once(m, plain, shifted);
    m.reset();
    check(m);
    return 0;
}
