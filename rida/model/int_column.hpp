// A read-only view of a column of integers of any width and signedness, laid out with a stride:
// the form in which outside arrays (a buffer of int8 .. uint64 or bool elements, a converted
// list) reach the core without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rida {

struct IntColumn {
    // Bool: one byte each, read as 0 or 1 (any non-zero byte is 1, as Python's bool() of it).
    enum class Kind : std::uint8_t { I8, U8, I16, U16, I32, U32, I64, U64, Bool };

    const std::byte* data = nullptr;
    std::ptrdiff_t stride = 0;  // bytes from one element to the next
    std::size_t len = 0;
    Kind kind = Kind::I64;

    static IntColumn of(const std::int64_t* p, std::size_t n) {
        return {reinterpret_cast<const std::byte*>(p), sizeof(std::int64_t), n, Kind::I64};
    }

    bool is_signed() const noexcept {
        return kind == Kind::I8 || kind == Kind::I16 || kind == Kind::I32 || kind == Kind::I64;
    }
    // A contiguous int64 or uint64 column, read without conversion.
    bool plain64() const noexcept {
        return (kind == Kind::I64 || kind == Kind::U64) && stride == static_cast<std::ptrdiff_t>(sizeof(std::int64_t));
    }

    // Element k as its 64-bit pattern: sign-extended for signed kinds, zero-extended otherwise.
    // Whether the pattern means a negative or a value above 2^63 is the caller's reading
    // (is_signed()).
    std::uint64_t bits(std::size_t k) const noexcept {
        const std::byte* p = data + static_cast<std::ptrdiff_t>(k) * stride;
        switch (kind) {
            case Kind::I8: return static_cast<std::uint64_t>(static_cast<std::int64_t>(load<std::int8_t>(p)));
            case Kind::U8: return load<std::uint8_t>(p);
            case Kind::I16: return static_cast<std::uint64_t>(static_cast<std::int64_t>(load<std::int16_t>(p)));
            case Kind::U16: return load<std::uint16_t>(p);
            case Kind::I32: return static_cast<std::uint64_t>(static_cast<std::int64_t>(load<std::int32_t>(p)));
            case Kind::U32: return load<std::uint32_t>(p);
            case Kind::I64: return load<std::uint64_t>(p);
            case Kind::U64: return load<std::uint64_t>(p);
            case Kind::Bool: return load<std::uint8_t>(p) != 0 ? 1 : 0;
        }
        return 0;
    }
    // Every element's pattern (as bits() gives it) into out, the kind looked at once.
    void bits_to(std::uint64_t* out) const noexcept {
        switch (kind) {
            case Kind::I8: return widen<std::int8_t>(out);
            case Kind::U8: return widen<std::uint8_t>(out);
            case Kind::I16: return widen<std::int16_t>(out);
            case Kind::U16: return widen<std::uint16_t>(out);
            case Kind::I32: return widen<std::int32_t>(out);
            case Kind::U32: return widen<std::uint32_t>(out);
            case Kind::I64: return widen<std::int64_t>(out);
            case Kind::U64: return widen<std::uint64_t>(out);
            case Kind::Bool:
                for (std::size_t k = 0; k < len; ++k) out[k] = load<std::uint8_t>(data + static_cast<std::ptrdiff_t>(k) * stride) != 0 ? 1 : 0;
                return;
        }
    }
    // Whether element k, read as a mathematical integer, is negative / above INT64_MAX.
    bool negative(std::size_t k) const noexcept { return is_signed() && static_cast<std::int64_t>(bits(k)) < 0; }
    bool above_i64(std::size_t k) const noexcept { return kind == Kind::U64 && static_cast<std::int64_t>(bits(k)) < 0; }

    // Writes every element to out as int64; false, with out partly written, when one lies above
    // INT64_MAX.
    bool copy_to_i64(std::int64_t* out) const noexcept {
        if (plain64() && kind == Kind::I64) {
            if (len > 0) std::memcpy(out, data, len * sizeof(std::int64_t));
            return true;
        }
        for (std::size_t k = 0; k < len; ++k) {
            if (above_i64(k)) return false;
            out[k] = static_cast<std::int64_t>(bits(k));
        }
        return true;
    }

private:
    template <class T>
    void widen(std::uint64_t* out) const noexcept {
        // Locals: out could otherwise alias the members, which keeps the loop scalar.
        const std::byte* const p = data;
        const std::size_t n = len;
        const std::ptrdiff_t step = stride;
        if (step == static_cast<std::ptrdiff_t>(sizeof(T))) {  // side by side: a loop the compiler vectorises
            for (std::size_t k = 0; k < n; ++k)
                out[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(load<T>(p + k * sizeof(T))));
            return;
        }
        for (std::size_t k = 0; k < n; ++k)
            out[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(load<T>(p + static_cast<std::ptrdiff_t>(k) * step)));
    }
    template <class T>
    static T load(const std::byte* p) noexcept {
        T v;
        std::memcpy(&v, p, sizeof(T));  // buffers need not be aligned
        return v;
    }
};

}  // namespace rida
