#include "engine/hub/hub_record_format.hpp"

#include <string>

namespace brevantix::hub_format {

RecordText::RecordText(std::string_view typeName) : m_text(typeName) { m_text += " { "; }

RecordText& RecordText::Add(std::string_view name, std::string_view text) {
    if (!m_first) m_text += ", ";
    m_first = false;
    m_text += name;
    m_text += " = ";
    m_text += text;
    return *this;
}

RecordText& RecordText::Add(std::string_view name, const std::optional<std::string>& text) {
    return Add(name, text ? std::string_view(*text) : std::string_view());
}

RecordText& RecordText::Add(std::string_view name, const Guid& id) { return Add(name, std::string_view(id.ToString())); }

RecordText& RecordText::Add(std::string_view name, const std::optional<Guid>& id) {
    return id ? Add(name, *id) : Add(name, std::string_view());
}

RecordText& RecordText::Add(std::string_view name, const DateTimeOffset& time) {
    return Add(name, std::string_view(FormatIsoDateTimeOffset(time)));
}

RecordText& RecordText::Add(std::string_view name, const std::optional<DateTimeOffset>& time) {
    return time ? Add(name, *time) : Add(name, std::string_view());
}

RecordText& RecordText::Add(std::string_view name, std::int64_t number) {
    return Add(name, std::string_view(std::to_string(number)));
}

RecordText& RecordText::Add(std::string_view name, const std::optional<std::int64_t>& number) {
    return number ? Add(name, *number) : Add(name, std::string_view());
}

RecordText& RecordText::AddEnum(std::string_view name, std::string_view memberName, std::int64_t number) {
    return memberName.empty() ? Add(name, number) : Add(name, memberName);
}

std::string RecordText::Finish() {
    m_text += " }";
    return std::move(m_text);
}

}  // namespace brevantix::hub_format
