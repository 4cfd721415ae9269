// The labels a model's variables and constraints came with from another library (a dimod
// model's), as one text the binding writes and reads: the core holds, copies, compares and
// stores it and never looks inside. Shared between copies, like the records, since it never
// changes once set.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rida {

class VariableLabels {
public:
    VariableLabels() noexcept = default;
    explicit VariableLabels(std::string text)
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}

    bool empty() const noexcept { return text_ == nullptr; }
    std::string_view text() const noexcept { return text_ == nullptr ? std::string_view() : std::string_view(*text_); }
    std::size_t memory_bytes() const noexcept { return text_ == nullptr ? 0 : sizeof(std::string) + text_->capacity(); }

    friend bool operator==(const VariableLabels& a, const VariableLabels& b) noexcept { return a.text() == b.text(); }

private:
    std::shared_ptr<const std::string> text_;
};

}  // namespace rida
