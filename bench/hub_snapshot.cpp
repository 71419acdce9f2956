// Saves and loads one large hub project through HubProjectRepository and compares the times with bare SQLite
// work on the same rows: a delete and re-insert with prepared statements in one transaction, and a select of the
// columns the load reads from every row. The project has 20,000 nodes (wide folders and a 200-deep chain), 2,000
// overrides, 500 members in 50 groups and 2,000 rules with subjects, and was saved once before the timing starts.
// Usage: bench_hub_snapshot [rounds=5]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/database_timestamp.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"

using namespace brevantix;
namespace fs = std::filesystem;

namespace {

// The chain, the linked folders and the wide folders take 200 + 20 + 50 = 270 of the 20,000 nodes,
// which leaves 19,730 files.
constexpr int kChainDepth = 200;
constexpr int kWideFolders = 50;
constexpr int kNodes = 20'000;
constexpr int kLinkedFolders = 20;
constexpr int kOverrides = 2'000;
constexpr int kMembers = 500;
constexpr int kGroups = 50;
constexpr int kRules = 2'000;
// With the default of 5 rounds this gives 25 load pairs against 5 save pairs.
constexpr int kLoadPairsPerRound = 5;

using bench::Median;
using bench::MillisecondsSince;
using bench::Run;

// Moves the items into a shared vector. The callers pass their vectors with std::move, so a list
// of 20,000 nodes is handed over without copying its elements, and the source vector must not be
// read afterwards.
template <class T>
HubList<T> ListOf(std::vector<T> items) {
    return std::make_shared<std::vector<T>>(std::move(items));
}

// The large project: members are written directly, everything else goes into the snapshot.
HubProjectSnapshot BuildSnapshot(const std::string& connectionString, const HubProject& project,
                                 const fs::path& sources) {
    const Guid pid = project.ProjectId;
    std::vector<HubMember> members;
    {
        // The block closes this connection before the function goes on, so it is gone by the time
        // the repository saves the snapshot.
        SqliteConnection connection(connectionString);
        ImmediateTransaction transaction(connection);
        // Compiled once and run 500 times inside one transaction, so there is a single commit for
        // all members.
        SqliteStatement insert(connection,
                               "INSERT INTO HubMembers (ProjectId, MemberId, EnteredEmail, NormalizedEmail, "
                               "CreatedAtUtc) VALUES (@ProjectId, @MemberId, @EnteredEmail, @NormalizedEmail, "
                               "@CreatedAtUtc);");
        for (int i = 0; i < kMembers; ++i) {
            HubMember member(pid, fmt::format("member{}@example.com", i), fmt::format("member{}@example.com", i),
                             project.CreatedAtUtc);
            // The same id goes into the database row and into the vector, and the group
            // memberships and rules below take it from there, so they refer to members that are
            // really stored.
            member.MemberId = Guid::NewGuid();
            const SqlParameters values{{"@ProjectId", pid.ToString()},
                                       {"@MemberId", member.MemberId.ToString()},
                                       {"@EnteredEmail", member.EnteredEmail},
                                       {"@NormalizedEmail", member.NormalizedEmail},
                                       {"@CreatedAtUtc", ToDatabaseTimestamp(member.CreatedAtUtc)}};
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset comes before the bind. On the first pass it has nothing to undo.
            insert.Reset();
            insert.Bind(&values);
            insert.Step();
            members.push_back(member);
        }
        transaction.Commit();
    }

    std::vector<HubVirtualNode> nodes;
    nodes.reserve(kNodes);
    // Appends one node and returns its id by value, which stays valid however the vector grows.
    // Files get a length of 4096 and the project's creation time as their last write; folders get
    // neither. The source paths are only text here: nothing in this function creates them on disk.
    const auto add = [&](std::optional<Guid> parent, HubNodeKind kind, std::string name,
                         std::optional<std::string> source, std::int64_t order) {
        nodes.emplace_back(Guid::NewGuid(), pid, parent, kind, std::move(name), std::move(source), order,
                           HubUploadPolicy::Disabled, kind == HubNodeKind::File ? std::optional<std::int64_t>(4096)
                                                                                : std::nullopt,
                           kind == HubNodeKind::File ? std::optional(project.CreatedAtUtc) : std::nullopt);
        return nodes.back().NodeId;
    };
    std::optional<Guid> parent;
    // The parent starts empty, so the first Level is a top-level folder, and each returned id
    // becomes the parent of the next one. Every parent is therefore appended before its child, the
    // order BareTables relies on.
    for (int depth = 0; depth < kChainDepth; ++depth) parent = add(parent, HubNodeKind::Folder, "Level", {}, 0);
    std::vector<Guid> linked;
    // These folders have a source path, unlike the chain and the wide folders, and serve as the
    // mounts of the overrides below.
    for (int i = 0; i < kLinkedFolders; ++i) {
        linked.push_back(add(std::nullopt, HubNodeKind::Folder, fmt::format("Linked {}", i),
                             (sources / fmt::format("linked{}", i)).string(), i));
    }
    std::vector<Guid> wide;
    for (int i = 0; i < kWideFolders; ++i) {
        // Orders 100 to 149 put the wide folders after the linked ones, which use 0 to 19.
        wide.push_back(add(std::nullopt, HubNodeKind::Folder, fmt::format("Folder {}", i), {}, 100 + i));
    }
    // The bound is the total node count, not i, so the files fill whatever the folders left. The
    // 19,730 files go round the 50 folders in turn: the first 30 folders get 395 each and the
    // other 20 get 394.
    for (int i = 0; static_cast<int>(nodes.size()) < kNodes; ++i) {
        add(wide[i % kWideFolders], HubNodeKind::File, fmt::format("File {}.dat", i),
            (sources / fmt::format("file{}.dat", i)).string(), i);
    }

    std::vector<HubMountOverride> overrides;
    // Each linked folder gets 100 overrides. The take number runs on across the folders, so no
    // relative path comes up twice under one mount.
    for (int i = 0; i < kOverrides; ++i) {
        overrides.emplace_back(pid, linked[i % kLinkedFolders], fmt::format("shots/take{}.mov", i),
                               fmt::format("Take {}", i), HubUploadPolicy::Disabled);
    }
    std::vector<HubGroup> groups;
    std::vector<HubGroupMember> memberships;
    for (int g = 0; g < kGroups; ++g) {
        groups.emplace_back(Guid::NewGuid(), pid, fmt::format("Group {}", g));
        // Starting at g and stepping by 50 puts each member in exactly one group: group 3 gets
        // members 3, 53, 103 and so on to 453, ten in all.
        for (int m = g; m < kMembers; m += kGroups) memberships.emplace_back(pid, groups.back().GroupId, members[m].MemberId);
    }
    std::vector<HubAclRule> rules;
    for (int r = 0; r < kRules; ++r) {
        // Two rules share a target, counted back from the end: rules 0 and 1 get node 19,999,
        // rules 1,998 and 1,999 get node 19,000. The even one grants Browse and the odd one
        // Download. The first 270 nodes are the folders, so all these targets are files.
        const HubVirtualNode& target = nodes[kNodes - 1 - r / 2];
        HubAclRule rule(Guid::NewGuid(), pid, HubAclTargetKind::StoredNode, target.NodeId, std::nullopt, std::nullopt,
                        r % 2 == 0 ? HubPermission::Browse : HubPermission::Download, HubAclScope::Recursive,
                        HubAclAudience::Selected);
        // The two members always differ, as 7 is not a multiple of 500. The first also belongs to
        // the rule's group and the second does not: rule 495 names members 495 and 2 and group 45,
        // which holds 495 but not 2.
        rule.MemberIds->push_back(members[r % kMembers].MemberId);
        rule.MemberIds->push_back(members[(r + 7) % kMembers].MemberId);
        rule.GroupIds->push_back(groups[r % kGroups].GroupId);
        rules.push_back(std::move(rule));
    }

    // The vectors are moved from only here, after the rules have read the nodes, members and
    // groups for their ids.
    HubProjectSnapshot snapshot(project, ListOf(std::move(nodes)));
    snapshot.Overrides = ListOf(std::move(overrides));
    snapshot.Members = ListOf(std::move(members));
    snapshot.Groups = ListOf(std::move(groups));
    snapshot.GroupMembers = ListOf(std::move(memberships));
    snapshot.AclRules = ListOf(std::move(rules));
    return snapshot;
}

// One bare statement with its rows of parameter values, bound from prepared texts.
struct BareTable {
    std::string Insert;
    // Each row needs one value per question mark in Insert, in the same order, because BindBare
    // assigns them by position alone.
    std::vector<std::vector<SqlValue>> Rows;
};

// Ends the process with code 1 on an error, so the callers go on without checking a result.
void ExecuteBare(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bare: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

void BindBare(sqlite3_stmt* statement, const std::vector<SqlValue>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
        // SQLite numbers parameters from 1, the vector from 0.
        const int index = static_cast<int>(i) + 1;
        const auto& value = row[i].Get();
        if (const auto* text = std::get_if<std::string>(&value)) {
            // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the row
            // must stay alive and unchanged until the statement has been stepped and then reset or
            // finalized. BareReplace meets this by binding from tables its caller holds.
            sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        } else if (const auto* number = std::get_if<int64_t>(&value)) {
            sqlite3_bind_int64(statement, index, *number);
        } else {
            // A value that is neither text nor an integer becomes NULL, as with the empty SqlValue
            // that optionalId returns for a top-level node's parent.
            sqlite3_bind_null(statement, index);
        }
    }
}

// The rows the save writes, as texts and numbers ready to bind, in an order that satisfies the foreign keys
// (the snapshot's node list already lists parents first).
std::vector<BareTable> BareTables(const HubProjectSnapshot& s) {
    // Ids are formatted here, before any clock starts, so the bare times leave out turning them
    // into text.
    const auto id = [](const Guid& g) { return SqlValue(g.ToString()); };
    const auto optionalId = [](const std::optional<Guid>& g) { return g ? SqlValue(g->ToString()) : SqlValue(); };
    // The index is the insert order: nodes, overrides, groups, group members, rules, user
    // subjects, group subjects. Members have no entry, and BareReplace does not delete them
    // either, so the memberships and subjects keep pointing at stored members.
    std::vector<BareTable> tables(7);
    tables[0].Insert = "INSERT INTO HubVirtualNodes (NodeId, ProjectId, ParentNodeId, Kind, Name, SourcePath, "
                       "SortOrder, UploadPolicy, SourceLength, SourceLastWriteTimeUtc, ParentRelativePath) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
    for (const auto& n : *s.Nodes) {
        tables[0].Rows.push_back({id(n.NodeId), id(n.ProjectId), optionalId(n.ParentNodeId), n.Kind, n.Name,
                                  n.SourcePath, n.SortOrder, n.UploadPolicy, n.SourceLength,
                                  n.SourceLastWriteTimeUtc ? SqlValue(ToDatabaseTimestamp(*n.SourceLastWriteTimeUtc))
                                                           : SqlValue(),
                                  std::string()});
    }
    tables[1].Insert = "INSERT INTO HubMountOverrides (ProjectId, MountNodeId, RelativePath, VirtualName, "
                       "UploadPolicy) VALUES (?, ?, ?, ?, ?);";
    for (const auto& o : *s.Overrides) {
        tables[1].Rows.push_back({id(o.ProjectId), id(o.MountNodeId), o.RelativePath, o.VirtualName, o.UploadPolicy});
    }
    tables[2].Insert = "INSERT INTO HubGroups (ProjectId, GroupId, Name) VALUES (?, ?, ?);";
    for (const auto& g : *s.Groups) tables[2].Rows.push_back({id(g.ProjectId), id(g.GroupId), g.Name});
    tables[3].Insert = "INSERT INTO HubGroupMembers (ProjectId, GroupId, MemberId) VALUES (?, ?, ?);";
    for (const auto& m : *s.GroupMembers) tables[3].Rows.push_back({id(m.ProjectId), id(m.GroupId), id(m.MemberId)});
    tables[4].Insert = "INSERT INTO HubAclRules (ProjectId, RuleId, TargetKind, NodeId, MountNodeId, RelativePath, "
                       "Permission, Scope, Audience) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";
    tables[5].Insert = "INSERT INTO HubAclUserSubjects (ProjectId, RuleId, MemberId) VALUES (?, ?, ?);";
    tables[6].Insert = "INSERT INTO HubAclGroupSubjects (ProjectId, RuleId, GroupId) VALUES (?, ?, ?);";
    // One pass fills three tables. A rule gives one row in tables[4], two in tables[5] and one in
    // tables[6], so 2,000 rules become 2,000, 4,000 and 2,000 rows. The subjects still go in after
    // all the rules, as BareReplace works table by table.
    for (const auto& r : *s.AclRules) {
        tables[4].Rows.push_back({id(r.ProjectId), id(r.RuleId), r.TargetKind, optionalId(r.NodeId),
                                  optionalId(r.MountNodeId), r.RelativePath, r.Permission, r.Scope, r.Audience});
        for (const auto& m : *r.MemberIds) tables[5].Rows.push_back({id(r.ProjectId), id(r.RuleId), id(m)});
        for (const auto& g : *r.GroupIds) tables[6].Rows.push_back({id(r.ProjectId), id(r.RuleId), id(g)});
    }
    return tables;
}

// Puts back the rows it deletes and leaves HubProjects alone, so the project's revision is
// unchanged and the next timed save can still pass the one it got from the save before.
double BareReplace(const std::string& connectionString, const Guid& projectId, const std::vector<BareTable>& tables) {
    SqliteConnection connection(connectionString);
    sqlite3* db = connection.Handle();
    // Without enforcement: with it, each deleted node scans the table for children (ParentNodeId has no index).
    ExecuteBare(db, "PRAGMA foreign_keys = OFF;");
    const auto start = std::chrono::steady_clock::now();
    ExecuteBare(db, "BEGIN IMMEDIATE;");
    const std::string id = projectId.ToString();
    // These are the seven tables that BareTables fills again. A table name cannot be a bound
    // parameter, so it is formatted into the statement from these literals.
    for (const char* table : {"HubAclUserSubjects", "HubAclGroupSubjects", "HubGroupMembers", "HubAclRules",
                              "HubGroups", "HubVirtualNodes", "HubMountOverrides"}) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = fmt::format("DELETE FROM {} WHERE ProjectId = ?;", table);
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_step(statement);
        sqlite3_finalize(statement);
    }
    for (const auto& table : tables) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, table.Insert.c_str(), -1, &statement, nullptr);
        for (const auto& row : table.Rows) {
            BindBare(statement, row);
            // An insert returns no rows, so a successful step ends in SQLITE_DONE; anything else,
            // such as a constraint error, stops the run.
            if (sqlite3_step(statement) != SQLITE_DONE) {
                std::fprintf(stderr, "bare insert: %s\n", sqlite3_errmsg(db));
                std::exit(1);
            }
            // A reset keeps the old bindings, but the next row binds every position again, so no
            // value carries over.
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
    }
    // The commit is inside the time, so writing the changes out counts as part of the replace.
    ExecuteBare(db, "COMMIT;");
    return MillisecondsSince(start);
}

