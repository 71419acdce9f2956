/*
 * Moves a completely received transfer from its staging folder to its destination, keeping enough
 * on record for a later run to carry on after a crash. FinalizeResultAsync sends the Legacy policy
 * to FinalizeAsync, which makes one move recorded in the checkpoint. The other policies go to
 * PublishJournalledAsync, which saves a list of planned operations before the first move and then
 * works through it. A resumed run compares the saved names with what is on disk to tell whether a
 * move took place. On the journalled path the result is stored only after VerifyResult accepts the
 * destination, and the emptied staging folders are removed last.
 */
#include "engine/receive/transfer_storage_finalizer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <spdlog/spdlog.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/time.hpp"
#include "engine/receive/receive_collisions.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/receive/receive_file_system.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/batch/resume_offset_calculator.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"

namespace brevantix {

namespace {

using Finalizer = TransferStorageFinalizer;
using Kind = PublicationOperationKind;
using State = PublicationOperationState;

// Finished moves are written to the journal in groups of this size. A crash can therefore leave
// completed moves still marked Planned, which ExecuteAsync settles by finding the source gone and
// the target present.
constexpr std::size_t kJournalGroup = 32;
constexpr const char* kTransferFolderPrefix = "Brevantix_transfer_";

// File-system and database work of the publication runs on the blocking pool, never on a worker thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> OffThread(F fn) {
    return RunBlocking(std::move(fn));
}

// Cancellation is cooperative: it is tested between steps, so a rename that has begun is not
// interrupted.
void ThrowIfCancelled(const std::stop_token& cancel) {
    if (cancel.stop_requested()) throw OperationCanceledException();
}

// These policies publish under exactly the planned name. The others let MoveToUniqueDestination
// settle the name, so the journalled destination may change while an operation runs.
bool IsProtectedMode(ReceiveStoragePolicy policy) {
    return policy == ReceiveStoragePolicy::Overwrite || policy == ReceiveStoragePolicy::RejectTransfer ||
           policy == ReceiveStoragePolicy::RejectItems;
}

// "yyyyMMdd_HHmmss" in local time.
std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
    return buffer;
}

// The default values describe an entry that does not exist, which is what Lstat returns for a
// missing path.
struct EntryStatus {
    bool Exists = false;
    bool IsDirectory = false;
    bool IsRegular = false;
    bool IsLink = false;
    std::int64_t Length = 0;
};

// Links are not followed, so a link to a folder has IsLink set and IsDirectory clear. Only ENOENT
// and ENOTDIR count as absence; another error, such as denied access, throws, because reading it
// as "missing" would make a staged file look already moved.
EntryStatus Lstat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return {};
        ThrowErrno("read '" + path + "'", err);
    }
    return {true, S_ISDIR(st.st_mode), S_ISREG(st.st_mode), S_ISLNK(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

// Top-level items in first-appearance order; a marker directly at the root names no item.
std::vector<std::string> TopLevelItems(const NetworkManifest& manifest) {
    std::vector<std::string> items;
    std::set<std::string> seen;
    for (const auto& file : manifest.Files) {
        const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
        if (IsDirectoryMarkerPath(path) && path.find('/') == std::string::npos) continue;
        auto item = TopLevelTransferSelection::ItemName(path);
        // The set drops repeats while the vector keeps the order: "b/1", "a/2", "b/3" gives "b",
        // "a".
        if (seen.insert(item).second) items.push_back(std::move(item));
    }
    return items;
}

// Relative form of a full candidate path below the full destination.
std::string RelativeTo(const std::string& fullDestination, const std::string& candidate) {
    // With destination "/data/in", the candidate "/data/in/a/b.txt" gives "a/b.txt". The test for
    // a slash right after the prefix rejects "/data/in2/x", which merely starts with the same
    // characters.
    const std::string full = batchfs::FullPath(candidate);
    if (full.size() > fullDestination.size() && full.compare(0, fullDestination.size(), fullDestination) == 0 &&
        full[fullDestination.size()] == '/')
        return full.substr(fullDestination.size() + 1);
    throw IOException("The receive path leaves its destination.");
}

// RENAME_NOREPLACE makes the existence test and the rename one atomic step, so a target created at
// the last moment makes the move fail instead of being lost. A separate check before a plain
// rename could not promise that.
void MoveNoReplace(const std::string& source, const std::string& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        ThrowErrno("move '" + source + "' to '" + target + "'", errno);
}

// An existing target file is replaced in one atomic step, so readers see either the old file or
// the new one.
void MoveReplacing(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) != 0)
        ThrowErrno("move '" + source + "' to '" + target + "'", errno);
}

