// The about screen's texts.
#include "app/utils/app_info.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"

namespace brevantix {

QString MainWindowViewModel::creditsText() {
    // One library per row. The fields are plain pointers to string literals, which lets the whole
    // table be a compile-time constant.
    struct Component {
        const char* Name;
        const char* Licence;
        const char* Address;
    };
    // The order of the rows is the order on the screen, since the loop below neither sorts nor
    // filters. A new library needs just a new row.
    static constexpr Component kComponents[] = {
        {"Qt 6", "LGPL-3.0", "https://www.qt.io"},
        {"Boost (Asio, Beast, Signals2)", "Boost Software License 1.0", "https://www.boost.org"},
        {"OpenSSL", "Apache-2.0", "https://www.openssl.org"},
        {"GnuTLS", "LGPL-2.1-or-later", "https://www.gnutls.org"},
        {"ngtcp2", "MIT", "https://github.com/ngtcp2/ngtcp2"},
        {"libcurl", "curl License", "https://curl.se"},
        {"Brotli", "MIT", "https://github.com/google/brotli"},
        {"SQLite", "Public Domain", "https://www.sqlite.org"},
        {"JSON for Modern C++", "MIT", "https://github.com/nlohmann/json"},
        {"{fmt}", "MIT", "https://fmt.dev"},
        {"spdlog", "MIT", "https://github.com/gabime/spdlog"},
        {"PCRE2", "BSD-3-Clause", "https://www.pcre.org"},
        {"ICU", "Unicode License", "https://icu.unicode.org"},
        {"libxml2", "MIT", "https://gitlab.gnome.org/GNOME/libxml2"},
        {"libsecret", "LGPL-2.1-or-later", "https://gitlab.gnome.org/GNOME/libsecret"},
        {"cmark-gfm", "BSD-2-Clause", "https://github.com/github/cmark-gfm"},
        {"Noto Color Emoji", "OFL-1.1", "https://github.com/googlefonts/noto-emoji"},
    };
    QString text = QStringLiteral("Brevantix uses the following open source libraries:");
    for (const Component& component : kComponents) {
        // Each row brings its own leading blank line, so no separator is needed after the heading
        // or the last row. The first one adds "Qt 6 (LGPL-3.0)" and then its address on the next
        // line. Passing the three texts to one arg call fills the markers in a single pass, so a
        // percent sign inside a text would not be taken for a marker.
        text += QStringLiteral("\n\n%1 (%2)\n%3")
                    .arg(QString::fromUtf8(component.Name), QString::fromUtf8(component.Licence),
                         QString::fromUtf8(component.Address));
    }
    return text;
}

QString MainWindowViewModel::appVersionText() {
    return QStringLiteral("Version ") + QString::fromStdString(AppInfo::GetAppVersion());
}

}  // namespace brevantix