// The columns the repository's load reads, table by table, and which of them are integers (read as such, as the
// load does; the others are read as text).
struct BareSelectTable {
    const char* Table;
    const char* Columns;
    // Positions are zero-based within Columns. For HubVirtualNodes, 3, 6, 7 and 8 are Kind,
    // SortOrder, UploadPolicy and SourceLength. A change to a column list has to be matched here,
    // or the wrong columns are read as integers.
    std::vector<int> IntegerColumns;
};

const std::vector<BareSelectTable>& BareSelectTables() {
    // Built on the first call, which is the untimed BareSelect in main, so the timed ones only
    // read it.
    static const std::vector<BareSelectTable> tables{
        {"HubProjects",
         "ProjectId, Name, ServerCode, Status, Revision, CreatedAtUtc, UpdatedAtUtc, LastAccessedAtUtc, "
         "WebhookEnabled, AccessMode, ReceiveStoragePolicy",
         {3, 4, 8, 9, 10}},
        {"HubVirtualNodes",
         "NodeId, ProjectId, ParentNodeId, Kind, Name, SourcePath, SortOrder, UploadPolicy, SourceLength, "
         "SourceLastWriteTimeUtc, ParentRelativePath",
         {3, 6, 7, 8}},
        {"HubMountOverrides", "ProjectId, MountNodeId, RelativePath, VirtualName, UploadPolicy", {4}},
        {"HubMembers", "ProjectId, MemberId, EnteredEmail, NormalizedEmail, CreatedAtUtc", {}},
        {"HubGroups", "GroupId, ProjectId, Name", {}},
        {"HubGroupMembers", "ProjectId, GroupId, MemberId", {}},
        {"HubAclRules",
         "RuleId, ProjectId, TargetKind, NodeId, MountNodeId, RelativePath, Permission, Scope, Audience",
         {2, 6, 7, 8}},
        {"HubAclUserSubjects", "RuleId, MemberId", {}},
        {"HubAclGroupSubjects", "RuleId, GroupId", {}},
    };
    return tables;
}

