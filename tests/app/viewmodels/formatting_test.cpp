/*
 * Runs one table of byte counts and speeds through three ViewModelBase formatters, first under the
 * C locale and then under German. The UI locale is shared state that the formatters read, so it is
 * set before each pass over the table. The fixture saves it before the test body runs and puts it
 * back afterwards, so tests that run later are not affected.
 */
#include <gtest/gtest.h>

#include <QLocale>

#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {
namespace {

// Restores the UI locale the test changed.
class FormattingTest : public ::testing::Test {
protected:
    ~FormattingTest() override { ViewModelBase::SetUiLocale(m_saved); }

    QLocale m_saved = ViewModelBase::UiLocale();
};

TEST_F(FormattingTest, SizesAndSpeedsInTheUiLocale) {
    enum Kind { Bytes, Rounded, Speed };
    struct Case {
        Kind kind;
        // A double holds 2^50 exactly, so the cast to int64 for the Bytes rows loses nothing.
        double value;
        const char* c;
        const char* german;
    };
    // 1536 / 1024 = 1.5 shows the three styles: Bytes keeps "1.5 KB", Rounded gives "2 KB" and
    // Speed "1.5 KB/s". Bytes drops a zero decimal, while Speed keeps it, as in "1.0 MB/s".
    const Case cases[] = {
        {Bytes, 0, "0 B", "0 B"},
        {Bytes, 1023, "1023 B", "1023 B"},
        {Bytes, 1024, "1 KB", "1 KB"},
        {Bytes, 1536, "1.5 KB", "1,5 KB"},
        {Bytes, 1048575, "1024 KB", "1024 KB"},  // 1023.999 KB rounds up before the zeros are dropped
        {Bytes, 1258291, "1.2 MB", "1,2 MB"},    // 1.19999 MB
        {Bytes, 1099511627776, "1 TB", "1 TB"},
        {Bytes, 1125899906842624, "1024 TB", "1024 TB"},  // 2^50 stays in TB
        {Bytes, -2048, "-2048 B", "-2048 B"},            // negative values are not scaled
        {Rounded, 1536, "2 KB", "2 KB"},
        {Rounded, 2560, "3 KB", "3 KB"},  // halves away from zero
        {Rounded, 1000, "1000 B", "1000 B"},
        {Speed, 0, "0.0 B/s", "0,0 B/s"},
        {Speed, 1536, "1.5 KB/s", "1,5 KB/s"},
        {Speed, 1048576, "1.0 MB/s", "1,0 MB/s"},
    };
    for (const char* localeName : {"C", "de_DE"}) {
        ViewModelBase::SetUiLocale(QLocale(QString::fromLatin1(localeName)));
        const bool german = std::string_view(localeName) == "de_DE";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(localeName) + " " + std::to_string(c.value));
            QString text;
            switch (c.kind) {
                case Bytes:
                    text = ViewModelBase::FormatBytes(static_cast<std::int64_t>(c.value));
                    break;
                case Rounded:
                    text = ViewModelBase::FormatBytesRounded(c.value);
                    break;
                case Speed:
                    text = ViewModelBase::FormatSpeed(c.value);
                    break;
            }
            EXPECT_EQ(text.toStdString(), german ? c.german : c.c);
        }
    }
}

}  // namespace
}  // namespace brevantix
