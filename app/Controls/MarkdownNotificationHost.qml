import QtQuick
import Brevantix

// The notification area of a window without the main view model: at most three notifications.
NotificationHost {
    objectName: "MarkdownNotificationHost"
    maxItems: 3
    itemName: "MarkdownNotification"
}
