// Building blocks for the error catalogues. Each error type lists its variants once, as
//
//   #define RIDA_XYZ_ERRORS(X)  X(VariantName, factory_name, field, field, ...) ...
//
// and its fields once, as F(field, type). From those two lists the type derives its enum, its
// members, one factory per variant (taking the variant's fields in list order), the variant
// names and a visitor over a value's fields, which the debug form and the Python binding share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// ---- applying a macro to each of up to eight arguments --------------------------------------

#define RIDA_PP_CAT(a, b) RIDA_PP_CAT_I(a, b)
#define RIDA_PP_CAT_I(a, b) a##b
#define RIDA_PP_COUNT(...) RIDA_PP_COUNT_I(__VA_OPT__(__VA_ARGS__, ) 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define RIDA_PP_COUNT_I(a1, a2, a3, a4, a5, a6, a7, a8, n, ...) n

// M(x) for each argument, side by side.
#define RIDA_PP_EACH(M, ...) RIDA_PP_CAT(RIDA_PP_EACH_, RIDA_PP_COUNT(__VA_ARGS__))(M __VA_OPT__(, ) __VA_ARGS__)
#define RIDA_PP_EACH_0(M)
#define RIDA_PP_EACH_1(M, a) M(a)
#define RIDA_PP_EACH_2(M, a, ...) M(a) RIDA_PP_EACH_1(M, __VA_ARGS__)
#define RIDA_PP_EACH_3(M, a, ...) M(a) RIDA_PP_EACH_2(M, __VA_ARGS__)
#define RIDA_PP_EACH_4(M, a, ...) M(a) RIDA_PP_EACH_3(M, __VA_ARGS__)
#define RIDA_PP_EACH_5(M, a, ...) M(a) RIDA_PP_EACH_4(M, __VA_ARGS__)
#define RIDA_PP_EACH_6(M, a, ...) M(a) RIDA_PP_EACH_5(M, __VA_ARGS__)
#define RIDA_PP_EACH_7(M, a, ...) M(a) RIDA_PP_EACH_6(M, __VA_ARGS__)
#define RIDA_PP_EACH_8(M, a, ...) M(a) RIDA_PP_EACH_7(M, __VA_ARGS__)

// M(x) for each argument, separated by commas.
#define RIDA_PP_LIST(M, ...) RIDA_PP_CAT(RIDA_PP_LIST_, RIDA_PP_COUNT(__VA_ARGS__))(M __VA_OPT__(, ) __VA_ARGS__)
#define RIDA_PP_LIST_0(M)
#define RIDA_PP_LIST_1(M, a) M(a)
#define RIDA_PP_LIST_2(M, a, ...) M(a), RIDA_PP_LIST_1(M, __VA_ARGS__)
#define RIDA_PP_LIST_3(M, a, ...) M(a), RIDA_PP_LIST_2(M, __VA_ARGS__)
#define RIDA_PP_LIST_4(M, a, ...) M(a), RIDA_PP_LIST_3(M, __VA_ARGS__)
#define RIDA_PP_LIST_5(M, a, ...) M(a), RIDA_PP_LIST_4(M, __VA_ARGS__)
#define RIDA_PP_LIST_6(M, a, ...) M(a), RIDA_PP_LIST_5(M, __VA_ARGS__)
#define RIDA_PP_LIST_7(M, a, ...) M(a), RIDA_PP_LIST_6(M, __VA_ARGS__)
#define RIDA_PP_LIST_8(M, a, ...) M(a), RIDA_PP_LIST_7(M, __VA_ARGS__)

// ---- the pieces of an error type, for use inside its struct ---------------------------------

// `enum class Kind { RIDA_CATALOGUE_ENUMERATORS(LIST) };`
#define RIDA_CATALOGUE_ENUMERATOR_(Name, ...) Name,
#define RIDA_CATALOGUE_ENUMERATORS(LIST) LIST(RIDA_CATALOGUE_ENUMERATOR_)

// One member per field, value-initialised.
#define RIDA_CATALOGUE_MEMBER_(field, type) type field{};
#define RIDA_CATALOGUE_MEMBERS(FIELDS) FIELDS(RIDA_CATALOGUE_MEMBER_)

// `static Self factory(fields...)` per variant; needs `using Self = <the struct>;` in scope.
#define RIDA_CATALOGUE_PARAM_(field) decltype(Self::field) field##_
#define RIDA_CATALOGUE_ASSIGN_(field) e.field = std::move(field##_);
#define RIDA_CATALOGUE_FACTORY_(Name, factory, ...)                           \
    static Self factory(RIDA_PP_LIST(RIDA_CATALOGUE_PARAM_, __VA_ARGS__)) {   \
        Self e;                                                               \
        e.kind = Kind::Name;                                                  \
        RIDA_PP_EACH(RIDA_CATALOGUE_ASSIGN_, __VA_ARGS__)                     \
        return e;                                                             \
    }
#define RIDA_CATALOGUE_FACTORIES(LIST) LIST(RIDA_CATALOGUE_FACTORY_)

// `std::string_view name() const`: the variant's name as written in the list.
#define RIDA_CATALOGUE_NAME_CASE_(Name, ...) \
    case Kind::Name: return #Name;
#define RIDA_CATALOGUE_NAME(LIST)                   \
    std::string_view name() const {                 \
        switch (kind) { LIST(RIDA_CATALOGUE_NAME_CASE_) } \
        return {};                                  \
    }

// `for_each_field(f)`: f(field name, value) for each field of this value's variant, in order.
#define RIDA_CATALOGUE_VISIT_FIELD_(field) f(std::string_view(#field), field);
#define RIDA_CATALOGUE_VISIT_CASE_(Name, factory, ...)         \
    case Kind::Name: RIDA_PP_EACH(RIDA_CATALOGUE_VISIT_FIELD_, __VA_ARGS__) break;
#define RIDA_CATALOGUE_VISITOR(LIST)                         \
    template <class F>                                       \
    void for_each_field(F&& f) const {                       \
        switch (kind) { LIST(RIDA_CATALOGUE_VISIT_CASE_) }   \
    }

// Everything above in one go, for a struct whose variants are LIST and whose fields are FIELDS.
#define RIDA_CATALOGUE(Type, LIST, FIELDS)                          \
    enum class Kind : std::uint8_t { RIDA_CATALOGUE_ENUMERATORS(LIST) }; \
    using Self = Type;                                              \
    Kind kind{};                                                    \
    RIDA_CATALOGUE_MEMBERS(FIELDS)                                  \
    RIDA_CATALOGUE_FACTORIES(LIST)                                  \
    RIDA_CATALOGUE_NAME(LIST)                                       \
    RIDA_CATALOGUE_VISITOR(LIST)

namespace rida {

// The debug form shared by the catalogues: "Name" alone, or "Name { field: value, ... }" with
// numbers in decimal and texts quoted (quotes and backslashes escaped).
template <class E>
std::string debug_form(const E& e) {
    std::string out(e.name());
    bool any = false;
    e.for_each_field([&](std::string_view field, const auto& value) {
        out += any ? ", " : " { ";
        any = true;
        out += field;
        out += ": ";
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_integral_v<V>) {
            out += std::to_string(value);
        } else {
            out += '"';
            for (char c : std::string_view(value)) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        }
    });
    if (any) out += " }";
    return out;
}

}  // namespace rida
