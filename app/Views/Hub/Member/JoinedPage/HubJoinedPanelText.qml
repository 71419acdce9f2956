import QtQuick

// A panel text of the joined project's page: plain and wrapping.
Text {
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
}
