// The help beside the error texts: the instruction a verifier finding is about, the way back from
// a code offset to its source line, where a failed run stopped, and the closest mnemonics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krasm/assembler.hpp"
#include "krasm/hints.hpp"
#include "krasm/source_map.hpp"
#include "rida/bytecode/instruction.hpp"
#include "rida/report/hints.hpp"
#include "rida/verifier/locate.hpp"
#include "rida/verifier/verifier.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/run.hpp"

namespace {

rida::Program assembled(const std::string& source) {
    auto p = krasm::assemble(source);
    EXPECT_TRUE(p) << source;
    return p ? std::move(*p) : rida::Program{};
}

struct FindingCase {
    std::string source;
    std::string variant;
    std::size_t pc;        // what the finding reports
    std::size_t at;        // the instruction it is about
    std::size_t line;      // of that instruction in the source
    rida::FindingSpot::Why why;
};

TEST(Locate, StackFindingsNameTheInstructionInsideTheBlock) {
    using Why = rida::FindingSpot::Why;
    const std::vector<FindingCase> cases = {
        {"NOP\nNOP\nPOP\nHALT", "StackUnderflow", 0, 2, 3, Why::RunsOut},
        {"PUSH 1\n.0:\nPOP\nPOP\nJUMP .0", "StackUnderflow", 2, 4, 4, Why::RunsOut},
        {"JUMP .1\n.0:\nHALT\n.1:\nPOP\nJUMP .0", "StackUnderflow", 2, 5, 5, Why::RunsOutEarlier},
        {"SCLR\nPOP", "StackUnderflow", 0, 1, 2, Why::RunsOut},
        {"PUSH 0\nPUSH 3\nRANGE\nPUSH 1\nNEXT", "LoopStackImbalance", 4, 7, 5, Why::LoopEnd},
        {"PUSH 1\nPUSH 0\nJUMPI .0\nPUSH 5\n.0:\nHALT", "StackDepthMismatch", 8, 6, 4, Why::JoinArrival},
        {"NOP\nLOAD r5", "ReadUnsetRegister", 1, 1, 2, Why::AtPc},
    };
    for (const FindingCase& c : cases) {
        const rida::Program p = assembled(c.source);
        const rida::VerifyResult r = rida::verify(p);
        ASSERT_FALSE(r) << c.source;
        EXPECT_EQ(r.error().name(), c.variant) << c.source;
        EXPECT_EQ(r.error().pc, c.pc) << c.source;
        const rida::FindingSpot spot = rida::locate_finding(p, r.error());
        EXPECT_EQ(spot.pc, c.at) << c.source;
        EXPECT_EQ(spot.why, c.why) << c.source;
        const auto offset = krasm::source_offset_of(c.source, p, spot.pc);
        ASSERT_TRUE(offset) << c.source;
        EXPECT_EQ(krasm::position_of(c.source, *offset).line, c.line) << c.source;
    }
}

TEST(Locate, OverflowNamesThePushPastTheCapacity) {
    std::string source;
    for (int i = 0; i < 8193; ++i) source += "PUSH 1\n";
    const rida::Program p = assembled(source);
    const rida::VerifyResult r = rida::verify(p);
    ASSERT_FALSE(r);
    const rida::FindingSpot spot = rida::locate_finding(p, r.error());
    EXPECT_EQ(spot.why, rida::FindingSpot::Why::TooDeep);
    EXPECT_EQ(spot.pc, 2u * 8192);
    EXPECT_EQ(spot.depth_before, 8192u);
}

TEST(SourceMap, EveryItemIsOneInstruction) {
    // Labels, label jumps of both widths, pushes of several widths and raw instructions.
    std::string source = ".0:\nPUSH 300\nPUSH -1\nJUMPI .0\n";
    for (int k = 1; k < 300; ++k) source += "." + std::to_string(k) + ":\nJUMP ." + std::to_string(k - 1) + "\n";
    source += "JUMP .299\nPUSH 0x7fffffffffffffff\nADD\nHALT";
    const rida::Program p = assembled(source);
    std::size_t pc = 0, line = 1;
    // Every line holds one item here; walk the code and the lines together.
    for (std::size_t i = 0; i < p.code.size(); ++line) {
        const auto offset = krasm::source_offset_of(source, p, i);
        ASSERT_TRUE(offset) << "pc " << i;
        EXPECT_EQ(krasm::position_of(source, *offset).line, line) << "pc " << i;
        auto decoded = rida::decode(p.code.data() + i, p.code.size() - i);
        ASSERT_TRUE(decoded);
        i += decoded->length;
        pc = i;
    }
    EXPECT_EQ(pc, p.code.size());
    EXPECT_FALSE(krasm::source_offset_of(source, p, 2));  // inside PUSH2's operand bytes
    EXPECT_FALSE(krasm::source_offset_of(source, p, p.code.size()));
}

TEST(StopPosition, IsTheFailingInstructionOrTheOneNotRun) {
    struct Case {
        std::string source;
        std::uint64_t limit;
        std::uint64_t stop;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"PUSH 0\nPUSH 0\nOUTPUT r0", 0, 4,
         "raised by `OUTPUT r0` at byte 4: the machine has 0 output slots: pass `--outputs N`"},
        {"NOP\nPUSH 7\nINPUT r3", 0, 3,
         "raised by `INPUT r3` at byte 3: no calldata was set, and the program reads slot 7: pass `--calldata` a "
         "JSON array of at least 8 entries"},
        {"PUSH 1\nSTOW r1\nVECLEN r1", 0, 4, "raised by `VECLEN r1` at byte 4"},
        // TARGET, NOP, JUMP1, TARGET, NOP: the sixth step would be the jump.
        {".0:\nNOP\nJUMP .0", 5, 2, "stopped before `JUMP1 .0` at byte 2; --step-limit N raises the limit of 5 steps; 0 removes it"},
    };
    for (const Case& c : cases) {
        for (bool fast : {true, false}) {
            const rida::Program p = assembled(c.source);
            rida::vm::Machine m;
            m.fast_blocks = fast;
            if (c.limit) m.set_step_limit(c.limit);
            const rida::vm::Status s = rida::vm::run(m, p);
            ASSERT_FALSE(s) << c.source;
            EXPECT_EQ(m.stop_pos, c.stop) << c.source;
            EXPECT_EQ(rida::hints::vm_note(s.error(), p, m.stop_pos, rida::hints::Caller::Krelt), c.note) << c.source;
        }
    }
}

