#pragma once
// UTF-8 text of the engine and the services as a QString for the views.
#include <QString>
#include <string_view>

namespace brevantix {

inline QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace brevantix
