#pragma once
// A JSON serialization context: a fixed set of registered types written and read under one set of rules.
// Writing is the same for every context (see json_writer.hpp); contexts differ in how member names are
// matched on reading. A type joins a context with
//
//   BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Foo)
//
// written in the namespace of Foo or of the context (it declares a function found by argument-dependent
// lookup). Serialize/Deserialize of a type outside the context does not compile.
//
// Contexts hold no mutable state: writing and reading are safe from any number of threads.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/json/json_converters.hpp"

#define BREVANTIX_JSON_CONTEXT_TYPE(Context, ...)                                                            \
    [[maybe_unused]] constexpr bool JsonContextRegistered(const Context*, std::type_identity<__VA_ARGS__>) { \
        return true;                                                                                         \
    }

namespace brevantix {

template <class Context, class T>
concept JsonRegisteredIn = requires {
    JsonContextRegistered(static_cast<const Context*>(nullptr), std::type_identity<T>{});
};

template <class Derived>
class JsonContext {
public:
    constexpr JsonContext(std::string_view name, bool caseInsensitiveNames)
        : m_name(name), m_caseInsensitive(caseInsensitiveNames) {}

    std::string_view Name() const { return m_name; }
    // Whether member names are matched without regard to letter case on reading.
    bool CaseInsensitiveNames() const { return m_caseInsensitive; }

    template <class T>
    static constexpr bool IsRegistered() {
        return JsonRegisteredIn<Derived, T>;
    }

    // Compact UTF-8 JSON of the value.
    template <class T>
    std::string Serialize(const T& value) const {
        static_assert(JsonRegisteredIn<Derived, T>, "no JSON metadata exists for this type in this context");
        JsonWriter w;
        JsonConverter<T>::Write(w, value);
        return w.Take();
    }

    // The value, or nullopt for the document null when T can be absent (records, texts, lists, optional
    // values). Throws JsonException (an InvalidDataException) for anything the rules refuse.
    template <class T>
    std::optional<T> Deserialize(std::string_view json) const {
        static_assert(JsonRegisteredIn<Derived, T>, "no JSON metadata exists for this type in this context");
        return FromValue<T>(ParseJsonDocument(json));
    }

    // Same, over an already parsed document (for callers that look at the document first).
    template <class T>
    std::optional<T> FromValue(const JsonValue& doc) const {
        static_assert(JsonRegisteredIn<Derived, T>, "no JSON metadata exists for this type in this context");
        JsonReadContext ctx(m_caseInsensitive);
        constexpr bool kAbsentAllowed = JsonRecord<T> || JsonConverter<T>::kNullable ||
                                        std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value;
        if (doc.is_null() && kAbsentAllowed) {
            return std::nullopt;
        }
        return JsonConverter<T>::Read(doc, ctx);
    }

private:
    template <class T>
    struct IsVector : std::false_type {};
    template <class T>
    struct IsVector<std::vector<T>> : std::true_type {};
    template <class T>
    struct IsMap : std::false_type {};
    template <class V, class C>
    struct IsMap<std::map<std::string, V, C>> : std::true_type {};

    std::string_view m_name;
    bool m_caseInsensitive;
};

}  // namespace brevantix
