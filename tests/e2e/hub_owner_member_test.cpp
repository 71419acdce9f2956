// An owner and a member end to end: two hub node processes, each with its own home, data folder and runtime
// folder, meet through the stand-in's hub service. The owner hosts a project whose "Library" links a folder of
// many files with non-ASCII names and one large file, and whose "Incoming" takes uploads under the workspace
// webhook. The member joins by the grouped Hub code, lists every file, downloads the library across the owner's
// SIGKILL and restart (resuming from its checkpoint under the same lease), and uploads into "Incoming"; every file
// is compared by its SHA-256. The test prints its duration and the bytes the resume sent again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "engine/receive/sha256_hex.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/standin/standin.hpp"
#include "tests/standin/webhook_endpoint.hpp"
#include "tests/testkit/child_program.hpp"
#include "tests/receive/file_digests.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::e2e::hub_owner_member_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The data set: folders of files of 1 to 64 KiB with non-ASCII names and "master.bin"; the upload: small files,
// an empty folder inside another and one large file. The full-size set (10,000
// files in 100 folders, a 512 MiB master and a 256 MiB upload) is the default; BREVANTIX_E2E_SIZE=small a tenth of
// it, for quick runs by hand.
struct DataSet {
    int Folders = 20;
    int FilesPerFolder = 50;
    std::uintmax_t MasterBytes = 64ull << 20;
    int UploadFiles = 300;
    std::uintmax_t UploadLargeBytes = 32ull << 20;

    static DataSet Chosen() {
        const char* size = std::getenv("BREVANTIX_E2E_SIZE");
        if (size != nullptr && std::string_view(size) == "small") return {};
        return {100, 100, 512ull << 20, 300, 256ull << 20};
    }
};
const DataSet kSet = DataSet::Chosen();
// The member's download limit while the owner is to be killed, in bytes per second.
constexpr std::int64_t kLimit = 16 << 20;

// One node process and every line it printed.
class Node {
public:
    Node(const std::string& name, const fs::path& home, const std::string& wsBase, const std::string& token)
        : m_name(name) {
        fs::create_directories(home / "data");
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        m_child = std::make_unique<testkit::ChildProgram>(
            std::vector<std::string>{BREVANTIX_HUB_NODE, wsBase, token},
            std::map<std::string, std::string>{{"HOME", home.string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_RUNTIME_DIR", (home / "run").string()}});
    }

    // Sends a command and returns the first line that starts with `answer`; other lines are kept.
    std::optional<std::string> Ask(const std::string& command, const std::string& answer,
                                   std::chrono::milliseconds limit = 120s) {
        if (!m_child->WriteLine(command)) return std::nullopt;
        return AwaitPrefix(answer, limit);
    }
    std::optional<std::string> AwaitPrefix(const std::string& prefix, std::chrono::milliseconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = m_child->ReadLine(left);
            if (!line) return std::nullopt;
            m_lines.push_back(*line);
            m_times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   m_started));
            if (line->starts_with("failed ")) return line;
            if (line->starts_with(prefix)) return line;
        }
    }
    void Kill() {
        m_child->Kill();
        m_child->Wait();
    }
    int Finish() {
        m_child->Close();
        return m_child->Wait();
    }
    const std::vector<std::string>& Lines() const { return m_lines; }
    // When each line was read, from the node's start.
    const std::vector<std::chrono::milliseconds>& Times() const { return m_times; }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    std::unique_ptr<testkit::ChildProgram> m_child;
    std::vector<std::string> m_lines;
    std::vector<std::chrono::milliseconds> m_times;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

using testkit::Digests;
using testkit::FileDigest;

class HubOwnerAndMember : public ::testing::Test {
protected:
    HubOwnerAndMember() {
        standin::Options options;
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, "member@example.com", 3, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        MakeLibrary();
    }
    ~HubOwnerAndMember() override {
        if (HasFailure()) {
            for (auto* node : {m_owner.get(), m_member.get()}) {
                if (!node) continue;
                for (std::size_t i = 0; i < node->Lines().size(); ++i) {
                    std::cerr << "[" << node->Name() << " +" << node->Times()[i].count() << " ms] " << node->Lines()[i]
                              << '\n';
                }
            }
        }
        m_owner.reset();
        m_member.reset();
        m_standIn->Stop();
    }

