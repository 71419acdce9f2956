#pragma once
// DesktopTraySupport: whether a status-notifier tray host runs on the D-Bus session bus. One asynchronous
// Properties.Get on the watcher with a 2 s limit; the UI thread never waits for it. The task completes on the
// thread of the Qt event loop that delivers the reply (the UI thread).
#include "engine/core/async/task.hpp"

class QDBusConnection;

namespace brevantix {

class DesktopTraySupport {
public:
    static constexpr int ReplyLimitMs = 2000;

    // Over the session bus. Never fails: any problem answers false (logged at Debug).
    static Task<bool> HasTrayHostAsync();
    static Task<bool> HasTrayHostAsync(const QDBusConnection& bus);
};

}  // namespace brevantix
