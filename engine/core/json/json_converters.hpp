#pragma once
// How each C++ type is written and read under the engine's JSON rules. JsonConverter<T> has
//   static void Write(JsonWriter&, const T&);
//   static T Read(const JsonValue&, JsonReadContext&);
//   static constexpr bool kNullable;   // whether JSON null is a value of T
// Records plug in by declaring their member table once, next to the record, as a constexpr function found
// by argument-dependent lookup:
//
//   constexpr auto JsonRecordTableOf(std::type_identity<Foo>) {
//       return JsonRecordTable<Foo>("Foo", JsonField("batch_id", &Foo::BatchId, JsonRule::Required),
//                                          JsonField("stage", &Foo::Stage, JsonRule::OmitWhenNull));
//   }
//
// A member whose JSON form differs from its type's usual one names a converter of its own (a class with the
// same static Write/Read): JsonFieldWith<Converter>("id", &Foo::Id).
// The table order is the write order. Members that are never serialized are simply not listed. Reading
// starts from the record's empty value (JsonEmptyRecord below), so an absent member reads as null, 0, false or
// none, never as a default that code gives when it builds the record; a listed member marked Required must be
// present (null counts as present). Members the table does not list are skipped.
//
// Lists and dictionaries that compare by identity and may be absent are std::shared_ptr<const C> (or
// std::shared_ptr<C>): null reads as a null pointer, anything else as a new instance.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/json/json_writer.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

enum class JsonRule : unsigned { None = 0, Required = 1, OmitWhenNull = 2 };

constexpr JsonRule operator|(JsonRule a, JsonRule b) {
    return static_cast<JsonRule>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasRule(JsonRule set, JsonRule r) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(r)) != 0;
}

template <class T>
struct JsonConverter;  // no converter: the type cannot be written or read as JSON

// One entry of a member table: JSON name, the record's member, its rules and the converter that writes and
// reads it.
template <class R, class M, class C = JsonConverter<M>>
struct JsonFieldEntry {
    using Record = R;
    using Value = M;
    using Converter = C;
    std::string_view Name;
    M R::*Field;
    JsonRule Rules;
};

template <class R, class M>
constexpr JsonFieldEntry<R, M> JsonField(std::string_view name, M R::*field, JsonRule rules = JsonRule::None) {
    return {name, field, rules};
}

template <class C, class R, class M>
constexpr JsonFieldEntry<R, M, C> JsonFieldWith(std::string_view name, M R::*field, JsonRule rules = JsonRule::None) {
    return {name, field, rules};
}

template <class R, class... Fields>
struct JsonRecordTableType {
    std::string_view TypeName;
    std::tuple<Fields...> Fields_;
    static constexpr std::size_t kCount = sizeof...(Fields);
};

template <class R, class... Fields>
constexpr JsonRecordTableType<R, Fields...> JsonRecordTable(std::string_view typeName, Fields... fields) {
    static_assert((std::is_same_v<typename Fields::Record, R> && ...), "member of another record");
    return {typeName, std::tuple<Fields...>(fields...)};
}

template <class T>
concept JsonRecord = requires {
    JsonRecordTableOf(std::type_identity<T>{});
};

template <class T>
bool IsJsonNull(const T&) {
    return false;
}
template <class T>
bool IsJsonNull(const std::optional<T>& v) {
    return !v.has_value();
}
template <class T>
bool IsJsonNull(const std::shared_ptr<T>& v) {
    return v == nullptr;
}

template <>
struct JsonConverter<bool> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, bool v) { w.WriteBool(v); }
    static bool Read(const JsonValue& v, JsonReadContext& ctx) { return ReadJsonBool(v, ctx); }
};

template <>
struct JsonConverter<std::int32_t> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, std::int32_t v) { w.WriteInt64(v); }
    static std::int32_t Read(const JsonValue& v, JsonReadContext& ctx) { return ReadJsonInt32(v, ctx); }
};

template <>
struct JsonConverter<std::int64_t> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, std::int64_t v) { w.WriteInt64(v); }
    static std::int64_t Read(const JsonValue& v, JsonReadContext& ctx) { return ReadJsonInt64(v, ctx); }
};

template <>
struct JsonConverter<double> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, double v) { w.WriteDouble(v); }
    static double Read(const JsonValue& v, JsonReadContext& ctx) { return ReadJsonDouble(v, ctx); }
};

// A text that cannot be null; texts that may be null are std::optional<std::string>. Declared non-null members
// are not enforced on reading: a JSON null reads as the empty text.
template <>
struct JsonConverter<std::string> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, const std::string& v) { w.WriteString(v); }
    static std::string Read(const JsonValue& v, JsonReadContext& ctx) {
        return v.is_null() ? std::string() : ReadJsonString(v, ctx);
    }
};

template <>
struct JsonConverter<Guid> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, const Guid& v) { w.WriteString(v.ToString()); }
    static Guid Read(const JsonValue& v, JsonReadContext& ctx) { return ReadJsonGuid(v, ctx); }
};

