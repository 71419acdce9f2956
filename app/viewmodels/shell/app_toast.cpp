/*
 * Picks a toast's colour from its kind and attaches the command behind its action.
 */
#include "app/viewmodels/shell/app_toast.hpp"

namespace brevantix {

QString AppToast::IndicatorColorFor(int kind) {
    switch (kind) {
        case 1:
            return QStringLiteral("#22C55E");
        case 2:
            return QStringLiteral("#F2C94C");
        case 3:
            return QStringLiteral("#EF4444");
        default:
            return QStringLiteral("#3B82F6");
    }
}

void AppToast::SetActionCommand(CommandBase* value) {
    // The weak pointer reads as null once its command is destroyed, so clearing it then signals
    // nothing.
    if (m_actionCommand.data() != value) {
        m_actionCommand = value;
        emit changed();
    }
}

}  // namespace brevantix
