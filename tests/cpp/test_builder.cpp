// The bytecode builder: labels, jump sizing, constant pushes and its errors.
#include <gtest/gtest.h>

#include <vector>

#include "rida/bytecode/builder.hpp"
#include "rida/bytecode/cursor.hpp"

using namespace rida;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Literal bytes, so the expected code below does not depend on the opcode table.
constexpr std::uint8_t kTarget = 0x00, kJump1 = 0x01, kJumpI1 = 0x02, kJump2 = 0x03, kNop = 0xF0;

// finish() is called on an rvalue, so the caller must hand the builder over. If it succeeds, the
// EXPECT records the failure and a default BuildError is returned, because there is no error to
// read.
BuildError error_of(BytecodeBuilder&& b) {
    auto r = std::move(b).finish();
    EXPECT_FALSE(r);
    return r ? BuildError{} : r.error();
}

}  // namespace

// Raw instructions bypass the label checks: JUMP2 to index 7 passes although the code has a single
// TARGET. That TARGET sits at 1 + 4 + 3 = 8.
TEST(Builder, PlainInstructionsPassThrough) {
    BytecodeBuilder b;
    b.emit(Instruction::plain(Opcode::NOP));
    b.emit(Instruction::with_regs(Opcode::EQUALITY, 1, 2, 3));
    b.emit(Instruction::jump(Opcode::JUMP2, 7));  // a raw jump keeps its index
    b.emit(Instruction::plain(Opcode::TARGET));   // a raw TARGET is no label
    auto p = std::move(b).finish();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, (Bytes{kNop, 0x74, 1, 2, 3, kJump2, 0, 7, kTarget}));
    EXPECT_EQ(p->targets, (std::vector<std::size_t>{8}));
}

TEST(Builder, PlaceErrors) {
    BytecodeBuilder b;
    const Label l = b.new_label();
    // The builder has handed out only label 0, so l + 1 is a number it does not know.
    EXPECT_EQ(b.place(l + 1).error(), (BuildError{BuildError::Kind::ForeignLabel, 1}));
    EXPECT_EQ(b.place(l + 1).error().display(), "label 1 was not created by this builder");
    ASSERT_TRUE(b.place(l));
    EXPECT_EQ(b.place(l).error(), (BuildError{BuildError::Kind::DuplicateLabel, 0}));
    EXPECT_EQ(b.place(l).error().display(), "label 0 was placed more than once");
    EXPECT_EQ(b.size(), 1u);  // no second TARGET
}

TEST(Builder, FinishLabelChecks) {
    {
        // The first unresolved jump wins over an unreferenced label and a later bad jump.
        BytecodeBuilder b;
        // The labels are 0, 1 and 2. Only a is placed, and no jump names it. The first jump goes
        // to c, so the expected error carries 1 rather than 0 or 99.
        const Label a = b.new_label(), c = b.new_label(), d = b.new_label();
        b.emit(Instruction::plain(Opcode::NOP));
        ASSERT_TRUE(b.place(a));
        b.emit_jump(false, c);
        b.emit_jump(true, 99);
        (void)d;
        EXPECT_EQ(error_of(std::move(b)), (BuildError{BuildError::Kind::UnresolvedLabel, 1}));
    }
    {
        BytecodeBuilder b;
        // Emitting the jump reports nothing; the unknown label comes to light at finish().
        b.emit_jump(false, 5);  // never created
        EXPECT_EQ(error_of(std::move(b)), (BuildError{BuildError::Kind::UnresolvedLabel, 5}));
    }
    {
        // Offset 0 may stay unreferenced ...
        BytecodeBuilder b;
        ASSERT_TRUE(b.place(b.new_label()));
        b.emit(Instruction::plain(Opcode::HALT));
        auto p = std::move(b).finish();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->code, (Bytes{kTarget, 0xFF}));
    }
    {
        // ... anywhere else it may not; labels are checked in creation order.
        BytecodeBuilder b;
        const Label a = b.new_label(), c = b.new_label();
        b.emit(Instruction::plain(Opcode::NOP));
        // Label 1 stands before label 0 in the code, yet the error must name 0.
        ASSERT_TRUE(b.place(c));
        ASSERT_TRUE(b.place(a));
        EXPECT_EQ(error_of(std::move(b)), (BuildError{BuildError::Kind::UnreferencedLabel, 0}));
    }
}

TEST(Builder, ThreeJumpsShrink) {
    BytecodeBuilder b;
    const Label l = b.new_label();
    ASSERT_TRUE(b.place(l));
    b.emit_jump(false, l);
    b.emit_jump(true, l);
    b.emit_jump(false, l);
    // Until finish() a jump counts at its long size: 1 + 3 * 3 = 10 bytes. Shrinking leaves 1 + 3
    // * 2 = 7.
    EXPECT_EQ(b.size(), 10u);
    auto p = std::move(b).finish();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, (Bytes{kTarget, kJump1, 0, kJumpI1, 0, kJump1, 0}));
}

