import QtQuick
import Brevantix

// A secondary action: the look of OutlineButton.
OutlineButton {}
