/*
 * Turns a VmError into text: name() maps the kind to its variant name, and debug() adds that
 * kind's fields, as in "UnsetRegister { pos: 4, reg: 7 }". debug() reads the payload from shared
 * slots (u1, u2, s1, s2, t1, t2) beside pos, so a slot's meaning depends on the kind, and the
 * switch there gives each slot its printed name. DebugForm gathers the text field by field and is
 * emptied once at the end.
 */
#include "rida/vm/vm_error.hpp"

namespace rida::vm {

namespace {

// Builds "Name { field: value, ... }" one field at a time.
class DebugForm {
public:
    explicit DebugForm(std::string_view name) : out_(name) {}
    DebugForm& u(std::string_view field, std::uint64_t v) { return raw(field, std::to_string(v)); }
    DebugForm& s(std::string_view field, std::int64_t v) { return raw(field, std::to_string(v)); }
    // Quotes a text value, putting a backslash before quotes and backslashes so that the closing
    // quote stays unambiguous: a"b becomes "a\"b". Other characters, line breaks included, go
    // through unchanged.
    DebugForm& t(std::string_view field, std::string_view v) {
        std::string q;
        q.reserve(v.size() + 2);
        q += '"';
        for (char c : v) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        q += '"';
        return raw(field, q);
    }
    // Callable only on an rvalue, because it moves the text out and leaves the form spent. A form
    // that got no field has no opening brace, so it ends as the bare name.
    std::string done() && {
        if (any_) out_ += " }";
        return std::move(out_);
    }

private:
    // any_ picks the separator: the first field opens the brace and later ones get a comma, so the
    // order of the calls is the printed order.
    DebugForm& raw(std::string_view field, const std::string& value) {
        out_ += any_ ? ", " : " { ";
        any_ = true;
        out_ += field;
        out_ += ": ";
        out_ += value;
        return *this;
    }
    std::string out_;
    bool any_ = false;
};

}  // namespace

// The returned views point at string literals, so they stay valid after the VmError is gone.
std::string_view VmError::name() const {
    switch (kind) {
        case Kind::StackUnderflow: return "StackUnderflow";
        case Kind::StackOverflow: return "StackOverflow";
        case Kind::RegisterType: return "RegisterType";
        case Kind::UnsetRegister: return "UnsetRegister";
        case Kind::DivisionByZero: return "DivisionByZero";
        case Kind::IndexOutOfBounds: return "IndexOutOfBounds";
        case Kind::NoActiveLoop: return "NoActiveLoop";
        case Kind::BadJumpTarget: return "BadJumpTarget";
        case Kind::InvalidLabel: return "InvalidLabel";
        case Kind::BadOpcode: return "BadOpcode";
        case Kind::TruncatedInstruction: return "TruncatedInstruction";
        case Kind::CallDataIndex: return "CallDataIndex";
        case Kind::OutputIndex: return "OutputIndex";
        case Kind::SizeMismatch: return "SizeMismatch";
        case Kind::VecLengthMismatch: return "VecLengthMismatch";
        case Kind::StepLimitExceeded: return "StepLimitExceeded";
        case Kind::InvalidShift: return "InvalidShift";
        case Kind::InvalidGridDimensions: return "InvalidGridDimensions";
        case Kind::InvalidDiscreteK: return "InvalidDiscreteK";
        case Kind::UnmatchedLoop: return "UnmatchedLoop";
        case Kind::WorkLimitExceeded: return "WorkLimitExceeded";
        case Kind::MemoryLimitExceeded: return "MemoryLimitExceeded";
        case Kind::OutOfMemory: return "OutOfMemory";
        case Kind::Interrupted: return "Interrupted";
    }
    return "VmError";
}

std::string VmError::debug() const {
    DebugForm f(name());
    switch (kind) {
        case Kind::StackUnderflow:
        case Kind::StackOverflow:
        case Kind::DivisionByZero:
        case Kind::NoActiveLoop:
        case Kind::TruncatedInstruction:
        case Kind::UnmatchedLoop:
        case Kind::OutOfMemory:
        case Kind::Interrupted: f.u("pos", pos); break;
        case Kind::RegisterType: f.u("reg", u1).t("expected", t1).t("got", t2); break;
        case Kind::UnsetRegister: f.u("pos", pos).u("reg", u1); break;
        // The index is signed and must go through s(): -1 prints as -1, where u() would print
        // 18446744073709551615.
        case Kind::IndexOutOfBounds: f.u("pos", pos).s("index", s1).u("len", u1); break;
        case Kind::BadJumpTarget: f.u("pos", pos).u("target", u1); break;
        case Kind::InvalidLabel: f.u("pos", pos).u("label", u1); break;
        case Kind::BadOpcode: f.u("pos", pos).u("byte", u1); break;
        case Kind::CallDataIndex:
        case Kind::OutputIndex: f.s("index", s1).u("len", u1); break;
        case Kind::SizeMismatch: f.u("model_size", u1).u("sample_len", u2); break;
        // Texts and numbers alternate here: t1 belongs with u1, and t2 with u2.
        case Kind::VecLengthMismatch: f.t("what", t1).u("a", u1).t("other", t2).u("b", u2); break;
        case Kind::StepLimitExceeded: f.u("limit", u1); break;
        case Kind::InvalidShift: f.u("pos", pos).s("amount", s1); break;
        case Kind::InvalidGridDimensions: f.u("pos", pos).s("rows", s1).s("cols", s2); break;
        case Kind::InvalidDiscreteK: f.u("pos", pos).s("k", s1); break;
        case Kind::WorkLimitExceeded: f.u("pos", pos).u("work", u1).u("limit", u2); break;
        case Kind::MemoryLimitExceeded: f.u("pos", pos).u("bytes", u1).u("limit", u2); break;
    }
    return std::move(f).done();
}

}  // namespace rida::vm