// Creates the folder and its missing parents; an existing non-folder on the way fails.
void CreateFolders(const std::string& root, const std::string& relativePath) {
    // Each prefix is created in turn: "a/b/c" makes "a", "a/b" and "a/b/c". Folders left by an
    // earlier run are accepted, so the operation can be repeated.
    std::string current = batchfs::FullPath(root);
    std::size_t start = 0;
    const std::string relative = batchfs::SlashedBatchPath(relativePath);
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        current = batchfs::Join(current, relative.substr(start, slash == std::string::npos ? slash : slash - start));
        if (::mkdir(current.c_str(), 0777) != 0) {
            // The error is saved first because the Lstat call below can overwrite errno. EEXIST is
            // accepted only for a real folder; a link to a folder fails here, since Lstat does not
            // follow it.
            const int err = errno;
            const EntryStatus st = Lstat(current);
            if (err != EEXIST || !st.IsDirectory) ThrowErrno("create folder '" + current + "'", err);
        }
        if (slash == std::string::npos) return;
        start = slash + 1;
    }
}

// The shared state of one journalled publication.
struct Publication {
    // The reference members point at objects owned by the caller, which must outlive the
    // publication. FinalizeResultAsync holds them in its coroutine frame until the recovery run
    // ends.
    const NetworkManifest& Manifest;
    std::string BatchId;
    std::string StagingPath;
    std::string Destination;
    ReceiveStoragePolicy Policy;
    ITransferStorageRecovery& Recovery;
    ITransferStorageCheckpointStore& Checkpoints;
    Finalizer::Authorize& Authorize;
};

// The path to look for must already be in slashed form, because only the manifest side is
// converted here. Null means that no entry matches.
const NetworkManifestFile* FindFile(const NetworkManifest& manifest, const std::string& relativePath) {
    for (const auto& file : manifest.Files)
        if (batchfs::SlashedBatchPath(file.RelativePath) == relativePath) return &file;
    return nullptr;
}

// Executes one planned operation until it is moved. Returns normally with op.State == Moved.
boost::asio::awaitable<void> ExecuteAsync(Publication& p, const TransferPublication& journal,
                                          TransferPublicationOperation& op, std::set<std::string>& checkedFolders,
                                          std::stop_token cancel) {
    // The policy comes from the journal, so a resumed publication keeps the one it was planned
    // with even if the caller now passes another.
    const ReceiveStoragePolicy policy = journal.Plan.Policy;
    const std::string fullDestination = batchfs::FullPath(p.Destination);
    // A further round happens only under Overwrite, when the target changed or appeared after it
    // was read. It starts again from the read, so the authorisation is repeated for the new state.
    for (;;) {
        ThrowIfCancelled(cancel);
        const std::string source = ReceiveCollisionInspector::ContainedPath(p.StagingPath, op.Source);
        const std::string target = ReceiveCollisionInspector::ContainedPath(p.Destination, op.Destination);
        std::optional<ReceivePathInfo> existing;
        bool sourceExists = false;
        co_await OffThread([&] {
            // This snapshot is taken before authorisation and compared with a second read just
            // before the move, which ties the permission to the file that was there when it was
            // asked for.
            existing = ReceiveFileSystem::Default().Read(target);
            sourceExists = Lstat(source).Exists;
        });

        // A missing source means the move may already have happened, so there is nothing left to
        // check or authorise for it.
        if (op.Kind == Kind::MoveFile && sourceExists) {
            const std::string folder = batchfs::ParentOf(target);
            // The set is shared by the operations of one run, so each target folder is checked
            // once however many files go into it.
            if (checkedFolders.insert(folder).second)
                co_await p.Recovery.EnsureSameFileSystemAsync(source, folder, cancel);
            if (p.Authorize) {
                // The callback gets a manifest holding just this file, so each file is authorised
                // right before its own move, in addition to the check of the whole manifest when
                // the journal was created.
                NetworkManifest single{p.Manifest.BatchId, p.Manifest.TotalVirtualBytes, {}};
                if (const auto* file = FindFile(p.Manifest, op.Source)) single.Files.push_back(*file);
                co_await p.Authorize(single, cancel);
            }
        }
        if (op.Kind == Kind::MoveFile && policy == ReceiveStoragePolicy::Overwrite && existing && !p.Authorize)
            throw ReceiveConflictException("Overwriting existing files requires destination authorization.");

        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the follow-up check below has to await.
        std::exception_ptr failure;
        try {
            co_await OffThread([&] {
                if (op.Kind == Kind::EnsureDirectory) {
                    // The last segment is itself a folder to be created, so it is checked for
                    // links along with its parents.
                    Finalizer::EnsureSafeParents(p.Destination, op.Destination, true);
                    CreateFolders(p.Destination, op.Destination);
                } else if (Lstat(source).Exists) {
                    // With a fixed target name the last segment is checked as well, so a link at
                    // the target is refused. Otherwise only the parent folders are checked.
                    Finalizer::EnsureSafeParents(p.Destination, op.Destination, IsProtectedMode(policy));
                    if (IsProtectedMode(policy)) {
                        if (op.Kind == Kind::MoveDirectory) {
                            MoveNoReplace(source, target);
                        } else {
                            const auto now = ReceiveFileSystem::Default().Read(target);
                            // A target that differs from the snapshot was not the one authorised,
                            // so the operation goes round again instead of replacing it.
                            if (policy == ReceiveStoragePolicy::Overwrite && now != existing)
                                throw Finalizer::PublicationDestinationChangedException();
                            // Replacing is reserved for a target seen in the snapshot. If the
                            // target was free, the no-replace move fails should a file turn up
                            // meanwhile, and the code after the handlers decides what to do.
                            if (policy == ReceiveStoragePolicy::Overwrite && existing)
                                MoveReplacing(source, target);
                            else
                                MoveNoReplace(source, target);
                        }
                    } else {
                        const std::string final = ManifestIntake::MoveToUniqueDestination(
                            source, target, op.Kind == Kind::MoveFile, [&](const std::string& candidate) {
                                // The name is journalled before the attempt, so a crash between choosing it and
                                // moving is resolved on resume (source gone, target present).
                                const std::string relative = RelativeTo(fullDestination, candidate);
                                // On resume the first candidate may be the name already in the
                                // journal, and then no second write is needed.
                                if (relative != op.Destination) {
                                    op.Destination = relative;
                                    // The operation is saved with its state still Planned. If the
                                    // process stops before or after the rename, the next run
                                    // executes it again and looks at source and target under this
                                    // saved name.
                                    p.Checkpoints.Publications().SaveOperations(p.BatchId, p.StagingPath, {op});
                                }
                            });
                        op.Destination = RelativeTo(fullDestination, final);
                    }
                } else if (!Lstat(target).Exists) {
                    // With neither side present there is no evidence of a completed move, so the
                    // operation fails instead of being marked Moved.
                    throw IOException("Neither the staged nor published item '" + op.Source + "' exists.");
                }
                // A source that is gone with its target present was moved before a crash.
                op.State = State::Moved;
            });
            co_return;
        } catch (const Finalizer::PublicationDestinationChangedException&) {
            spdlog::debug("[Transfer] Publication target changed before its move; authorising it again.");
            continue;
        } catch (const IOException&) {
            failure = std::current_exception();
        }
        // A file that appeared at a free Overwrite target is read and authorised before it is replaced.
        bool appeared = false;
        // The source must still exist as well, which shows that the move did not happen. In the
        // next round the new file is in the snapshot, so it needs authorisation before being
        // replaced. Other failures are rethrown unchanged.
        if (policy == ReceiveStoragePolicy::Overwrite && op.Kind == Kind::MoveFile && !existing)
            appeared = co_await OffThread([&] { return Lstat(source).Exists && Lstat(target).Exists; });
        if (!appeared) std::rethrow_exception(failure);
    }
}

