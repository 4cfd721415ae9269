// What the verifiers call the kinds a register read expects, in RegisterTypeMismatch findings.
#pragma once

#include <string_view>

#include "rida/bytecode/opcodes.hpp"

namespace rida {

constexpr std::string_view expected_text(RegRead r) {
    switch (r) {
        case RegRead::Vec: return "vec";
        case RegRead::Int: return "int";
        case RegRead::VecInt: return "vec<int>";
        case RegRead::Model: return "model";
        case RegRead::ModelOrSample: return "model or sample";
        case RegRead::Sample: return "sample";
        case RegRead::Written:
        case RegRead::None: break;
    }
    return "";
}

}  // namespace rida