template <>
struct JsonConverter<DateTime> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, const DateTime& v) { w.WriteFormattedString(FormatIsoDateTime(v)); }
    static DateTime Read(const JsonValue& v, JsonReadContext& ctx) { return ReadJsonDateTime(v, ctx); }
};

template <>
struct JsonConverter<DateTimeOffset> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, const DateTimeOffset& v) { w.WriteFormattedString(FormatIsoDateTimeOffset(v)); }
    static DateTimeOffset Read(const JsonValue& v, JsonReadContext& ctx) { return ReadJsonDateTimeOffset(v, ctx); }
};

// Enumerations travel as their underlying integer; any integer of that width reads, named or not.
template <class E>
requires std::is_enum_v<E>
struct JsonConverter<E> {
    using U = std::underlying_type_t<E>;
    static_assert(std::is_signed_v<U> && sizeof(U) <= 8, "enumerations in JSON have a signed underlying type");
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, E v) { w.WriteInt64(static_cast<std::int64_t>(v)); }
    static E Read(const JsonValue& v, JsonReadContext& ctx) {
        if (v.is_string()) {
            ctx.Fail("Expected an enumeration as an integer, found a string.");
        }
        return static_cast<E>(
            ReadJsonInteger(v, ctx, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), "the enumeration"));
    }
};

template <class T>
struct JsonConverter<std::optional<T>> {
    static constexpr bool kNullable = true;
    static void Write(JsonWriter& w, const std::optional<T>& v) {
        if (v) {
            JsonConverter<T>::Write(w, *v);
        } else {
            w.WriteNull();
        }
    }
    static std::optional<T> Read(const JsonValue& v, JsonReadContext& ctx) {
        if (v.is_null()) {
            return std::nullopt;
        }
        return JsonConverter<T>::Read(v, ctx);
    }
};

// A list that cannot be null; lists that may be absent are std::optional<std::vector<T>>. A JSON null reads as the
// empty list.
template <class T>
struct JsonConverter<std::vector<T>> {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, const std::vector<T>& v) {
        w.StartArray();
        for (const auto& item : v) {
            JsonConverter<T>::Write(w, item);
        }
        w.EndArray();
    }
    static std::vector<T> Read(const JsonValue& v, JsonReadContext& ctx) {
        if (v.is_null()) {
            return {};
        }
        if (!v.is_array()) {
            ctx.Fail(std::string("Expected an array, found ") + DescribeJsonKind(v) + ".");
        }
        std::vector<T> out;
        out.reserve(v.size());
        std::size_t i = 0;
        for (const auto& item : v) {
            JsonReadContext::Scope scope(ctx, i++);
            out.push_back(JsonConverter<T>::Read(item, ctx));
        }
        return out;
    }
};

// Dictionaries from text keys: one member per entry, keys written unchanged, in the map's order. A JSON null reads
// as the empty dictionary.
template <class V, class C>
struct JsonConverter<std::map<std::string, V, C>> {
    using Map = std::map<std::string, V, C>;
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, const Map& m) {
        w.StartObject();
        for (const auto& [key, value] : m) {
            w.WritePropertyName(key);
            JsonConverter<V>::Write(w, value);
        }
        w.EndObject();
    }
    static Map Read(const JsonValue& v, JsonReadContext& ctx) {
        if (v.is_null()) {
            return {};
        }
        if (!v.is_object()) {
            ctx.Fail(std::string("Expected an object, found ") + DescribeJsonKind(v) + ".");
        }
        Map out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            JsonReadContext::Scope scope(ctx, it.key());
            out.insert_or_assign(it.key(), JsonConverter<V>::Read(it.value(), ctx));
        }
        return out;
    }
};

// A shared container (list or dictionary): null is a null pointer; a value is read into a new instance.
template <class T>
requires(!JsonConverter<std::remove_const_t<T>>::kNullable)
struct JsonConverter<std::shared_ptr<T>> {
    using Value = std::remove_const_t<T>;
    static constexpr bool kNullable = true;
    static void Write(JsonWriter& w, const std::shared_ptr<T>& v) {
        if (v) {
            JsonConverter<Value>::Write(w, *v);
        } else {
            w.WriteNull();
        }
    }
    static std::shared_ptr<T> Read(const JsonValue& v, JsonReadContext& ctx) {
        if (v.is_null()) {
            return nullptr;
        }
        return std::make_shared<Value>(JsonConverter<Value>::Read(v, ctx));
    }
};

// The value a read of record R starts from: every member at its type's empty value (null, 0, false, the
// empty GUID, the minimum time). Records keep their default member initialisers empty and give code defaults
// through a factory of their own, so R{} is that value; a record whose default constructor must hold
// something else declares
//   R JsonRecordEmptyOf(std::type_identity<R>);
// next to its member table, and reading starts from what it returns.
template <class R>
R JsonEmptyRecord() {
    if constexpr (requires { JsonRecordEmptyOf(std::type_identity<R>{}); }) {
        return JsonRecordEmptyOf(std::type_identity<R>{});
    } else {
        return R{};
    }
}