// Runs in four stages: return a stored result, load or create the journal, execute the operations
// still planned, then verify and store the result. Each stage starts from saved state, so calling
// it again after an interruption skips what is already recorded as done.
boost::asio::awaitable<TransferFinalizationResult> PublishJournalledAsync(Publication& p, std::stop_token cancel) {
    auto& store = p.Checkpoints.Publications();
    auto checkpoint = co_await OffThread([&] { return p.Checkpoints.Load(p.BatchId, p.StagingPath); });
    if (!checkpoint) throw IOException("The receive checkpoint is missing.");

    // A stored result means an earlier run finished its moves and may have stopped before the
    // cleanup. Only the verification and the removal of empty staging folders are repeated.
    if (checkpoint->FinalizedResult) {
        const auto stored = *checkpoint->FinalizedResult;
        const bool valid =
            co_await OffThread([&] { return Finalizer::VerifyResult(p.Manifest, *checkpoint, stored, p.StagingPath); });
        if (!valid) throw IOException("The published transfer changed on disk.");
        co_await OffThread([&] { Finalizer::RemoveEmptyTree(p.StagingPath); });
        co_return stored;
    }

    std::optional<TransferPublication> journal =
        co_await OffThread([&] { return store.Load(p.BatchId, p.StagingPath); });
    const std::string hash = Finalizer::ManifestHash(p.Manifest);
    if (!journal) {
        // The completeness checks belong only to the case without a journal. Once operations have
        // begun, files are missing from staging by design and these checks would reject a valid
        // resume.
        if (checkpoint->SafeOffset != p.Manifest.TotalVirtualBytes)
            throw IOException("The transfer must be complete before publication.");
        ReceiveCollisionInspector::BuildTree(p.Manifest);
        const bool staged = co_await OffThread([&] {
            return ResumeOffsetCalculator::Inspect(p.Manifest, p.StagingPath).Status ==
                       ResumeInspectionStatus::Complete &&
                   StorageResumeInspector::VerifyCheckpoint(p.Manifest, p.StagingPath, *checkpoint);
        });
        if (!staged)
            throw InvalidDataException(
                "The staged transfer is incomplete or changed. Existing destination files were not overwritten.");
        // Asking before the journal exists means that a refusal leaves no saved plan behind.
        if (p.Authorize) co_await p.Authorize(p.Manifest, cancel);
        journal = co_await OffThread([&] {
            auto plan = Finalizer::Plan(p.Manifest, p.StagingPath, p.Destination, p.Policy, hash);
            // The plan must be stored before the first move, because it is the only record of
            // which source belongs to which target.
            store.Create(p.BatchId, p.StagingPath, plan);
            return plan;
        });
    }
    // The hash ties the journal to the exact manifest. Continuing with another manifest or
    // destination would apply the saved paths to the wrong files.
    if (journal->Plan.ManifestHash != hash ||
        batchfs::FullPath(journal->Plan.Destination.value_or("")) != batchfs::FullPath(p.Destination))
        throw IOException("The saved publication belongs to a different transfer or destination.");

    // A copy is changed so that the loaded checkpoint stays as it was for the verification below.
    // While Publishing is saved without a result, TryGetFinalizedPath reports the transfer as not
    // finalised.
    auto publishing = *checkpoint;
    publishing.FinalizationState = TransferFinalizationState::Publishing;
    co_await OffThread([&] { p.Checkpoints.Save(p.BatchId, p.StagingPath, publishing); });

    std::vector<TransferPublicationOperation> pending;
    std::set<std::string> checkedFolders;
    int executed = 0;
    // Taken by reference on purpose: ExecuteAsync updates the state and possibly the destination,
    // and ResultFor later reads the final names from this same journal.
    for (auto& op : journal->Operations) {
        if (op.State != State::Planned) continue;
        // The hook receives the number of operations executed in this run, not counting those
        // skipped as already moved. It is called once more after the loop, so a test can also stop
        // between the last move and the last save.
        if (Finalizer::BeforeOperationForTest) Finalizer::BeforeOperationForTest(executed);
        co_await ExecuteAsync(p, *journal, op, checkedFolders, cancel);
        ++executed;
        pending.push_back(op);
        // With 70 operations the journal is saved after 32 and after 64, and the remaining 6 are
        // saved after the loop.
        if (pending.size() == kJournalGroup) {
            co_await OffThread([&] { store.SaveOperations(p.BatchId, p.StagingPath, pending); });
            pending.clear();
        }
    }
    if (Finalizer::BeforeOperationForTest) Finalizer::BeforeOperationForTest(executed);
    if (!pending.empty()) co_await OffThread([&] { store.SaveOperations(p.BatchId, p.StagingPath, pending); });

    const auto result = Finalizer::ResultFor(p.Manifest, *journal);
    // No staging path is passed, so a file still lying in staging cannot satisfy the check;
    // everything has to be found in the destination.
    const bool published =
        co_await OffThread([&] { return Finalizer::VerifyResult(p.Manifest, *checkpoint, result, std::nullopt); });
    if (!published) throw IOException("The published transfer is incomplete or changed on disk.");

    auto moved = *checkpoint;
    moved.FinalizationState = TransferFinalizationState::Moved;
    moved.FinalPath = result.OpenPath;
    moved.FinalizedResult = result;
    co_await OffThread([&] {
        // The state and the result are saved together before the cleanup. If the process stops in
        // between, the next call takes the stored-result branch at the top and finishes the
        // removal.
        p.Checkpoints.Save(p.BatchId, p.StagingPath, moved);
        Finalizer::RemoveEmptyTree(p.StagingPath);
    });
    co_return result;
}

}  // namespace

