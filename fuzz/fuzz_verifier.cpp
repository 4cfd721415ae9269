// The verifier on arbitrary code: it must end quickly and never fault, whatever the bytes.
// The semantic pass also runs on code the structural pass rejects, to exercise the graph
// builder and the analyses on undecodable and badly nested code. Every finding is located.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rida/bytecode/program.hpp"
#include "rida/report/hints.hpp"
#include "rida/verifier/cfg.hpp"
#include "rida/verifier/locate.hpp"
#include "rida/verifier/verifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const rida::Program program = rida::Program::from_code(std::vector<std::uint8_t>(data, data + size));
    const rida::VerifyResult full = rida::verify(program);
    const rida::VerifyResult structure = rida::check_structure(program);
    const rida::VerifyResult semantics = rida::check_semantics(program);
    // The driver reports the structural verdict first, then the semantic one.
    if (!structure) {
        if (full || !(full.error() == structure.error())) std::abort();
    } else if (semantics.has_value() != full.has_value() || (!full && !(full.error() == semantics.error()))) {
        std::abort();
    }
    if (!full && full.error().display().empty()) std::abort();
    if (!full) {
        // The instruction a finding is about lies inside the code, and its note can be written.
        const rida::FindingSpot spot = rida::locate_finding(program, full.error());
        if (spot.pc >= program.code.size()) std::abort();
        if (const auto note = rida::hints::verify_note(program, full.error(), spot); note && note->empty()) std::abort();
    }
    if (!program.code.empty()) {
        const rida::Cfg g = rida::build_cfg(program.code, program.targets);
        // Every edge end is a node, and predecessor lists mirror successor lists.
        if (g.succ_list.size() != g.edges || g.pred_list.size() != g.edges || g.nodes.empty() || g.nodes[0] != 0)
            std::abort();
        if (g.by_position.size() != g.nodes.size()) std::abort();
        for (std::size_t k = 1; k < g.by_position.size(); ++k)
            if (g.nodes[g.by_position[k - 1]] >= g.nodes[g.by_position[k]]) std::abort();
    }
    return 0;
}
