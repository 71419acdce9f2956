#pragma once
// Shared by the hub record sources: the generic text form ("Type { Member = value, ... }") and hashes
// consistent with the records' equality (times by instant, lists by identity).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"

namespace brevantix::hub_format {

// Builds one record's text form. None prints as nothing, GUIDs hyphenated, times in ISO form with their
// offset, enumerations by member name (an undefined value as its number), lists as a fixed label.
class RecordText {
public:
    explicit RecordText(std::string_view typeName);

    RecordText& Add(std::string_view name, std::string_view text);
    RecordText& Add(std::string_view name, const std::optional<std::string>& text);
    RecordText& Add(std::string_view name, const Guid& id);
    RecordText& Add(std::string_view name, const std::optional<Guid>& id);
    RecordText& Add(std::string_view name, const DateTimeOffset& time);
    RecordText& Add(std::string_view name, const std::optional<DateTimeOffset>& time);
    RecordText& Add(std::string_view name, std::int64_t number);
    RecordText& Add(std::string_view name, const std::optional<std::int64_t>& number);
    template <std::same_as<bool> TBool>
    RecordText& Add(std::string_view name, TBool flag) {
        return Add(name, std::string_view(flag ? "True" : "False"));
    }
    template <typename TEnum>
        requires std::is_enum_v<TEnum>
    RecordText& Add(std::string_view name, TEnum value) {
        return AddEnum(name, EnumName(value), static_cast<std::int64_t>(value));
    }
    template <typename TEnum>
        requires std::is_enum_v<TEnum>
    RecordText& Add(std::string_view name, const std::optional<TEnum>& value) {
        return value ? Add(name, *value) : Add(name, std::string_view());
    }
    // An enumeration without an EnumName, numbered from 0 in the order of `names`; other values print as numbers.
    template <typename TEnum>
        requires std::is_enum_v<TEnum>
    RecordText& AddNamed(std::string_view name, TEnum value, std::span<const std::string_view> names) {
        const auto number = static_cast<std::int64_t>(value);
        const bool named = number >= 0 && static_cast<std::size_t>(number) < names.size();
        return AddEnum(name, named ? names[static_cast<std::size_t>(number)] : std::string_view(), number);
    }
    // A list prints "<element> list" when present, nothing when null.
    template <typename TList>
    RecordText& AddList(std::string_view name, std::string_view elementName, const std::shared_ptr<TList>& list) {
        const std::string label = list ? std::string(elementName) + " list" : std::string();
        return Add(name, std::string_view(label));
    }

    std::string Finish();

private:
    RecordText& AddEnum(std::string_view name, std::string_view memberName, std::int64_t number);

    std::string m_text;
    bool m_first = true;
};

inline void Combine(std::size_t& seed, std::size_t hash) {
    seed ^= hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
std::size_t HashOne(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
    } else {
        return std::hash<T>{}(value);
    }
}
inline std::size_t HashOne(const DateTimeOffset& time) { return std::hash<std::int64_t>{}(time.UtcTicks()); }
template <typename T>
std::size_t HashOne(const std::shared_ptr<T>& list) {
    return std::hash<const void*>{}(list.get());
}
template <typename T>
std::size_t HashOne(const std::optional<T>& value) {
    return value ? HashOne(*value) + 1 : 0;
}

// One hash over every compared member, in order.
template <typename... Ts>
std::size_t HashAll(const Ts&... values) {
    std::size_t seed = 0;
    (Combine(seed, HashOne(values)), ...);
    return seed;
}

}  // namespace brevantix::hub_format
