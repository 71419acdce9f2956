// What a drop stages: this machine's local files only, in drop order.
#include "app/desktop/app/file_drop_target.hpp"

#include <gtest/gtest.h>

#include <QUrl>

namespace brevantix {
namespace {

TEST(FileDropTargetTest, OnlyThisMachinesLocalFilesAreTakenInDropOrder) {
    const QList<QUrl> urls{QUrl("file:///tmp/b c.txt"),       QUrl("https://example.com/x"),
                           QUrl("file://otherhost/etc/passwd"), QUrl("file://localhost/tmp/a"),
                           QUrl("file:etc/passwd"),             QUrl()};
    EXPECT_EQ(FileDropTarget::LocalPaths(urls), (std::vector<std::string>{"/tmp/b c.txt", "/tmp/a"}));
}

}  // namespace
}  // namespace brevantix