    // Fills the bytes with pseudo-random content, eight at a time.
    static void Fill(std::mt19937_64& random, char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t word = random();
            std::memcpy(data + i, &word, std::min<std::size_t>(8, size - i));
        }
    }

    void MakeLibrary() {
        std::mt19937_64 random(7);
        std::uniform_int_distribution<int> size(1024, 64 * 1024);
        for (int folder = 0; folder < kSet.Folders; ++folder) {
            const fs::path dir = Library() / ("Ordner-\xC3\xBC-" + std::to_string(folder));
            fs::create_directories(dir);
            for (int file = 0; file < kSet.FilesPerFolder; ++file) {
                std::string content(static_cast<std::size_t>(size(random)), '\0');
                Fill(random, content.data(), content.size());
                const std::string name = "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB-" + std::to_string(file) +
                                         ".bin";
                std::ofstream(dir / name, std::ios::binary) << content;
                m_expected.push_back("Library/" + fs::relative(dir / name, Library()).generic_string() + "\t" +
                                     std::to_string(content.size()));
            }
        }
        {
            std::ofstream master(Library() / "master.bin", std::ios::binary);
            std::vector<char> block(1 << 20);
            for (std::uintmax_t written = 0; written < kSet.MasterBytes; written += block.size()) {
                Fill(random, block.data(), block.size());
                master.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        m_expected.push_back("Library/master.bin\t" + std::to_string(kSet.MasterBytes));
        std::sort(m_expected.begin(), m_expected.end());
    }
    fs::path Library() const { return m_dir.Path() / "library"; }

    fs::path Incoming() const { return m_dir.Path() / "incoming"; }

    // What "list" answers for these "path<TAB>size" lines.
    static std::string ExpectedListing(std::vector<std::string> lines) {
        std::sort(lines.begin(), lines.end());
        Sha256Hex digest;
        for (const auto& line : lines) digest.Update(line + "\n");
        return "listed " + std::to_string(lines.size()) + " " + digest.Final();
    }
    // "<root>/<relative path>\t<size>" of every file below `folder`.
    static std::vector<std::string> ListingOf(const fs::path& folder, const std::string& root) {
        std::vector<std::string> lines;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            lines.push_back(root + "/" + fs::relative(entry.path(), folder).generic_string() + "\t" +
                            std::to_string(entry.file_size()));
        }
        return lines;
    }

    static constexpr const char* kHookPath = "/webhooks/hub";
    std::shared_ptr<standin::WebhookEndpoint> m_webhooks = std::make_shared<standin::WebhookEndpoint>();

    testkit::TempDir m_dir;
    std::unique_ptr<standin::StandIn> m_standIn;
    std::vector<std::string> m_expected;
    std::unique_ptr<Node> m_owner;
    std::unique_ptr<Node> m_member;
};

TEST_F(HubOwnerAndMember, AMemberJoinsByTheHubCodeListsEveryFileAndDownloadsTheLibrary) {
    const auto started = std::chrono::steady_clock::now();
    std::int64_t resent = 0;
    m_owner = std::make_unique<Node>("owner", m_dir.Path() / "owner", m_standIn->WsBase(), "owner-tok");
    m_standIn->AddRoute(m_webhooks);
    m_webhooks->Script(kHookPath, standin::WebhookAnswer{});
    fs::create_directories(Incoming());
    const auto project = m_owner->Ask("seed \"" + Library().string() + "\" \"" + Incoming().string() +
                                          "\" member@example.com " + m_standIn->HttpBase() + kHookPath,
                                      "project ");
    ASSERT_TRUE(project && project->starts_with("project ")) << project.value_or("");
    const auto code = m_owner->AwaitPrefix("code ");
    ASSERT_TRUE(code);
    const std::string grouped = code->substr(5);
    EXPECT_NE(grouped.find('-'), std::string::npos) << "the code is shown grouped";
    const std::string projectId = project->substr(8);
    ASSERT_EQ(m_owner->Ask("host owner@example.test " + projectId, "state "), "state Primary");
    ASSERT_EQ(m_owner->AwaitPrefix("online "), "online Online");

    m_member = std::make_unique<Node>("member", m_dir.Path() / "member", m_standIn->WsBase(), "member-tok");
    ASSERT_EQ(m_member->Ask("join   " + grouped + "  ", "browsing"), "browsing");
    EXPECT_EQ(m_member->Ask("list Library", "listed "), ExpectedListing(m_expected));

    const fs::path received = m_dir.Path() / "received";
    fs::create_directories(received);
    // The owner's process is killed once more than 30 % of the bytes arrived.
    const auto transfer = m_member->Ask("download \"" + received.string() + "\" " + std::to_string(kLimit), "transfer ");
    ASSERT_TRUE(transfer && transfer->starts_with("transfer ")) << transfer.value_or("");
    const std::string transferId = transfer->substr(9);
    ASSERT_TRUE(m_member->AwaitPrefix("checkpoint "));
    std::int64_t atKill = 0;
    for (;;) {
        const auto progress = m_member->AwaitPrefix("progress ");
        ASSERT_TRUE(progress && progress->starts_with("progress ")) << progress.value_or("");
        std::int64_t total = 0;
        std::istringstream(progress->substr(9)) >> atKill >> total;
        if (atKill * 10 > total * 3) break;
    }
    m_owner->Kill();
    const auto lost = m_member->AwaitPrefix("outcome ");
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->starts_with("outcome 0 connection_lost ")) << *lost;
    // The session waits out its backoff or is already reconnecting.
    EXPECT_TRUE(lost->ends_with(" ReconnectDelay") || lost->ends_with(" Reconnecting")) << *lost;

