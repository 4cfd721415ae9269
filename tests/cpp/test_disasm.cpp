// The listing: columns, labels, .byte lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rida/disasm/listing.hpp"

using namespace rida;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string listing(const Bytes& code) {
    std::string out;
    EXPECT_TRUE(write_listing(Program::from_code(code), out).has_value());
    return out;
}

}  // namespace

TEST(Listing, Examples) {
    struct Case {
        Bytes code;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0x00, 0x11, 0x05, 0x01, 0x00},
         "  0x0000:  .0:  TARGET  \n"
         "  0x0001:       PUSH1   5\n"
         "  0x0003:       JUMP1   .0\n"},
        {{0x11, 0x05}, "  0x0000:  PUSH1   5\n"},
        // The scan stops at the unknown byte, so only the first TARGET is in the table.
        {{0x00, 0x0D, 0x00},
         "  0x0000:  .0:  TARGET  \n"
         "  0x0001:       .byte    0x0D\n"
         "  0x0002:       TARGET  \n"},
        {{0x03, 0x00}, "  0x0000:  .byte    0x03\n  0x0001:  TARGET  \n"},
        // A truncated PUSH2: the walk resumes at its operand byte.
        {{0x12, 0xFF}, "  0x0000:  .byte    0x12\n  0x0001:  HALT    \n"},
        {{0x74, 0x01, 0x02, 0x03, 0x12, 0xFF, 0xFE},
         "  0x0000:  EQUALITYr1, r2, r3\n  0x0004:  PUSH2   -2\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(listing(c.code), c.text);
}

TEST(Listing, LabelWidthFollowsTargetCount) {
    Bytes code(11, 0x00);
    const std::string text = listing(code);
    EXPECT_EQ(text.substr(0, 26), "  0x0000:  .0:   TARGET  \n");
    EXPECT_NE(text.find("  0x000A:  .10:  TARGET  \n"), std::string::npos);

    // The width depends on the table, not on which labels are printed: a .byte line at a
    // position without a label still gets the full column.
    Bytes with_bad = code;
    with_bad.push_back(0x0D);
    EXPECT_NE(listing(with_bad).find("  0x000B:        .byte    0x0D\n"), std::string::npos);
}

TEST(Listing, LongPositionsPrintAllDigits) {
    Bytes code(0x10001, 0xF0);  // NOPs
    const std::string text = listing(code);
    EXPECT_NE(text.find("  0xFFFF:  NOP     \n  0x10000:  NOP     \n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 21), "  0x10000:  NOP     \n");
}

TEST(Listing, AppendsToExistingText) {
    std::string out = "keep\n";
    ASSERT_TRUE(write_listing(Program::from_code({0xFF}), out).has_value());
    EXPECT_EQ(out, "keep\n  0x0000:  HALT    \n");
}
