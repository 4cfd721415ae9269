// The strict verifier gives the verdicts it gave before it made only the reachable blocks and
// settled kinds by component (strict_reference.hpp): the same finding, at the same instruction,
// on the examples, on random programs and on small copies of the shapes that made the old one
// slow; it gives up only with its own finding, and stops when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "krasm/assembler.hpp"
#include "rida/verifier/strict.hpp"
#include "strict_reference.hpp"

using namespace rida;

namespace {

std::string verdict(const StrictResult& r) {
    if (r) return "ok";
    const StrictFinding& f = r.error();
    return std::string(f.error.name()) + ": " + f.error.display() + " @ " + std::to_string(f.instruction_pc) + " d" +
           std::to_string(f.depth_before) + (f.from_default ? " default" : "");
}

void expect_agreement(const Program& p, const std::string& what) {
    EXPECT_EQ(verdict(verify_strict(p)), verdict(strict_reference::verify_strict(p))) << what;
}

// Random .krasm in the manner of tests/python/strict_programs.py: stack-neutral snippets over
// four registers (kinds that usually fit), branches, loops, and a mutation now and then.
std::string random_source(std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto reg = [&](std::size_t usual) { return "r" + std::to_string(pick(100) < 85 ? usual : pick(4)); };
    std::vector<std::string> out;
    const char* kinds[] = {"PUSH 3\nSTOW r", "VECI r", "PUSH 3\nBQMX r", "PUSH 3\nBSMX r"};
    for (std::size_t r = 0; r < 4; ++r)
        if (pick(10) < 9) out.push_back(kinds[pick(100) < 85 ? r : pick(4)] + std::to_string(r));
    std::vector<std::size_t> labels;
    std::function<void(int)> snippet = [&](int depth) {
        switch (pick(depth < 2 ? 12 : 10)) {
            case 0: out.push_back("PUSH 2\nPUSH 5\nADD\nSTOW " + reg(0)); break;
            case 1: out.push_back("LOAD " + reg(0) + "\nINC\nSTOW " + reg(0)); break;
            case 2: out.push_back((pick(3) ? "VECI " : "VECX ") + reg(1)); break;
            case 3: out.push_back("PUSH 1\nVECPUSH " + reg(1) + "\nVECLEN " + reg(1) + "\nPOP"); break;
            case 4: out.push_back(pick(2) ? "PUSH 2\nBQMX " + reg(2) : "PUSH 2\nBSMX " + reg(3)); break;
            case 5: out.push_back("PUSH 0\nPUSH 1\nADDLINE " + reg(2)); break;
            case 6: out.push_back("ENERGY " + reg(2) + " " + reg(3) + "\nPOP"); break;
            case 7: {
                const char* tricks[] = {"DROP r1", "PUSH 1\nCOPY\nSWAP\nPOP\nPOP", "PUSH 1\nSWAP\nPOP", "SCLR"};
                out.push_back(tricks[pick(4)]);
                break;
            }
            case 8: {
                const std::size_t l = pick(3);
                labels.push_back(l);
                out.push_back(pick(10) < 7 ? "PUSH " + std::to_string(pick(2)) + "\nJUMPI ." + std::to_string(l)
                                           : "JUMP ." + std::to_string(l));
                break;
            }
            case 9: out.push_back("." + std::to_string(pick(3)) + ":"); break;
            case 10:
                out.push_back("PUSH 0\nPUSH " + std::to_string(pick(3)) + "\nRANGE\nLIDX " + reg(0));
                for (std::size_t i = pick(3); i > 0; --i) snippet(depth + 1);
                out.push_back("NEXT");
                break;
            default:
                out.push_back("PUSH 0\nPUSH " + std::to_string(pick(3)) + "\nITER " + reg(1) + "\nLVAL " + reg(0));
                for (std::size_t i = pick(3); i > 0; --i) snippet(depth + 1);
                out.push_back("NEXT");
                break;
        }
    };
    for (std::size_t i = 1 + pick(7); i > 0; --i) snippet(0);
    const char* mutations[] = {"POP", "PUSH 1", "ADD", "SCLR", "LOAD r1", "STOW r2", "VECGET r0", "NEXT", "HALT", "SWAP"};
    for (std::size_t i = pick(3); i > 0; --i) {
        const std::size_t at = pick(out.size() + 1);
        if (pick(2) && !out.empty())
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(std::min(at, out.size() - 1)));
        else
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), mutations[pick(10)]);
    }
    // Each label defined once: the first definition kept, the missing ones added.
    std::string text;
    bool defined[3] = {};
    for (const std::string& line : out) {
        if (line.size() == 3 && line[0] == '.' && line[2] == ':') {
            if (defined[line[1] - '0']) continue;
            defined[line[1] - '0'] = true;
        }
        text += line + "\n";
    }
    for (std::size_t l : labels)
        if (!defined[l]) {
            defined[l] = true;
            text += "." + std::to_string(l) + ":\n";
        }
    return text;
}

