/*
 * Opens iteration frames over a slice of a register's vector and serves elements from them. The
 * frame owns a copy of the slice, so later writes to the source register do not affect the
 * iteration. Opening checks type, bounds, memory and work before it copies anything; loading
 * checks the index again, because a frame can be empty or already advanced past its end.
 */
#include "rida/vm/loop_frames.hpp"

#include <limits>
#include <utility>

#include "rida/vm/footprint.hpp"

namespace rida::vm::loops {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Clamps an unsigned index for an error's signed field: 2^63 becomes 2^63 - 1 instead of turning
// negative.
std::int64_t capped(std::uint64_t v) { return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v); }

}  // namespace

Status open_iter(Machine& m, std::size_t pos, std::uint8_t r, std::int64_t start, std::int64_t end,
                 std::size_t body_pos, std::uint64_t tag, std::size_t body_index) {
    const RegVal& reg = m.regs[r];
    const VecInt* ints = std::get_if<kVecInt>(&reg);
    const VecKrmx* models = std::get_if<kVecKrmx>(&reg);
    std::size_t len;
    if (ints != nullptr) {
        len = ints->size();
    } else if (models != nullptr) {
        len = models->size();
    } else {
        return unexpected(VmError::register_type(r, kExpectVec, type_name(reg)));
    }
    if (start < 0) return unexpected(VmError::index_out_of_bounds(pos, start, len));
    if (end < 0) return unexpected(VmError::index_out_of_bounds(pos, end, len));
    // The casts are sound only because negatives were rejected above. Bounds are half-open: with 5
    // elements, 2 to 5 takes three and 5 to 5 gives an empty frame, while 3 to 2 is reported
    // against the end.
    if (static_cast<std::uint64_t>(start) > len) return unexpected(VmError::index_out_of_bounds(pos, start, len));
    if (static_cast<std::uint64_t>(end) > len || end < start) return unexpected(VmError::index_out_of_bounds(pos, end, len));
    const auto from = static_cast<std::size_t>(start);
    const auto to = static_cast<std::size_t>(end);
    std::uint64_t need = sizeof(LoopFrame);
    if (ints != nullptr) {
        need += (to - from) * sizeof(std::int64_t);
    } else {
        need += (to - from) * sizeof(KrmxModel);
        for (std::size_t i = from; i < to; ++i) need += footprint((*models)[i]);
    }
    // Both budgets are checked before the slice is built, so a refusal leaves the loop stack and
    // the memory figure unchanged.
    if (Status s = m.check_memory(pos, need); !s) return s;
    if (Status s = m.charge_work(pos, to - from); !s) return s;  // the slice's copy
    LoopFrame frame{RangeFrame{}, body_pos, tag, body_index};
    const auto first = static_cast<std::ptrdiff_t>(from), last = static_cast<std::ptrdiff_t>(to);
    if (ints != nullptr)
        frame.loop = IntIterFrame{VecInt(ints->begin() + first, ints->begin() + last), start, 0};
    else
        frame.loop = ModelIterFrame{VecKrmx(models->begin() + first, models->begin() + last), start, 0};
    // Measured on the finished frame, whose real capacities count, and before the move empties it.
    // The figure grows only after push_back succeeds, so a throwing push_back leaves it exact.
    const std::uint64_t bytes = footprint(frame);
    m.loops.push_back(std::move(frame));
    m.memory_used += bytes;
    return {};
}

VmError unmatched_skip(const Chain& chain, std::size_t pos, std::size_t resume) {
    const DInstr& last = chain.code[resume];
    // A plain end blames the opening instruction at `pos`; the other two errors point at the entry
    // where decoding stopped.
    if (last.op == kOpEnd) return VmError::unmatched_loop(pos);
    if (last.op == kOpBadByte) return VmError::bad_opcode(chain.pos[resume], last.a);
    return VmError::truncated_instruction(chain.pos[resume]);
}

// The index moves even on the last call: with 3 items it yields true at 1 and 2, then false at 3,
// which load_iter_value rejects.
bool advance_models(ModelIterFrame& f) { return ++f.index < f.items.size(); }

Status load_iter_value(Machine& m, std::size_t pos, std::uint8_t r, const LoopFrame& f) {
    if (const IntIterFrame* it = std::get_if<IntIterFrame>(&f.loop)) {
        if (it->index >= it->items.size())
            return unexpected(VmError::index_out_of_bounds(pos, capped(it->index), it->items.size()));
        m.store_int(r, it->items[static_cast<std::size_t>(it->index)]);
        return {};
    }
    const ModelIterFrame& mt = std::get<ModelIterFrame>(f.loop);
    if (mt.index >= mt.items.size())
        return unexpected(VmError::index_out_of_bounds(pos, capped(mt.index), mt.items.size()));
    const KrmxModel& model = mt.items[static_cast<std::size_t>(mt.index)];
    // Asks for room for the whole copy without crediting the value it replaces, since both exist
    // until the store.
    if (Status s = m.check_memory(pos, footprint(model)); !s) return s;
    m.store(r, RegVal(std::in_place_index<kModel>, model));
    return {};
}

}  // namespace rida::vm::loops