namespace detail {

template <class Tuple, class F, std::size_t... I>
constexpr void ForEachField(const Tuple& t, F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}

template <class Tuple, class F>
constexpr void ForEachField(const Tuple& t, F&& f) {
    ForEachField(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

template <JsonRecord R>
struct JsonConverter<R> {
    static constexpr auto kTable = JsonRecordTableOf(std::type_identity<R>{});
    static constexpr std::size_t kCount = decltype(kTable)::kCount;
    static constexpr bool kNullable = false;

    // Member names escaped once per process.
    static const std::array<std::string, kCount>& EncodedNames() {
        static const std::array<std::string, kCount> names = [] {
            std::array<std::string, kCount> out;
            detail::ForEachField(kTable.Fields_, [&](auto i, const auto& f) { out[i] = EncodeJsonString(f.Name); });
            return out;
        }();
        return names;
    }

    // The member that a name in the input reads into, or kCount. Documents usually list their members in table
    // order (the writer's), so the search starts at `next`, the member after the last one read. When no two
    // names of the table match each other under the context's rule, the only match is the first one in table
    // order wherever the search starts; otherwise it starts at the top.
    static std::size_t FindField(std::string_view name, std::size_t next, const JsonReadContext& ctx) {
        const bool anyStart = ctx.CaseInsensitiveNames() ? DistinctIgnoringCase() : kDistinct;
        const std::size_t start = anyStart && next < kCount ? next : 0;
        for (std::size_t k = 0; k < kCount; ++k) {
            const std::size_t i = start + k < kCount ? start + k : start + k - kCount;
            if (ctx.NameMatches(name, kNames[i])) {
                return i;
            }
        }
        return kCount;
    }

    static constexpr std::array<std::string_view, kCount> kNames = [] {
        std::array<std::string_view, kCount> out{};
        detail::ForEachField(kTable.Fields_, [&](auto i, const auto& f) { out[i] = f.Name; });
        return out;
    }();

    static constexpr bool kDistinct = [] {
        for (std::size_t i = 0; i < kCount; ++i) {
            for (std::size_t j = i + 1; j < kCount; ++j) {
                if (kNames[i] == kNames[j]) {
                    return false;
                }
            }
        }
        return true;
    }();

    static bool DistinctIgnoringCase() {
        static const bool distinct = [] {
            const JsonReadContext ignoringCase(true);
            for (std::size_t i = 0; i < kCount; ++i) {
                for (std::size_t j = i + 1; j < kCount; ++j) {
                    if (ignoringCase.NameMatches(kNames[i], kNames[j])) {
                        return false;
                    }
                }
            }
            return true;
        }();
        return distinct;
    }

    template <std::size_t I>
    static void ReadField(R& r, const JsonValue& v, JsonReadContext& ctx) {
        constexpr auto& f = std::get<I>(kTable.Fields_);
        using C = typename std::decay_t<decltype(f)>::Converter;
        r.*(f.Field) = C::Read(v, ctx);
    }

    using FieldReader = void (*)(R&, const JsonValue&, JsonReadContext&);
    static constexpr std::array<FieldReader, kCount> kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<FieldReader, kCount>{&ReadField<I>...};
    }(std::make_index_sequence<kCount>{});

    static void Write(JsonWriter& w, const R& r) {
        const auto& names = EncodedNames();
        w.StartObject();
        detail::ForEachField(kTable.Fields_, [&](auto i, const auto& f) {
            using V = typename std::decay_t<decltype(f)>::Value;
            using C = typename std::decay_t<decltype(f)>::Converter;
            const V& value = r.*(f.Field);
            if (HasRule(f.Rules, JsonRule::OmitWhenNull) && IsJsonNull(value)) {
                return;
            }
            w.WriteEncodedPropertyName(names[i]);
            C::Write(w, value);
        });
        w.EndObject();
    }

    static R Read(const JsonValue& v, JsonReadContext& ctx) {
        if (!v.is_object()) {
            ctx.Fail("Expected an object for " + std::string(kTable.TypeName) + ", found " + DescribeJsonKind(v) + ".");
        }
        R r = JsonEmptyRecord<R>();
        std::array<bool, kCount> present{};
        std::size_t next = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::size_t field = FindField(it.key(), next, ctx);
            if (field == kCount) {
                continue;
            }
            next = field + 1;
            JsonReadContext::Scope scope(ctx, it.key());
            kReaders[field](r, it.value(), ctx);
            present[field] = true;
        }
        std::string missing;
        detail::ForEachField(kTable.Fields_, [&](auto i, const auto& f) {
            if (HasRule(f.Rules, JsonRule::Required) && !present[i]) {
                missing += missing.empty() ? "'" : ", '";
                missing += f.Name;
                missing += '\'';
            }
        });
        if (!missing.empty()) {
            ctx.Fail("JSON for " + std::string(kTable.TypeName) + " is missing required members: " + missing + ".");
        }
        return r;
    }
};

}  // namespace brevantix