boost::asio::awaitable<TransferFinalizationResult> TransferStorageFinalizer::FinalizeResultAsync(
    const VirtualBatchMap& map, const std::string& stagingPath, const std::string& destination,
    ReceiveStoragePolicy policy, ITransferStorageRecovery& recovery, std::stop_token cancel,
    ITransferStorageCheckpointStore& checkpoints, Authorize authorize) {
    // This copy lives in the coroutine frame, so the lambdas and the publication below can refer
    // to it across suspensions.
    const NetworkManifest manifest = map.GetNetworkManifest();
    if (policy == ReceiveStoragePolicy::Legacy) {
        const std::string finalPath = co_await FinalizeAsync(map, stagingPath, destination, recovery, cancel, checkpoints);
        const std::string finalName = batchfs::LastSegment(finalPath);
        const auto items = TopLevelItems(manifest);
        const PathMap published = [&](const std::string& path) {
            // A single item was moved by itself and may have a new name. If "photos" became
            // "photos_new", "photos/a.jpg" loses its first 6 characters and becomes
            // "photos_new/a.jpg". With several items the whole staging folder was moved, so the
            // original paths stay intact below the final name.
            if (items.size() == 1) return finalName + path.substr(items.front().size());
            return finalName + "/" + path;
        };
        auto result = BuildResult(manifest, destination, published, finalPath);
        co_await OffThread([&] {
            // FinalizeAsync has already saved the Moved state, and this adds the result to it. If
            // the process stops before this save, a repeated call gets the path from
            // TryGetFinalizedPath and builds the result again.
            if (auto checkpoint = checkpoints.Load(map.BatchId, stagingPath)) {
                checkpoint->FinalizedResult = result;
                checkpoints.Save(map.BatchId, stagingPath, *checkpoint);
            }
        });
        co_return result;
    }
    const auto underlying = static_cast<std::int32_t>(policy);
    // An enum variable can hold a number that no enumerator names. Anything outside 0 to 4 becomes
    // Rename here, before the policy is written into a plan; Legacy has already returned above.
    if (underlying < 0 || underlying > 4) policy = ReceiveStoragePolicy::Rename;

    Publication publication{manifest, map.BatchId, stagingPath, destination, policy, recovery, checkpoints, authorize};
    TransferFinalizationResult result;
    std::vector<std::string> paths{stagingPath, destination};
    co_await recovery.RunAsync(
        [&](std::stop_token token) -> boost::asio::awaitable<void> {
            // The inner lambda is the coroutine and captures nothing. Its arguments are kept in
            // the coroutine frame, whereas captures would live in the lambda object, which may be
            // gone before the coroutine resumes.
            return [](Publication& p, TransferFinalizationResult& out,
                      std::stop_token t) -> boost::asio::awaitable<void> {
                out = co_await PublishJournalledAsync(p, t);
            }(publication, result, std::move(token));
        },
        std::move(paths), cancel, std::function<void()>());
    co_return result;
}

