// The verifier and the machine agree where they must: a program the verifier accepts never
// fails at run time on a fault the structural checks exist for.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/verifier/verifier.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/run.hpp"

using namespace rida;
using K = vm::VmError::Kind;

namespace {

// Random programs that reach every structural fault often enough: instructions from the whole
// table with small operands (few registers and labels, small counts so loops are short),
// some stray bytes, and now and then a last instruction cut short.
std::vector<std::uint8_t> random_code(std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<std::uint8_t> code;
    const std::size_t count = 1 + pick(24);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t roll = pick(100);
        if (roll < 3) {
            code.push_back(static_cast<std::uint8_t>(rng()));  // any byte, often not an opcode
            continue;
        }
        Instruction in;
        if (roll < 30) {
            // Control flow, loops and small constants dominate: they decide the faults.
            static constexpr Opcode kControl[] = {Opcode::TARGET, Opcode::JUMP1, Opcode::JUMPI1, Opcode::JUMP2,
                                                  Opcode::JUMPI2, Opcode::RANGE, Opcode::NEXT,  Opcode::LIDX,
                                                  Opcode::HALT,   Opcode::ITER};
            in.op = kControl[pick(std::size(kControl))];
        } else if (roll < 55) {
            in = Instruction::push(1, static_cast<std::int64_t>(pick(4)));
        } else {
            in.op = kOpTable[pick(kOpTable.size())].op;
        }
        const OpInfo& inf = in.info();
        if (inf.shape == Shape::Label8 || inf.shape == Shape::Label16) {
            in = Instruction::jump(in.op, static_cast<std::uint16_t>(pick(4)));
        } else if (inf.shape == Shape::Imm) {
            in = Instruction::push(inf.imm_bytes, static_cast<std::int64_t>(pick(4)));
        } else {
            for (std::size_t k = 0; k < 3; ++k) in.operand[k] = static_cast<std::uint8_t>(pick(3));
        }
        encode_into(in, code);
    }
    if (pick(10) == 0 && code.size() > 1) code.pop_back();  // maybe cut the last one short
    return code;
}

bool structural_fault(K k) {
    return k == K::BadOpcode || k == K::TruncatedInstruction || k == K::UnmatchedLoop || k == K::InvalidLabel ||
           k == K::BadJumpTarget;
}

}  // namespace

TEST(VerifierAgreement, AcceptedProgramsNeverFailStructurally) {
    std::mt19937_64 rng(20261215);
    auto machine = std::make_unique<vm::Machine>();
    std::map<K, std::size_t> rejected_faults;
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const Program program = Program::from_code(random_code(rng));
        const bool ok = verify(program).has_value();
        machine->reset();
        machine->set_step_limit(500);
        const vm::Status status = vm::run(*machine, program);
        if (ok) ++accepted;
        if (status) continue;
        const K kind = status.error().kind;
        if (ok) {
            EXPECT_FALSE(structural_fault(kind)) << "accepted program failed with " << status.error().debug();
        } else {
            ++rejected_faults[kind];
        }
    }
    EXPECT_GT(accepted, 100u);
    // Each fault does happen, to rejected programs, so the check above is not vacuous.
    for (K k : {K::BadOpcode, K::TruncatedInstruction, K::UnmatchedLoop, K::InvalidLabel})
        EXPECT_GT(rejected_faults[k], 0u) << static_cast<int>(k);
}

// A jump lands beyond the code only through a target table that does not come from the code's
// own scan (every decoder and the builder produce scanned tables). The verifier judges the code
// by its own scan, so such a program is rejected here as an undefined jump.
TEST(VerifierAgreement, BadJumpTargetNeedsAForeignTargetTable) {
    Program program = Program::from_code({0x01, 0x00});  // JUMP1 .0
    program.targets = {100};
    auto machine = std::make_unique<vm::Machine>();
    const vm::Status status = vm::run(*machine, program);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind, K::BadJumpTarget);
    EXPECT_EQ(verify(program).error().kind, VerifyError::Kind::UndefinedJumpTarget);
}