    // The owner starts again on the same data folder; the member reconnects by itself and resumes.
    m_owner = std::make_unique<Node>("owner again", m_dir.Path() / "owner", m_standIn->WsBase(), "owner-tok");
    ASSERT_EQ(m_owner->Ask("host owner@example.test " + projectId, "state "), "state Primary");
    ASSERT_EQ(m_owner->AwaitPrefix("online "), "online Online");
    const auto resumed = m_member->Ask("resume \"" + received.string() + "\"", "checkpoint ");
    ASSERT_TRUE(resumed && resumed->starts_with("checkpoint ")) << resumed.value_or("");
    std::int64_t offset = 0, total = 0;
    std::istringstream(resumed->substr(11)) >> offset >> total;
    EXPECT_GT(offset, 0) << "the resume starts at the checkpoint";
    EXPECT_LE(offset, atKill + (16 << 20)) << "no more than arrived";
    const auto outcome = m_member->AwaitPrefix("outcome ", 240s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("outcome 1 - " + std::to_string(m_expected.size()) + " ")) << *outcome;
    EXPECT_EQ(Digests(received / "Library"), Digests(Library()));
    for (const auto& entry : fs::recursive_directory_iterator(received)) {
        EXPECT_EQ(entry.path().filename().string().find(".bx_part_"), std::string::npos) << entry.path();
    }
    resent = total - offset;

