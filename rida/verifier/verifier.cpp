#include "rida/verifier/verifier.hpp"

#include "rida/verifier/cfg.hpp"
#include "rida/verifier/register_states.hpp"
#include "rida/verifier/stack_depths.hpp"

namespace rida {

VerifyResult check_structure(const Program& program) {
    ProgramScan s = scan(program.code);
    if (s.verdict) return unexpected(*s.verdict);
    return {};
}

VerifyResult check_semantics(const Program& program) {
    if (program.code.empty()) return {};
    const Cfg cfg = build_cfg(program.code, program.targets);
    if (VerifyResult r = check_registers(program, cfg); !r) return r;
    return check_stack_depths(cfg);
}

Verifier default_verifier() {
    return Verifier{{{"structural", &check_structure}, {"semantic", &check_semantics}}};
}

VerifyResult run(const Verifier& verifier, const Program& program) {
    for (const VerifierPass& pass : verifier.passes) {
        if (VerifyResult r = pass.check(program); !r) return r;
    }
    return {};
}

VerifyResult verify(const Program& program) { return run(default_verifier(), program); }

}  // namespace rida
