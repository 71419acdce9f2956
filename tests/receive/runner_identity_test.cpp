/*
 * Checks identity strings of the form pid:start ticks:32 hex digits, and the judgement whether the
 * process they name is known to be gone. The tests take identities from this process and from a
 * forked child, change one part or end the child, and ask again. Both pid and start time must
 * match for a process to count as still there, while text that does not parse gives false. The
 * last test feeds fixed text to the start-time and boot-time parsers.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/core/time.hpp"
#include "engine/receive/transfer_runner_identity.hpp"

namespace brevantix::runner_identity_test {
namespace {

// Keeps empty pieces, so the count of parts is the count of colons plus one: "12:5:ab" gives three
// parts, "12:5:" also three with an empty last one, and "" gives one empty part.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        const size_t colon = text.find(':', pos);
        parts.push_back(text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
        if (colon == std::string::npos) return parts;
        pos = colon + 1;
    }
}

TEST(RunnerIdentityTest, OwnProcessIsAliveWithStableStartTicks) {
    const std::string first = TransferRunnerIdentity::Create();
    const std::string second = TransferRunnerIdentity::Create();
    const auto a = Split(first);
    const auto b = Split(second);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(a[0], std::to_string(::getpid()));
    // The start time is read from the kernel's record, so it does not drift between reads.
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_NE(a[2], b[2]);
    EXPECT_EQ(a[2].size(), 32u);
    EXPECT_EQ(a[2].find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::int64_t ticks = std::stoll(a[1]);
    EXPECT_LE(ticks, UtcNowTicks());
    EXPECT_GT(ticks, UtcNowTicks() - 24LL * 3600 * kTicksPerSecond);  // this test process started recently

    EXPECT_FALSE(TransferRunnerIdentity::IsKnownDead(first));
    // The same id with another start time: the id now belongs to another run.
    EXPECT_TRUE(TransferRunnerIdentity::IsKnownDead(fmt::format("{}:{}:x", a[0], ticks + 1)));
}

TEST(RunnerIdentityTest, ReapedChildIsKnownDead) {
    // The child blocks reading this pipe and exits when the parent closes the write end. It must
    // close its own copy of that end first, or the read would never see end of file and waitpid
    // below would hang.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(gate[1]);
        char byte;
        (void)::read(gate[0], &byte, 1);  // waits until the parent has read its start time
        ::_exit(0);
    }
    ::close(gate[0]);
    // Has to be read while the child is still held at the gate; once it is reaped there is no
    // start time left to read.
    const std::optional<std::int64_t> ticks = TransferRunnerIdentity::ProcessStartTicks(child);
    ASSERT_TRUE(ticks);
    const std::string identity = fmt::format("{}:{}:0123456789abcdef0123456789abcdef", child, *ticks);
    EXPECT_FALSE(TransferRunnerIdentity::IsKnownDead(identity));

    ::close(gate[1]);
    int status = 0;
    // An exited child keeps its pid and process record until it is waited for, so the checks for a
    // dead process come after this call.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(TransferRunnerIdentity::IsKnownDead(identity));
    EXPECT_FALSE(TransferRunnerIdentity::ProcessStartTicks(child));
}

TEST(RunnerIdentityTest, MalformedIdentitiesAreNotKnownDead) {
    const std::string self = std::to_string(::getpid());
    // Most of these would name pid 1 with a start time of 5 if parsed loosely, and that mismatch
    // would be reported as dead; false therefore shows the text was rejected. 2147483648 is one
    // more than a 32-bit signed pid can hold, and the twenty nines do not fit in 64 bits.
    for (const std::string bad : {"", "1:2", "1:2:3:4", "0:5:x", "-1:5:x", "+1:5:x", " 1:5:x", "1 :5:x", "1:abc:x",
                                  "1:-5:x", "1: 5:x", "1:5 :x", "99999999999:5:x", "2147483648:5:x", "abc:5:x",
                                  "1:99999999999999999999:x", "1,0:5:x", ":5:x", "1::x"}) {
        EXPECT_FALSE(TransferRunnerIdentity::IsKnownDead(bad)) << bad;
    }
    // The third field (the GUID) is not examined.
    EXPECT_TRUE(TransferRunnerIdentity::IsKnownDead(self + ":1:"));
}

TEST(RunnerIdentityTest, StatAndBootTimeParsing) {
    std::string fields;
    // Each field from 4 on holds its own number, so a result of 22 proves that field 22 was
    // picked. Field 3 is the first one after the command name.
    for (int field = 3; field <= 52; ++field) fields += " " + (field == 3 ? std::string("S") : std::to_string(field));
    EXPECT_EQ(TransferRunnerIdentity::ParseStartTime("123 (bash)" + fields + "\n"), 22u);
    // The command name may hold spaces and parentheses; fields count from the last ')'.
    EXPECT_EQ(TransferRunnerIdentity::ParseStartTime("123 (a) b (c))" + fields), 22u);
    EXPECT_FALSE(TransferRunnerIdentity::ParseStartTime("123 bash" + fields));   // no ')'
    EXPECT_FALSE(TransferRunnerIdentity::ParseStartTime("123 (bash) S 1 2 3"));  // too short
    EXPECT_FALSE(
        TransferRunnerIdentity::ParseStartTime("123 (bash) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 "
                                               "21 -22 23"));  // not digits
    EXPECT_FALSE(TransferRunnerIdentity::ParseStartTime(""));

    EXPECT_EQ(TransferRunnerIdentity::ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1765900000\nprocesses 9\n"), 1765900000);
    EXPECT_FALSE(TransferRunnerIdentity::ParseBootTime("cpu 1\nprocesses 9\n"));
    EXPECT_FALSE(TransferRunnerIdentity::ParseBootTime("btime soon\n"));
    // The key has to start its line; a match in the middle of a word would return 5 here.
    EXPECT_FALSE(TransferRunnerIdentity::ParseBootTime("xbtime 5\n"));
}

}  // namespace
}  // namespace brevantix::runner_identity_test