TEST(Builder, LabelsNumberedByPlacementAndJumpsSizedByIndex) {
    // 257 labels placed in reverse creation order, each jumped to from the end.
    BytecodeBuilder b;
    std::vector<Label> labels;
    for (int i = 0; i < 257; ++i) labels.push_back(b.new_label());
    // Label 256 thus gets index 0, and label i gets index 256 - i.
    for (int i = 256; i >= 0; --i) ASSERT_TRUE(b.place(labels[static_cast<std::size_t>(i)]));
    for (int i = 0; i < 257; ++i) b.emit_jump(false, labels[static_cast<std::size_t>(i)]);
    auto p = std::move(b).finish();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->targets.size(), 257u);
    // Label 0 was placed last: index 256, the only long jump, and it comes first.
    const std::size_t j = 257;
    // 257 TARGET bytes, one jump of three bytes and 256 of two make 772.
    EXPECT_EQ(p->code.size(), 257 + 3 + 256 * 2u);
    EXPECT_EQ((Bytes{p->code[j], p->code[j + 1], p->code[j + 2]}), (Bytes{kJump2, 1, 0}));
    // Jump i starts after the long jump and i - 1 short ones, and its operand runs from 255 down
    // to 0.
    for (std::size_t i = 1; i < 257; ++i) {
        const std::size_t at = j + 3 + (i - 1) * 2;
        EXPECT_EQ(p->code[at], kJump1);
        EXPECT_EQ(p->code[at + 1], 256 - i);
    }
}

TEST(Builder, JumpsOverJumpsKeepTheirTargets) {
    // Forward and backward jumps interleaved with code; after shrinking every jump must still
    // name the TARGET its label was placed at.
    BytecodeBuilder b;
    std::vector<Label> labels;
    for (int i = 0; i < 300; ++i) labels.push_back(b.new_label());
    for (std::size_t i = 0; i < 300; ++i) {
        // 7 and 300 share no factor, so i * 7 + 3 modulo 300 names each label exactly once and
        // none is left unreferenced. Jump 0 goes forward to label 3; jump 43 goes back to label 4,
        // as 304 % 300 = 4.
        b.emit_jump(i % 2 == 1, labels[(i * 7 + 3) % 300]);
        // The pushes take two bytes for 0, three for 1000 and four from 33000 on, so the distances
        // between jumps and targets vary.
        b.push_int(static_cast<std::int64_t>(i) * 1000);
        ASSERT_TRUE(b.place(labels[i]));
    }
    auto p = std::move(b).finish();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->targets.size(), 300u);
    // The code has to be decoded in order, because push operands can look like jumps: 1000 is
    // stored as 0x03 0xE8, and 0x03 is also JUMP2.
    InstructionCursor cursor(p->code, p->targets);
    std::size_t seen = 0;
    for (CursorItem it = cursor.next(); it.kind != CursorItem::Kind::End; it = cursor.next()) {
        ASSERT_EQ(it.kind, CursorItem::Kind::Instruction);
        const Opcode op = it.instr.op;
        if (op == Opcode::JUMP1 || op == Opcode::JUMPI1 || op == Opcode::JUMP2 || op == Opcode::JUMPI2) {
            // Labels were placed in creation order, so the index equals the label number, and
            // `seen` takes the part of i in the first loop.
            EXPECT_EQ(it.instr.label(), (seen * 7 + 3) % 300) << "jump " << seen;
            EXPECT_EQ(op == Opcode::JUMPI1 || op == Opcode::JUMPI2, seen % 2 == 1);
            EXPECT_EQ(it.instr.info().shape == Shape::Label8, it.instr.label() <= 255);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 300u);
}

// Indices 0 to 65535 fill a two-byte operand, so one more target cannot be named. The jump to each
// label rules out an unreferenced-label error, leaving the limit as the only thing that can fail.
TEST(Builder, TargetLimit) {
    for (std::size_t count : {std::size_t{65536}, std::size_t{65537}}) {
        BytecodeBuilder b;
        for (std::size_t i = 0; i < count; ++i) {
            const Label l = b.new_label();
            ASSERT_TRUE(b.place(l));
            b.emit_jump(false, l);
        }
        auto p = std::move(b).finish();
        if (count == 65536) {
            ASSERT_TRUE(p);
            EXPECT_EQ(p->targets.size(), 65536u);
        } else {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error(), (BuildError{BuildError::Kind::TooManyTargets, 65537}));
            EXPECT_EQ(p.error().display(), "too many TARGETs: 65537 (max 65536)");
        }
    }
}

// PUSHn has opcode 0x10 + n and holds -2^(8n-1) to 2^(8n-1) - 1. So 128 needs two bytes, 0x00
// 0x80: a lone 0x80 would read back as -128.
TEST(Builder, PushIntChoosesNarrowestWidth) {
    struct Case {
        std::int64_t value;
        Bytes code;
    } cases[] = {
        {0, {0x11, 0x00}},
        {-1, {0x11, 0xFF}},
        {127, {0x11, 0x7F}},
        {-128, {0x11, 0x80}},
        {128, {0x12, 0x00, 0x80}},
        {-129, {0x12, 0xFF, 0x7F}},
        {0x1234, {0x12, 0x12, 0x34}},
        {8388607, {0x13, 0x7F, 0xFF, 0xFF}},
        {-8388608, {0x13, 0x80, 0x00, 0x00}},
        {8388608, {0x14, 0x00, 0x80, 0x00, 0x00}},
        {(std::int64_t{1} << 55) - 1, {0x17, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {std::int64_t{1} << 55, {0x18, 0x00, 0x80, 0, 0, 0, 0, 0, 0}},
        {INT64_MIN, {0x18, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {INT64_MAX, {0x18, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        BytecodeBuilder b;
        b.push_int(c.value);
        auto p = std::move(b).finish();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->code, c.code) << c.value;
    }
}