double BareSelect(const std::string& connectionString, const Guid& projectId) {
    SqliteConnection connection(connectionString);
    sqlite3* db = connection.Handle();
    const auto start = std::chrono::steady_clock::now();
    // One transaction around all the selects, so every table is read from the same state of the
    // database.
    ExecuteBare(db, "BEGIN;");
    size_t bytes = 0;
    std::int64_t sum = 0;
    const std::string id = projectId.ToString();
    for (const BareSelectTable& table : BareSelectTables()) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = fmt::format("SELECT {} FROM {} WHERE ProjectId = ?;", table.Columns, table.Table);
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        const int columns = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                if (std::find(table.IntegerColumns.begin(), table.IntegerColumns.end(), c) !=
                    table.IntegerColumns.end()) {
                    // SQLite returns 0 for a NULL here, so a folder without a SourceLength adds
                    // nothing to the sum.
                    sum += sqlite3_column_int64(statement, c);
                } else {
                    // The text is fetched first because that call settles the UTF-8 form whose
                    // length sqlite3_column_bytes then reports. A NULL column counts as 0 bytes.
                    sqlite3_column_text(statement, c);
                    bytes += static_cast<size_t>(sqlite3_column_bytes(statement, c));
                }
            }
        }
        sqlite3_finalize(statement);
    }
    ExecuteBare(db, "COMMIT;");
    const double ms = MillisecondsSince(start);
    // The totals give the values read a use and show whether rows came back. An empty result only
    // prints this message; the time is still returned.
    if (bytes == 0 || sum < 0) std::fprintf(stderr, "bare select read nothing\n");
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument, 0 or a negative count all
    // run one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // The process id keeps two runs at the same time in separate folders.
    const fs::path folder = fs::temp_directory_path() / fmt::format("bench-hub-snapshot-{}", ::getpid());
    fs::create_directories(folder);
    const std::string connectionString = FormatConnectionString((folder / "brevantix.db").string());
    // Creates the tables, so it has to run before the repository and BuildSnapshot write to them.
    DatabaseManager::Migrate(connectionString);

    WorkerPool pool(1);
    const HubProjectRepository repository(connectionString);
    const HubProject project =
        Run(pool, repository.CreateAsync("Benchmark", HubProjectStatus::Active, HubCode::NewServerCode()));
    // The project is created first, because the member rows written here carry its id.
    HubProjectSnapshot snapshot = BuildSnapshot(connectionString, project, folder / "sources");
    snapshot = Run(pool, repository.SaveSnapshotAsync(snapshot, snapshot.Project.Revision));

    // Each hub operation is paired with its bare counterpart run right next to it, the two in turn going first,
    // and each ratio is the median of the pairs' ratios: a change in the machine's load during the run then
    // touches both sides of a pair alike. The loads are short, so each round times several load pairs.
    const std::vector<BareTable> bare = BareTables(snapshot);
    (void)Run(pool, repository.LoadSnapshotAsync(project.ProjectId));
    (void)BareSelect(connectionString, project.ProjectId);
    std::vector<double> save, load, bareReplace, bareSelect, saveRatios, loadRatios;
    const auto timeSave = [&] {
        const auto start = std::chrono::steady_clock::now();
        // The returned snapshot replaces the old one, so the next save passes the revision this
        // one produced.
        snapshot = Run(pool, repository.SaveSnapshotAsync(snapshot, snapshot.Project.Revision));
        save.push_back(MillisecondsSince(start));
    };
    const auto timeLoad = [&] {
        const auto start = std::chrono::steady_clock::now();
        const auto loaded = Run(pool, repository.LoadSnapshotAsync(project.ProjectId));
        load.push_back(MillisecondsSince(start));
        // Checked after the time is taken, so the check adds nothing to it. A missing project or
        // any count other than 20,000 nodes stops the run.
        if (!loaded || loaded->Nodes->size() != static_cast<size_t>(kNodes)) {
            std::fprintf(stderr, "the load lost rows\n");
            std::exit(1);
        }
    };
    const auto timeBareReplace = [&] { bareReplace.push_back(BareReplace(connectionString, project.ProjectId, bare)); };
    const auto timeBareSelect = [&] { bareSelect.push_back(BareSelect(connectionString, project.ProjectId)); };
    int savePairs = 0, loadPairs = 0;
    // Even pairs run the hub side first, odd pairs the bare side. Saves and loads have separate
    // counters that run on across rounds, so with 25 load pairs the hub goes first in 13 and the
    // bare select in 12.
    const auto timePair = [](int& pair, const auto& hub, const auto& bareWork) {
        if (pair++ % 2 == 0) {
            hub();
            bareWork();
        } else {
            bareWork();
            hub();
        }
    };
    for (int round = 0; round < rounds; ++round) {
        timePair(savePairs, timeSave, timeBareReplace);
        // Both lists have just gained one entry, whichever side ran first, so the two last entries
        // belong to the same pair.
        saveRatios.push_back(save.back() / bareReplace.back());
        for (int i = 0; i < kLoadPairsPerRound; ++i) {
            timePair(loadPairs, timeLoad, timeBareSelect);
            loadRatios.push_back(load.back() / bareSelect.back());
        }
    }
    fs::remove_all(folder);

    std::printf("rows: %d nodes, %d overrides, %d members, %d groups, %d rules; medians of %d save pairs and %d "
                "load pairs\n",
                kNodes, kOverrides, kMembers, kGroups, kRules, rounds, rounds * kLoadPairsPerRound);
    std::printf("save-ms: %.1f\n", Median(save));
    std::printf("load-ms: %.1f\n", Median(load));
    std::printf("bare-replace-ms: %.1f\n", Median(bareReplace));
    std::printf("bare-select-ms: %.1f\n", Median(bareSelect));
    // This need not equal the quotient of the medians printed above. Saves of 2, 9 and 4 ms
    // against bare times of 1, 3 and 4 ms give ratios 2, 3 and 1 with median 2, while the medians
    // 4 and 3 would give 1.33.
    std::printf("ratio-save-vs-bare: %.2f\n", Median(saveRatios));
    std::printf("ratio-load-vs-bare: %.2f\n", Median(loadRatios));
    return 0;
}