TEST(ClosestMnemonics, ComeFromTheOneTable) {
    EXPECT_EQ(krasm::closest_mnemonics("jmp"), (std::vector<std::string_view>{"JUMP"}));
    EXPECT_EQ(krasm::closest_mnemonics("ADDQAUD"), (std::vector<std::string_view>{"ADDQUAD"}));
    EXPECT_EQ(krasm::closest_mnemonics("PUSHH"), (std::vector<std::string_view>{"PUSH", "PUSHC"}));
    EXPECT_TRUE(krasm::closest_mnemonics("XYZZYQ").empty());
    // Every mnemonic that can be written is its own closest; PUSH1 ... PUSH8 are never offered.
    for (const rida::OpInfo& inf : rida::kOpTable) {
        const auto near = krasm::closest_mnemonics(inf.mnemonic);
        ASSERT_FALSE(near.empty()) << inf.mnemonic;
        if (inf.shape != rida::Shape::Imm) {
            EXPECT_EQ(near.front(), inf.mnemonic);
        }
        for (std::string_view m : near) EXPECT_FALSE(m.size() == 5 && m.starts_with("PUSH") && m[4] != 'C') << m;
    }
}

TEST(AsmHints, EveryAssemblerErrorOfTheSpecimensHasOneOrNone) {
    // A failure that is about no place gets no hint; one about a place always does.
    for (const std::string source : {"ADD r1, r2", "PUSH", "FROB", "LOAD 5", "JUMP .3", "NOP\n.1:", "\t\r"}) {
        auto p = krasm::assemble(source);
        ASSERT_FALSE(p) << source;
        const auto notes = krasm::hints(p.error(), source);
        EXPECT_EQ(notes.size(), 1u) << source;
    }
}

}  // namespace
