#pragma once
// Links opened from the application's windows: the launcher a window may carry in place of the desktop's handler,
// and the main window's toast for a link that could not be opened.
#include <QPointer>
#include <QString>

#include "app/services/shell/browser_launcher.hpp"

class QQuickWindow;
class QWindow;

namespace brevantix {

// The launcher function of `window` (its "launcher" property, when callable: opens a URI, true when it did); none
// otherwise, so that the desktop's handler opens the link. Thread-safety: UI thread only.
BrowserLauncher::Opener WindowLauncher(const QPointer<QQuickWindow>& window);

// Shows a link's failure as a toast (information, staying) when `window`'s "viewModel" is the main window's view
// model; false, showing nothing, otherwise. Thread-safety: UI thread only.
bool ToastOnMainWindow(const QWindow* window, const QString& title, const QString& message);

}  // namespace brevantix