// Publishes with one move and no operation journal. The checkpoint goes from MovePlanned, with the
// chosen path, to Moved, and each run first asks TryGetFinalizedPath whether an earlier one
// already got that far.
boost::asio::awaitable<std::string> TransferStorageFinalizer::FinalizeAsync(const VirtualBatchMap& map,
                                                                          const std::string& stagingPath,
                                                                          const std::string& destination,
                                                                          ITransferStorageRecovery& recovery,
                                                                          std::stop_token cancel,
                                                                          ITransferStorageCheckpointStore& checkpoints) {
    const NetworkManifest manifest = map.GetNetworkManifest();
    std::string finalPath;
    auto run = [&](std::stop_token token) -> boost::asio::awaitable<void> {
        // Locals are captured by reference, which holds because this coroutine stays suspended
        // until RunAsync completes. Only the token is copied, as it is a parameter of the
        // enclosing lambda.
        return OffThread([&manifest, &map, &stagingPath, &destination, &checkpoints, &finalPath, token] {
            ThrowIfCancelled(token);
            auto checkpoint = checkpoints.Load(map.BatchId, stagingPath);
            if (!checkpoint) throw IOException("The receive checkpoint is missing.");
            if (auto done = TryGetFinalizedPath(manifest, stagingPath, *checkpoint)) {
                // An earlier run may have stopped between the move and this removal. rmdir accepts
                // only an empty folder, so leftover content raises an error and stays in place.
                if (Lstat(stagingPath).Exists && ::rmdir(stagingPath.c_str()) != 0)
                    ThrowErrno("delete '" + stagingPath + "'", errno);
                finalPath = *done;
                return;
            }
            std::vector<std::string> entries;
            {
                // The smart pointer closes the directory even if an exception is thrown, and the
                // extra scope closes it before the move.
                std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(stagingPath.c_str()), &::closedir);
                if (!dir) ThrowErrno("list '" + stagingPath + "'", errno);
                while (const dirent* entry = ::readdir(dir.get())) {
                    const std::string name = entry->d_name;
                    if (name != "." && name != "..") entries.push_back(name);
                }
            }
            // A lone entry is moved out under its own name. With several entries, or none, the
            // staging folder itself is moved under a time-stamped name.
            const bool single = entries.size() == 1;
            const std::string source = single ? batchfs::Join(stagingPath, entries.front()) : stagingPath;
            const std::string target =
                batchfs::Join(destination, single ? entries.front() : kTransferFolderPrefix + LocalStamp());
            const bool isFile = single && !Lstat(source).IsDirectory;
            // The callback saves each candidate before it is tried. After a crash,
            // TryGetFinalizedPath can then tell from the staged item's presence whether the
            // planned move was carried out.
            finalPath = ManifestIntake::MoveToUniqueDestination(source, target, isFile, [&](const std::string& c) {
                auto planned = *checkpoint;
                planned.FinalPath = batchfs::FullPath(c);
                planned.FinalEntry = single ? std::optional<std::string>(entries.front()) : std::nullopt;
                planned.FinalizationState = TransferFinalizationState::MovePlanned;
                checkpoints.Save(map.BatchId, stagingPath, planned);
                *checkpoint = planned;
            });
            finalPath = batchfs::FullPath(finalPath);
            // The callback has copied the planned path and entry into this checkpoint, so the save
            // below keeps them and changes only the state.
            checkpoint->FinalizationState = TransferFinalizationState::Moved;
            checkpoints.Save(map.BatchId, stagingPath, *checkpoint);
            // When the whole staging folder was moved it is no longer here; only the single-entry
            // case leaves an empty folder to delete.
            if (single && ::rmdir(stagingPath.c_str()) != 0) ThrowErrno("delete '" + stagingPath + "'", errno);
        });
    };
    std::vector<std::string> paths{stagingPath};
    co_await recovery.RunAsync(run, std::move(paths), cancel, std::function<void()>());
    co_return finalPath;
}