TEST(StrictAgreement, RandomProgramsGetTheVerdictsOfBefore) {
    std::mt19937_64 rng(4040);
    std::size_t strict_only = 0, accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string source = random_source(rng);
        auto p = krasm::assemble(source);
        if (!p) continue;
        const StrictResult r = verify_strict(*p);
        const std::string want = verdict(strict_reference::verify_strict(*p));
        ASSERT_EQ(verdict(r), want) << source;
        accepted += r ? 1 : 0;
        strict_only += !r && !r.error().from_default ? 1 : 0;
    }
    // Both verdicts often enough to mean something.
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(strict_only, 500u);
}

TEST(StrictAgreement, ExamplesGetTheVerdictsOfBefore) {
    std::size_t files = 0;
    for (const char* dir : {"/examples", "/bench", "/bench/adversarial"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(RIRIR_SOURCE_DIR) + dir)) {
            if (entry.path().extension() != ".krasm") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            auto p = krasm::assemble(text.str());
            if (!p) continue;
            expect_agreement(*p, entry.path().string());
            ++files;
        }
    }
    EXPECT_GT(files, 10u);
}

// Small copies of tests/python/strict_shapes.py's shapes (their cost is measured in
// bench/strict_scale.py), and near misses of them with a bad read at the end.
std::vector<std::uint8_t> write(int kind, int reg) {
    switch (kind) {
        case 0: return {0x11, 1, 0x0B, static_cast<std::uint8_t>(reg)};
        case 1: return {0x4B, static_cast<std::uint8_t>(reg)};
        case 2: return {0x4C, static_cast<std::uint8_t>(reg)};
        case 3: return {0x11, 1, 0x40, static_cast<std::uint8_t>(reg)};
        case 4: return {0x11, 1, 0x43, static_cast<std::uint8_t>(reg)};
        default: return {0x0C, static_cast<std::uint8_t>(reg)};
    }
}
void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }
std::vector<std::uint8_t> jumpi(int label) {
    return {0x11, 0, 0x04, static_cast<std::uint8_t>(label >> 8), static_cast<std::uint8_t>(label & 0xFF)};
}

TEST(StrictAgreement, ShapesThatWereSlowGetTheVerdictsOfBefore) {
    for (const std::vector<std::uint8_t>& tail : {std::vector<std::uint8_t>{0xFF}, std::vector<std::uint8_t>{0x0A, 7, 0x10}}) {
        std::vector<std::uint8_t> spine, chain(300, 0x00), nest;
        for (int k = 0; k < 6; ++k)
            for (int r = 0; r < 256; r += 17) {
                append(spine, write(k, r));
                append(spine, jumpi(0));
            }
        std::vector<std::uint8_t> spine_chain = spine;
        append(spine_chain, chain);
        append(spine_chain, tail);
        std::vector<std::uint8_t> loop_back = chain;
        append(loop_back, spine);
        append(loop_back, tail);
        for (int d = 0; d < 40; ++d) append(nest, {0x11, 0, 0x11, 1, 0x08, 0x05, static_cast<std::uint8_t>(d)});
        for (int d = 39; d >= 0; --d) append(nest, {0x4B, static_cast<std::uint8_t>(d), 0x07});
        append(nest, tail);
        for (const auto& code : {spine_chain, loop_back, nest, std::vector<std::uint8_t>(4000, 0xFF)})
            expect_agreement(Program::from_code(code), "shape of " + std::to_string(code.size()) + " bytes");
    }
}

// Facts that ride back edges one after another: block k brings register k's kind back to
// block k - 1, so the chain at the front needs a round per register. Past the bound the strict
// verifier gives up with its own finding, at a block of the loop; within it, it agrees.
std::vector<std::uint8_t> staircase(int steps) {
    std::vector<std::uint8_t> code(20, 0x00);  // labels 0..19: a chain, label 19 the last
    for (int k = 0; k < steps; ++k) {
        code.push_back(0x00);  // label 20 + k
        append(code, write(k % 5, k % 256));
        append(code, jumpi(k == 0 ? 19 : 19 + k));
    }
    code.push_back(0xFF);
    return code;
}

TEST(StrictAgreement, GivesUpOnlyWithItsOwnFinding) {
    expect_agreement(Program::from_code(staircase(30)), "30 steps");
    const Program p = Program::from_code(staircase(250));
    ASSERT_TRUE(strict_reference::verify_strict(p));
    const StrictResult r = verify_strict(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.kind, VerifyError::Kind::KindsUnsettled);
    EXPECT_FALSE(r.error().from_default);
    EXPECT_EQ(r.error().instruction_pc, r.error().error.pc);
    EXPECT_LT(r.error().error.pc, p.code.size());
}

TEST(StrictAgreement, StopsWhenAsked) {
    const Program p = Program::from_code(std::vector<std::uint8_t>(1 << 18, 0x00));
    int asked = 0;
    const StrictStop stop{[](void* n) { return ++*static_cast<int*>(n) == 3; }, &asked};
    const StrictResult r = verify_strict(p, stop);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().stopped);
    EXPECT_EQ(asked, 3);
    const StrictStop never{[](void*) { return false; }, nullptr};
    EXPECT_TRUE(verify_strict(p, never));
}

}  // namespace
