/*
 * The type is checked first because toString() would turn a number into text: the number 5 gives
 * false, the text "5" true.
 */
#include "app/desktop/theme/string_not_empty_converter.hpp"

#include <QString>

#include "engine/core/text/white_space.hpp"

namespace brevantix {

bool IsStringNotEmptyConverter::Convert(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) {
        return false;
    }
    return !IsBlank(value.toString().toStdString());
}

}  // namespace brevantix