    // The member uploads files, a nested empty folder and a large file into "Incoming".
    const fs::path outgoing = m_dir.Path() / "outgoing" / "Batch";
    for (int i = 0; i < kSet.UploadFiles; ++i) {
        const fs::path file = outgoing / ("Teil-" + std::to_string(i / 50)) / ("\xC3\xA9t\xC3\xA9-" + std::to_string(i) + ".txt");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(static_cast<std::size_t>(100 + i * 37), 'a' + i % 26);
    }
    fs::create_directories(outgoing / "leer" / "tiefer");
    {
        std::ofstream large(outgoing / "large.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        std::mt19937_64 random(11);
        for (std::uintmax_t written = 0; written < kSet.UploadLargeBytes; written += block.size()) {
            Fill(random, block.data(), block.size());
            large.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const auto uploaded = m_member->Ask("upload \"" + outgoing.string() + "\"", "uploaded ", 240s);
    ASSERT_TRUE(uploaded);
    EXPECT_TRUE(uploaded->starts_with("uploaded 1 - " + std::to_string(kSet.UploadFiles + 1) + " ")) << *uploaded;
    EXPECT_EQ(Digests(Incoming() / "Batch"), Digests(outgoing));
    EXPECT_TRUE(fs::is_directory(Incoming() / "Batch" / "leer" / "tiefer"));
    for (const auto& entry : fs::recursive_directory_iterator(Incoming())) {
        EXPECT_EQ(entry.path().filename().string().find(".bx_part_"), std::string::npos) << entry.path();
    }
    ASSERT_TRUE(m_webhooks->WaitForRequests(kHookPath, 2, 30s));
    const auto hooks = m_webhooks->Requests(kHookPath);
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_NE(hooks[0].Body.find(R"("webhook_type":"pre")"), std::string::npos) << hooks[0].Body;
    EXPECT_NE(hooks[1].Body.find(R"("webhook_type":"post")"), std::string::npos) << hooks[1].Body;
    EXPECT_NE(hooks[1].Body.find(R"("transfer_type":"hub")"), std::string::npos) << hooks[1].Body;
    EXPECT_NE(hooks[1].Body.find(R"("sender_email":"member@example.com")"), std::string::npos) << hooks[1].Body;
    EXPECT_EQ(m_member->Ask("list Incoming", "listed "),
              ExpectedListing(ListingOf(Incoming(), "Incoming")));

    // Both stop in the host's order and exit cleanly.
    EXPECT_EQ(m_member->Ask("stop", "stopped"), "stopped");
    EXPECT_EQ(m_owner->Ask("stop", "stopped"), "stopped");
    EXPECT_EQ(m_member->Finish(), 0);
    EXPECT_EQ(m_owner->Finish(), 0);

    // The owner's row is gone and left one outcome entry.
    const auto ownerCount = [&](const std::string& sql) {
        SqliteConnection owner(
            FormatConnectionString((m_dir.Path() / "owner" / "data" / "BrevantixData" / "brevantix.db").string()));
        SqliteStatement statement(owner, sql);
        statement.Bind(nullptr);
        return statement.Step() ? statement.Row().GetInt64(0) : -1;
    };
    EXPECT_EQ(ownerCount("SELECT COUNT(*) FROM HubTransferSessions WHERE Side = 'Owner';"), 0);
    EXPECT_EQ(ownerCount("SELECT COUNT(*) FROM HubActivity WHERE EventKey LIKE '%/outcome' AND PayloadJson LIKE '%" +
                         transferId + "%';"),
              1);

    // No log line names a token or the Hub code.
    const std::string plainCode = [&] {
        std::string text;
        for (char c : grouped) {
            if (c != '-') text += c;
        }
        return text;
    }();
    for (auto* node : {m_owner.get(), m_member.get()}) {
        for (const auto& line : node->Lines()) {
            if (!line.starts_with("log ")) continue;
            EXPECT_EQ(line.find("owner-tok"), std::string::npos) << line;
            EXPECT_EQ(line.find("member-tok"), std::string::npos) << line;
            EXPECT_EQ(line.find(grouped), std::string::npos) << line;
            EXPECT_EQ(line.find(plainCode), std::string::npos) << line;
        }
    }
    std::cerr << "owner and member: " << m_expected.size() << " files in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms, the resume re-sent " << resent << " bytes\n";
}

}  // namespace
}  // namespace brevantix::e2e::hub_owner_member_test