TransferPublication TransferStorageFinalizer::Plan(const NetworkManifest& manifest, const std::string& stagingPath,
                                                   const std::string& destination, ReceiveStoragePolicy policy,
                                                   const std::string& manifestHash) {
    TransferPublication publication;
    publication.Plan = {manifestHash, batchfs::FullPath(destination), policy};
    auto add = [&](std::string source, std::string target, Kind kind) {
        // Each operation is numbered by its position, starting at 0, so the order of the calls to
        // add is the order of execution.
        publication.Operations.push_back({static_cast<std::int32_t>(publication.Operations.size()), std::move(source),
                                          std::move(target), kind, State::Planned});
    };
    switch (policy) {
        case ReceiveStoragePolicy::TransferFolder:
            // An empty source stands for the staging folder itself. ResultFor looks up the same
            // empty key to find the folder's published name.
            add("", kTransferFolderPrefix + LocalStamp(), Kind::MoveDirectory);
            break;
        case ReceiveStoragePolicy::Overwrite:
        case ReceiveStoragePolicy::RejectTransfer:
        case ReceiveStoragePolicy::RejectItems: {
            auto folders = IncomingDirectories(manifest);
            // Sorting by the number of slashes puts parents before children: "a", "a/b", "b"
            // becomes "a", "b", "a/b". Ties are broken by ordinal order, so the plan does not
            // depend on the order of the manifest.
            std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
                const auto da = std::count(a.begin(), a.end(), '/');
                const auto db = std::count(b.begin(), b.end(), '/');
                return da != db ? da < db : OrdinalLess(a, b);
            });
            for (const auto& folder : folders) add(folder, folder, Kind::EnsureDirectory);
            for (const auto& file : manifest.Files) {
                const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
                // Files follow all the folders, so their parents exist by the time they move. A
                // directory marker gets no move of its own; its folder is already covered by
                // IncomingDirectories.
                if (!IsDirectoryMarkerPath(path)) add(path, path, Kind::MoveFile);
            }
            break;
        }
        default:
            // One operation moves a whole top-level item, so a folder takes its contents along.
            // The kind is read from staging, so planning has to happen before anything is moved.
            for (const auto& item : TopLevelItems(manifest)) {
                const bool folder = Lstat(batchfs::Join(stagingPath, item)).IsDirectory;
                add(item, item, folder ? Kind::MoveDirectory : Kind::MoveFile);
            }
            break;
    }
    return publication;
}

// Collects the part of the path before each slash: "a/b/c.txt" yields "a" and "a/b". The set
// removes repeats and fixes an ordinal order, and a file at the top level adds nothing.
std::vector<std::string> TransferStorageFinalizer::IncomingDirectories(const NetworkManifest& manifest) {
    std::set<std::string, OrdinalLessComparer> folders;
    for (const auto& file : manifest.Files) {
        const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
        for (std::size_t i = 0; i < path.size(); ++i)
            if (path[i] == '/') folders.insert(path.substr(0, i));
    }
    return {folders.begin(), folders.end()};
}

TransferFinalizationResult TransferStorageFinalizer::ResultFor(const NetworkManifest& manifest,
                                                               const TransferPublication& publication) {
    std::map<std::string, std::string> moved;  // Source -> Destination
    // Folder operations keep the same path on both sides, so they have no renaming to contribute.
    for (const auto& op : publication.Operations)
        if (op.Kind != Kind::EnsureDirectory) moved[op.Source] = op.Destination;
    const ReceiveStoragePolicy policy = publication.Plan.Policy;
    const std::string destination = publication.Plan.Destination.value_or("");
    auto lookup = [&](const std::string& source) {
        auto it = moved.find(source);
        // A path without a recorded move keeps its own name.
        return it == moved.end() ? source : it->second;
    };
    const PathMap published = [&](const std::string& path) -> std::string {
        if (policy == ReceiveStoragePolicy::TransferFolder) return lookup("") + "/" + path;
        if (policy == ReceiveStoragePolicy::Rename || policy == ReceiveStoragePolicy::Legacy) {
            // Only the top-level name can change. If "docs" was moved to "docs_new", "docs/x.txt"
            // keeps "/x.txt" and becomes "docs_new/x.txt".
            const std::string item = TopLevelTransferSelection::ItemName(path);
            return lookup(item) + path.substr(item.size());
        }
        return path;
    };
    std::string openPath;
    const auto items = TopLevelItems(manifest);
    if (policy == ReceiveStoragePolicy::TransferFolder)
        openPath = batchfs::Join(destination, lookup(""));
    else if (items.size() == 1)
        openPath = batchfs::Join(destination, published(items.front()));
    else
        openPath = destination;
    return BuildResult(manifest, destination, published, openPath);
}

TransferFinalizationResult TransferStorageFinalizer::BuildResult(const NetworkManifest& manifest,
                                                                 const std::string& destination, const PathMap& map,
                                                                 const std::string& openPath) {
    TransferFinalizationResult result;
    result.DestinationPath = batchfs::FullPath(destination);
    result.OpenPath = openPath;
    // Both lists are created even if nothing is added, so an empty list can be told apart from one
    // that is absent.
    result.Files.emplace();
    result.Directories.emplace();
    for (const auto& file : manifest.Files) {
        const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
        // Markers are left out of the file list, and the folders they stand for appear in the
        // directory list below.
        if (!IsDirectoryMarkerPath(path)) result.Files->push_back({path, map(path), file.Length});
    }
    for (const auto& folder : IncomingDirectories(manifest)) result.Directories->push_back({folder, map(folder)});
    return result;
}

