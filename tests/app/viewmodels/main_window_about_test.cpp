/*
 * Checks two static texts of the main window model as plain strings, without building a model. The
 * credits are split at blank lines, so the first piece must be the heading and each later one a
 * name line followed by an address line; the version line is compared with what AppInfo returns.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include "app/utils/app_info.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"

namespace brevantix {
namespace {

// The credits: the heading, a blank line, then paragraphs of "Name (Licence)" and the project's address, separated
// by blank lines.
TEST(MainWindowAboutTest, CreditsAreOneParagraphPerComponent) {
    const QString credits = MainWindowViewModel::creditsText();
    const QStringList paragraphs = credits.split(QStringLiteral("\n\n"));
    ASSERT_GE(paragraphs.size(), 2);
    EXPECT_EQ(paragraphs.front(), QStringLiteral("Brevantix uses the following open source libraries:"));
    const QRegularExpression nameAndLicence(QStringLiteral(R"(^\S.* \([^()]+\)$)"));
    const QRegularExpression address(QStringLiteral(R"(^https://[a-z0-9.-]+(/\S*)?$)"));
    for (qsizetype i = 1; i < paragraphs.size(); ++i) {
        const QStringList lines = paragraphs[i].split(QLatin1Char('\n'));
        // Fatal, because the two checks below index lines[0] and lines[1].
        ASSERT_EQ(lines.size(), 2) << paragraphs[i].toStdString();
        EXPECT_TRUE(nameAndLicence.match(lines[0]).hasMatch()) << lines[0].toStdString();
        EXPECT_TRUE(address.match(lines[1]).hasMatch()) << lines[1].toStdString();
    }
    // The bracket ends the name: "SQLite (" is not met by an entry such as "SQLiteCpp (MIT)".
    for (const char* linked : {"Qt 6 (", "OpenSSL (", "SQLite (", "ngtcp2 ("}) {
        EXPECT_TRUE(credits.contains(QString::fromLatin1(linked))) << linked;
    }
}

TEST(MainWindowAboutTest, VersionLineNamesTheApplicationVersion) {
    EXPECT_EQ(MainWindowViewModel::appVersionText().toStdString(), "Version " + AppInfo::GetAppVersion());
}

}  // namespace
}  // namespace brevantix
