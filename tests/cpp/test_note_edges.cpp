// Every error's texts and notes at the 64-bit edges of its fields: each variant of each error
// type is built with extreme values and rendered (display, debug form, every note) on every
// instruction of the table. Under the sanitizer build an overflow in a figure aborts here.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "krasm/assembler.hpp"
#include "rida/bytecode/builder.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/report/hints.hpp"
#include "rida/report/run_notes.hpp"
#include "rida/report/strict_notes.hpp"
#include "rida/verifier/locate.hpp"
#include "rida/vm/machine.hpp"
#include "vm_code.hpp"

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

// One instruction of every row of the table, operands at their widest.
rida::Program every_instruction() {
    vmtest::Code c;
    for (const rida::OpInfo& row : rida::kOpTable) {
        switch (row.shape) {
            case rida::Shape::None: c.op(row.op); break;
            // An 8-byte immediate takes the smallest int64. Narrower ones take -1, which fits any
            // width and sets every bit.
            case rida::Shape::Imm: c.pushn(row.imm_bytes, row.imm_bytes == 8 ? kMin : -1); break;
            case rida::Shape::Label8: c.jump(row.op, 0xff); break;
            case rida::Shape::Label16: c.jump(row.op, 0xffff); break;
            case rida::Shape::Reg:
            case rida::Shape::Reg2:
            // Registers 0, 1 and 255 are the ones edge_registers fills, so a note that looks up an
            // operand's value meets an extreme one.
            case rida::Shape::Reg3: c.r(row.op, 0, 1, 255); break;
        }
    }
    return c.program();
}

// The offsets of the program's instructions, and some past its end.
std::vector<std::size_t> offsets(const rida::Program& p) {
    std::vector<std::size_t> out;
    std::size_t pc = 0;
    for (const rida::OpInfo& row : rida::kOpTable) {
        // This walks the table in the same order as every_instruction, counting one opcode byte
        // plus the operands, so the offsets are right only for that program. Changing what is
        // emitted per row there means changing this sum too.
        out.push_back(pc);
        pc += 1 + row.operand_bytes();
    }
    out.push_back(p.code.size());
    // Adding anything to this offset wraps around, so a bounds check written as pc + n would be
    // caught out.
    out.push_back(std::numeric_limits<std::size_t>::max());
    return out;
}

// A machine whose registers hold values at their own edges: a model of 2^64 − 1 variables on
// a grid as large, an empty vector, the smallest int.
void edge_registers(rida::vm::Machine& m) {
    rida::KrmxModel model;
    // The fields are set directly. Rows times cols no longer fits 64 bits, so a note that
    // multiplies them has to cope with that.
    model.size = kUMax;
    model.rows = kUMax;
    model.cols = kUMax;
    m.reg(0) = model;
    m.reg(1) = rida::vm::VecInt{};
    m.reg(255) = kMin;
}

// Fills every field the error exposes. Unsigned fields take u, while for signed fields only the
// sign of s counts.
template <class E>
void set_all(E& e, std::uint64_t u, std::int64_t s) {
    e.for_each_field([&]([[maybe_unused]] std::string_view name, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The visitor hands out const references, but the errors passed in are non-const objects,
        // so writing through the cast is well defined.
        auto& field = const_cast<T&>(value);
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
            field = "int";
        } else if constexpr (std::is_signed_v<T>) {
            // The limits are those of the field's own type: s = -1 gives the minimum of T, not -1,
            // so a narrow field reaches its edge too.
            field = static_cast<T>(s < 0 ? std::numeric_limits<T>::min() : s == 0 ? 0 : std::numeric_limits<T>::max());
        } else {
            // A narrower unsigned field keeps the low bits: 2^63 + 1 becomes 1 in 32 bits, while
            // 2^64 − 1 stays the maximum at every width.
            field = static_cast<T>(u);
        }
    });
}

// Each pair is (unsigned, signed). 2^63 is the first value past the int64 maximum, where a
// conversion to signed would turn negative.
const std::vector<std::pair<std::uint64_t, std::int64_t>> kEdges = {
    {0, 0}, {1, -1}, {kUMax, kMin}, {kUMax, kMax}, {std::uint64_t{1} << 63, kMax}, {(std::uint64_t{1} << 63) + 1, kMin}};

// Calls f with a fresh error for each kind and each pair of edges. Kinds are made by casting 0 to
// count - 1, so the enumerators must run from 0 without gaps.
template <class E, class F>
void each_variant(std::size_t count, F&& f) {
    for (std::size_t k = 0; k < count; ++k)
        for (const auto& [u, s] : kEdges) {
            E e;
            e.kind = static_cast<typename E::Kind>(k);
            set_all(e, u, s);
            f(e);
        }
}