// The hash covers the serialised text, so a change to how manifests are serialised also changes
// the hash. Journals saved before such a change would then be refused on resume.
std::string TransferStorageFinalizer::ManifestHash(const NetworkManifest& manifest) {
    return Sha256Hex::Of(CoreJsonContext::Default().Serialize(manifest));
}

// Looks only at saved records: the transfer was fully received and a journal exists.
// VerifyPublication is the one that compares the journal with the disk.
bool TransferStorageFinalizer::HasPublication(const NetworkManifest& manifest, const std::string& stagingPath,
                                              ITransferStorageCheckpointStore& checkpoints) {
    const auto checkpoint = checkpoints.Load(manifest.BatchId, stagingPath);
    return checkpoint && checkpoint->SafeOffset == manifest.TotalVirtualBytes &&
           checkpoints.Publications().Load(manifest.BatchId, stagingPath).has_value();
}

// Accepts a publication that is only partly done, because VerifyResult is given the staging path
// and each file may be in staging or at its journalled destination.
bool TransferStorageFinalizer::VerifyPublication(const NetworkManifest& manifest, const std::string& stagingPath,
                                                 const TransferStorageCheckpoint& checkpoint,
                                                 ITransferStorageCheckpointStore& checkpoints) {
    const auto journal = checkpoints.Publications().Load(manifest.BatchId, stagingPath);
    return journal && VerifyResult(manifest, checkpoint, ResultFor(manifest, *journal), stagingPath);
}

// Returns a path only when the saved state and the files on disk both show a finished move. An
// empty result means that this could not be shown, and FinalizeAsync then goes on to move the
// staged data.
std::optional<std::string> TransferStorageFinalizer::TryGetFinalizedPath(const NetworkManifest& manifest,
                                                                         const std::string& stagingPath,
                                                                         const TransferStorageCheckpoint& checkpoint) {
    const bool complete = checkpoint.SafeOffset == manifest.TotalVirtualBytes;
    // Once a result is stored or a journalled publication has begun, the single-path fields below
    // are not consulted. Publishing without a result is unfinished by definition.
    if (checkpoint.FinalizedResult || checkpoint.FinalizationState == TransferFinalizationState::Publishing) {
        if (checkpoint.FinalizedResult && complete &&
            VerifyResult(manifest, checkpoint, *checkpoint.FinalizedResult, std::nullopt))
            return checkpoint.FinalizedResult->OpenPath;
        return std::nullopt;
    }
    if (!checkpoint.FinalPath || checkpoint.FinalizationState == TransferFinalizationState::Staging || !complete)
        return std::nullopt;
    if (checkpoint.FinalEntry) {
        const std::string& entry = *checkpoint.FinalEntry;
        // The entry must be one plain name, because it is joined to the staging path below and a
        // separator would make it point deeper or elsewhere.
        if (entry.empty() || entry.find_first_of("/\\") != std::string::npos) return std::nullopt;
        for (const auto& file : manifest.Files) {
            const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
            // A single moved entry has to account for every file. For "docs", "docs/a.txt" passes
            // and "docs2/a.txt" does not, thanks to the added slash.
            if (path != entry && !path.starts_with(entry + "/")) return std::nullopt;
        }
    }
    if (checkpoint.FinalizationState == TransferFinalizationState::MovePlanned) {
        const std::string staged =
            checkpoint.FinalEntry ? batchfs::Join(stagingPath, *checkpoint.FinalEntry) : stagingPath;
        // MovePlanned says only that a name was chosen. If the staged item is still there, the
        // move did not happen.
        if (Lstat(staged).Exists) return std::nullopt;
    }
    // A moved entry sits inside its parent folder, so the paths are resolved from there, with the
    // new name filled in by ProjectManifest. Without an entry, the final path is the former
    // staging folder and serves as the root itself.
    const std::string root =
        checkpoint.FinalEntry ? batchfs::ParentOf(batchfs::FullPath(*checkpoint.FinalPath)) : *checkpoint.FinalPath;
    const auto projected = ProjectManifest(manifest, checkpoint);
    if (ResumeOffsetCalculator::Inspect(projected, root).Status != ResumeInspectionStatus::Complete) return std::nullopt;
    if (!StorageResumeInspector::VerifyCheckpoint(projected, root, checkpoint)) return std::nullopt;
    return checkpoint.FinalPath;
}

