#include "engine/batch/normal_relative_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/batch/batch_file_system.hpp"

namespace brevantix::batchfs {
namespace {

// A path taken as normal must join to exactly what normalising the joined text gives; every other form is refused.
TEST(NormalRelativePath, NormalOnlyWhenJoiningEqualsNormalising) {
    const struct Case {
        std::string path;
        bool normal;
    } cases[] = {
        {"a", true},           {"a/b/c.txt", true}, {".a/..b/c..", true}, {"a b/ c", true},
        {"", false},           {"/a", false},       {"a/", false},        {"a//b", false},
        {".", false},          {"./a", false},      {"a/.", false},       {"a/./b", false},
        {"..", false},         {"a/../b", false},   {"a/..", false},      {"../a", false},
    };
    const std::string root = "/srv/stage/";
    for (const auto& c : cases) {
        EXPECT_EQ(IsNormalRelativePath(c.path), c.normal) << c.path;
        if (c.normal) {
            EXPECT_EQ(root + c.path, FullPath(root + c.path)) << c.path;
        }
    }
}

TEST(NormalRelativePath, FullPathsInTheFormNormalisingGives) {
    const struct Case {
        std::string path;
        bool normal;
    } cases[] = {
        {"/", true},     {"/srv", true},        {"/srv/stage", true}, {"", false},         {"srv", false},
        {"//srv", false}, {"/srv/", false},     {"/srv/./a", false},  {"/srv/../a", false}, {"/srv//a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsNormalFullPath(c.path), c.normal) << c.path;
        if (c.normal) {
            EXPECT_EQ(c.path, FullPath(c.path)) << c.path;
        }
    }
}

}  // namespace
}  // namespace brevantix::batchfs