TEST(NoteEdges, MachineErrorsRenderAtEveryEdge) {
    const rida::Program p = every_instruction();
    rida::vm::Machine m;
    edge_registers(m);
    std::size_t rendered = 0;
    // The count is taken from the last kind, so a kind declared after SizeOverflow would go
    // untested until this bound is moved.
    each_variant<rida::vm::VmError>(static_cast<std::size_t>(rida::vm::VmError::Kind::SizeOverflow) + 1, [&](const auto& e) {
        EXPECT_FALSE(e.debug().empty());
        // The stops are the first instruction, the first offset past the end, and the largest
        // value of the type.
        for (std::uint64_t stop : {std::uint64_t{0}, std::uint64_t{p.code.size()}, kUMax})
            for (auto caller : {rida::hints::Caller::Python, rida::hints::Caller::Krelt})
                rendered += rida::hints::vm_note(e, p, stop, caller).value_or("").size();
        for (std::size_t pc : offsets(p)) rendered += rida::hints::explain_run_error(e, p, m, pc).value_or("").size();
    });
    // A combination may have no note and then adds 0. The sum only shows that some text was
    // produced.
    EXPECT_GT(rendered, 0u);
}

TEST(NoteEdges, TheCallDataNoteCountsPastTheLargestSlot) {
    const rida::Program p = every_instruction();
    // Slot 2^63 − 1 needs one entry more, 2^63, which an int64 cannot hold, so the count must be
    // made in unsigned arithmetic.
    const auto note = rida::hints::vm_note(rida::vm::VmError::call_data_index(kMax, 0), p, 0, rida::hints::Caller::Python);
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("at least 9223372036854775808 entries"), std::string::npos) << *note;
}

TEST(NoteEdges, RangesOfHugeModelsReadRight) {
    // A vector element read against a length of 2^63 + 1: valid indices end at 2^63.
    vmtest::Code c;
    c.r(rida::Opcode::VECGET, 0, 1, 2);
    const rida::Program p = c.program();
    rida::vm::Machine m;
    edge_registers(m);
    const auto note = rida::hints::explain_run_error(rida::vm::VmError::index_out_of_bounds(0, kMax, (std::uint64_t{1} << 63) + 1), p, m, 0);
    ASSERT_TRUE(note);
    // The last index is the length minus one, 2^63. Printed through a signed type it would come
    // out negative.
    EXPECT_NE(note->find("valid indices are 0 to 9223372036854775808"), std::string::npos) << *note;
}

TEST(NoteEdges, VerifierContainerAssemblerAndNoticeTextsRenderAtEveryEdge) {
    const rida::Program p = every_instruction();
    std::size_t rendered = 0;
    each_variant<rida::VerifyError>(static_cast<std::size_t>(rida::VerifyError::Kind::JumpAcrossLoop) + 1, [&](const auto& e) {
        rendered += e.display().size();
        for (std::size_t pc : offsets(p)) {
            rida::FindingSpot spot;
            spot.pc = pc;
            spot.block = pc;
            // The largest depth makes any figure that adds to it wrap, where the strict findings
            // below try depth 0 as well, for figures that subtract.
            spot.depth_before = std::numeric_limits<std::size_t>::max();
            // Every reason is paired with every error kind, including pairings the verifier may
            // never report, so a note cannot rely on the two matching. JoinArrival must stay the
            // last enumerator.
            for (int why = 0; why <= static_cast<int>(rida::FindingSpot::Why::JoinArrival); ++why) {
                spot.why = static_cast<rida::FindingSpot::Why>(why);
                rendered += rida::hints::verify_note(p, e, spot).value_or("").size();
            }
            for (std::size_t depth : {std::size_t{0}, std::numeric_limits<std::size_t>::max()}) {
                const rida::StrictFinding f{e, false, pc, depth};
                rendered += rida::hints::strict_note(p, f).value_or("").size();
            }
        }
    });
    each_variant<rida::ContainerError>(static_cast<std::size_t>(rida::ContainerError::Kind::ChecksumMismatch) + 1, [&](const auto& e) {
        rendered += e.display().size() + e.debug().size();
        for (auto caller : {rida::hints::Caller::Python, rida::hints::Caller::Krelt})
            rendered += rida::hints::container_note(e, caller).size();
    });
    each_variant<krasm::AsmError>(static_cast<std::size_t>(krasm::AsmError::Kind::CodeTooLong) + 1,
                                  [&](const auto& e) { rendered += e.display().size(); });
    // Notices are filled by hand, so the index takes s itself, -1 included, rather than just its
    // sign as in set_all. ReadBeyondSize has to be the last kind for the loop to cover them all.
    for (std::size_t kind = 0; kind <= static_cast<std::size_t>(rida::vm::NoticeKind::ReadBeyondSize); ++kind)
        for (const auto& [u, s] : kEdges)
            for (std::size_t pc : offsets(p)) {
                rida::vm::RunNotice n;
                n.pos = pc;
                n.kind = static_cast<rida::vm::NoticeKind>(kind);
                n.index = s;
                n.bound = u;
                rendered += rida::hints::notice_text(n, p).size();
            }
    EXPECT_GT(rendered, 0u);
}

}  // namespace