// First finds every file and folder on disk, then hands those locations to the checkpoint check.
// With a staging path, an item may be in staging or in the destination; without one, only the
// destination counts.
bool TransferStorageFinalizer::VerifyResult(const NetworkManifest& manifest, const TransferStorageCheckpoint& checkpoint,
                                            const TransferFinalizationResult& result,
                                            const std::optional<std::string>& stagingPath) {
    const std::string root = result.DestinationPath.value_or("");
    // Keyed by the path exactly as the manifest spells it, not by the slashed form, because the
    // callback at the end looks it up with that spelling.
    std::map<std::string, std::string> locations;  // manifest path -> file to read
    // The pointers refer into the caller's result, which must stay unchanged during the call.
    std::map<std::string, const FinalizedTransferFile*> listed;
    if (result.Files)
        for (const auto& f : *result.Files) listed.emplace(f.OriginalRelativePath.value_or(""), &f);
    for (const auto& file : manifest.Files) {
        const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
        if (IsDirectoryMarkerPath(path)) continue;
        auto it = listed.find(path);
        if (it == listed.end()) return false;
        std::string location;
        if (stagingPath) {
            const std::string staged = ReceiveCollisionInspector::ContainedPath(*stagingPath, path);
            // The staged copy is preferred, since a file that has not been moved yet may have an
            // older file of the same name at its destination.
            if (Lstat(staged).IsRegular) location = staged;
        }
        if (location.empty())
            location = ReceiveCollisionInspector::ContainedPath(root, it->second->RelativePath.value_or(""));
        const EntryStatus st = Lstat(location);
        // A missing file, a link or a wrong length is rejected here, before the checkpoint check
        // runs.
        if (!st.IsRegular || st.Length != file.Length) return false;
        locations.emplace(file.RelativePath, location);
    }
    if (result.Directories) {
        for (const auto& folder : *result.Directories) {
            bool found = stagingPath &&
                         Lstat(ReceiveCollisionInspector::ContainedPath(
                                   *stagingPath, folder.OriginalRelativePath.value_or("")))
                             .IsDirectory;
            if (!found)
                found = Lstat(ReceiveCollisionInspector::ContainedPath(root, folder.RelativePath.value_or("")))
                            .IsDirectory;
            if (!found) return false;
        }
    }
    return StorageResumeInspector::VerifyCheckpoint(
        manifest, stagingPath.value_or(root), checkpoint, [&](const NetworkManifestFile& file) {
            auto it = locations.find(file.RelativePath);
            // Entries without a recorded location, such as directory markers, are resolved by
            // their own path below the root.
            return it == locations.end() ? batchfs::JoinBatchPath(stagingPath.value_or(root), file.RelativePath)
                                          : it->second;
        });
}

// Rewrites the manifest paths for an entry that was moved under a new name. With entry "docs" and
// final name "docs_new", "docs/a.txt" becomes "docs_new/a.txt", so the checks can run against the
// destination.
NetworkManifest TransferStorageFinalizer::ProjectManifest(const NetworkManifest& manifest,
                                                          const TransferStorageCheckpoint& checkpoint) {
    // Without an entry the whole folder was moved, and the paths inside it have not changed.
    if (!checkpoint.FinalEntry || !checkpoint.FinalPath) return manifest;
    const std::string& entry = *checkpoint.FinalEntry;
    const std::string name = batchfs::LastSegment(*checkpoint.FinalPath);
    NetworkManifest projected = manifest;
    for (auto& file : projected.Files) {
        const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
        if (path == entry)
            file.RelativePath = name;
        else if (path.starts_with(entry + "/"))
            file.RelativePath = name + path.substr(entry.size());
    }
    return projected;
}

// Walks down from the root and fails at the first link, which could otherwise lead the move
// outside the destination. Both slash styles separate segments.
void TransferStorageFinalizer::EnsureSafeParents(const std::string& root, const std::string& relativePath,
                                                 bool includeLast) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = relativePath.find_first_of("/\\", start);
        segments.push_back(relativePath.substr(start, sep == std::string::npos ? sep : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    // For "a/b/c.txt" this leaves "a" and "a/b" to be checked and skips the file name.
    if (!includeLast) segments.pop_back();
    std::string current = batchfs::FullPath(root);
    for (const auto& segment : segments) {
        current = batchfs::Join(current, segment);
        const EntryStatus st = Lstat(current);
        if (st.IsLink) throw IOException("The destination path '" + relativePath + "' is a link.");
        // Nothing can exist below a missing segment, so the walk ends here.
        if (!st.Exists) return;
    }
}

// Deletes folders only, children before parents. A remaining file makes rmdir fail and the call
// throws, so unpublished data is kept. A path that is already gone is accepted, which allows the
// cleanup to be repeated.
void TransferStorageFinalizer::RemoveEmptyTree(const std::string& path) {
    const EntryStatus st = Lstat(path);
    if (!st.Exists) return;
    if (st.IsLink) throw IOException("The staging directory changed into a link. Its contents were kept for review.");
    // Subfolders are collected first and the directory is closed before descending, so nothing is
    // deleted while it is being listed and open handles do not pile up with depth.
    std::vector<std::string> folders;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
        if (!dir) ThrowErrno("list '" + path + "'", errno);
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = batchfs::Join(path, name);
            const EntryStatus cs = Lstat(child);
            struct stat target {};
            // A link to a folder is collected too, so the recursive call reports it as a link
            // instead of leaving rmdir to fail with a less telling error.
            if (cs.IsDirectory || (cs.IsLink && ::stat(child.c_str(), &target) == 0 && S_ISDIR(target.st_mode)))
                folders.push_back(child);
        }
    }
    for (const auto& folder : folders) RemoveEmptyTree(folder);
    if (::rmdir(path.c_str()) != 0) ThrowErrno("delete folder '" + path + "'", errno);
}

}  // namespace brevantix
