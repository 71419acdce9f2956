/*
 * Runs the dialog that answers an incoming file offer: it pages through the offered files, lets
 * the user choose a save folder and yields a single answer. A changed folder starts
 * ValidatePathAsync, which probes the disk through RunBlocking and moves a folder state machine;
 * accepting requires the Writable state. An offer may begin in a calculating phase, in which
 * folders are not checked until UpdateResumeOffset ends it. A generation number and an alive flag
 * keep late results from touching a newer choice or a destroyed dialog. Accepting or rejecting
 * closes the state machine, and nothing leads out of Closed.
 */
#include "app/viewmodels/quick_transfer/file_offer_dialog_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QLocale>
#include <algorithm>

#include "app/utils/file_utils.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

namespace {

QString Text(const std::string& value) {
    return QString::fromStdString(value);
}

QString CountText(std::int32_t count) {
    if (count == 0) {
        return QStringLiteral("empty folder structure");
    }
    if (count == 1) {
        return QStringLiteral("1 file");
    }
    return QStringLiteral("%1 files").arg(count);
}

}  // namespace

FileOfferDialogViewModel::FileOfferDialogViewModel(Arguments arguments, UiExecutor executor, QObject* parent)
    : ViewModelBase(parent),
      m_executor(std::move(executor)),
      m_fileCount(arguments.FileCount),
      m_totalBytes(arguments.TotalBytes),
      m_resumeOffset(arguments.ResumeOffset),
      m_checkFolder(std::move(arguments.CheckFolder)),
      m_freeSpace(std::move(arguments.FreeSpace)),
      m_loadHistory(std::move(arguments.LoadHistory)),
      m_policy(arguments.Policy),
      m_defaultFolder(std::move(arguments.DefaultFolder)),
      m_dialogs(arguments.Dialogs),
      m_displayedFiles(new ObjectListModel<ManifestFileItem>(this)) {
    // The three callbacks can be supplied by the caller; an empty one gets the real disk or
    // history implementation.
    if (!m_checkFolder) {
        m_checkFolder = [](const std::string& folder, std::int64_t required) {
            return FileUtils::CanWriteToFolder(folder, required);
        };
    }
    if (!m_freeSpace) {
        m_freeSpace = [](const std::string& folder) -> std::optional<std::int64_t> {
            try {
                return FileUtils::AvailableSpace(folder, nullptr);
            } catch (const std::exception&) {
                // No value means the free space is unknown, and validation then shows its general
                // error text instead of one with sizes.
                return std::nullopt;
            }
        };
    }
    if (!m_loadHistory) {
        m_loadHistory = [] { return SaveFolderHistoryStore::LoadAll(); };
    }
    const auto transitioned = [this](const FolderMachine::Transition&) {
        emit folderStateChanged();
        // The accept command is created on first request, so transitions can happen before it
        // exists.
        if (m_acceptCommand) {
            m_acceptCommand->RaiseCanExecuteChanged();
        }
    };
    m_folderMachine.Configure(FolderState::Unknown)
        .Permit(FolderTrigger::Check, FolderState::Checking)
        .Permit(FolderTrigger::Close, FolderState::Closed);
    // Checking may be entered again, because the user can pick another folder while a check still
    // runs. Success and Failure are permitted only from here, so a verdict counts only after a
    // Check.
    m_folderMachine.Configure(FolderState::Checking)
        .PermitReentry(FolderTrigger::Check)
        .Permit(FolderTrigger::Success, FolderState::Writable)
        .Permit(FolderTrigger::Failure, FolderState::Unavailable)
        .Permit(FolderTrigger::Close, FolderState::Closed);
    m_folderMachine.Configure(FolderState::Writable)
        .Permit(FolderTrigger::Check, FolderState::Checking)
        .Permit(FolderTrigger::Close, FolderState::Closed);
    m_folderMachine.Configure(FolderState::Unavailable)
        .Permit(FolderTrigger::Check, FolderState::Checking)
        .Permit(FolderTrigger::Close, FolderState::Closed);
    m_folderMachine.OnTransitioned(transitioned);

    // Set before the calls below, since both the message and the validation depend on it. The save
    // path likewise has to be in place before StartValidation and RefreshFolderOptions read it.
    m_isCalculating = arguments.Calculating;
    const QString proposed = Text(arguments.ProposedFolder);
    // The folder that holds the partial data is remembered only when there is something to resume;
    // SetSavePath compares later choices with it.
    if (m_resumeOffset > 0) {
        m_resumeFolder = proposed;
    }
    UpdateMessage(m_resumeOffset);
    m_savePath = proposed;
    StartValidation();
    RefreshFolderOptions();
    LoadManifest(arguments.ManifestJson);
}

// Runs before the QObject base is destroyed and its QPointers are cleared. Suspended validations
// hold their own reference to the flag, so they can still read it after this object is gone.
FileOfferDialogViewModel::~FileOfferDialogViewModel() {
    *m_alive = false;
}

bool FileOfferDialogViewModel::canAccept() const {
    return !m_isCalculating && Folder() == FolderState::Writable;
}

// A resumed transfer keeps its folder as long as that folder is writable; the choice opens up when
// the check fails. With nothing to resume, the folder can be changed in every state but Closed,
// once calculating is over.
bool FileOfferDialogViewModel::canChangePath() const {
    return !m_isCalculating && Folder() != FolderState::Closed &&
           (EffectiveResumeOffset() == 0 || Folder() != FolderState::Writable);
}

bool FileOfferDialogViewModel::showRecheckSpace() const {
    return !m_isCalculating && Folder() == FolderState::Unavailable;
}

// A trigger that the current state does not permit is logged and ignored, so callers may fire
// without testing first, for example Close on a dialog that is already closed.
void FileOfferDialogViewModel::FireFolder(FolderTrigger trigger) {
    if (!m_folderMachine.CanFire(trigger)) {
        spdlog::debug("[Offer] Invalid folder validation transition {}.", EnumText(trigger));
        return;
    }
    try {
        m_folderMachine.Fire(trigger);
    } catch (const InvalidOperationException&) {
        spdlog::debug("[Offer] Invalid folder validation transition {}.", EnumText(trigger));
    }
}

void FileOfferDialogViewModel::SetErrorText(const QString& value) {
    SetField(m_errorText, value, &FileOfferDialogViewModel::errorTextChanged);
}

void FileOfferDialogViewModel::SetIsCalculating(bool value) {
    // folderStateChanged is announced as well, because canAccept, canChangePath and
    // showRecheckSpace all read this flag.
    if (SetField(m_isCalculating, value, &FileOfferDialogViewModel::isCalculatingChanged,
                 &FileOfferDialogViewModel::folderStateChanged) &&
        m_acceptCommand) {
        m_acceptCommand->RaiseCanExecuteChanged();
    }
}

void FileOfferDialogViewModel::UpdateMessage(std::int64_t offset) {
    const QString head = CountText(m_fileCount) + QStringLiteral(" (") + FormatBytes(m_totalBytes) +
                         QStringLiteral(")");
    QString text;
    if (m_isCalculating) {
        text = QStringLiteral("Incoming batch: ") + head + QStringLiteral("\nCalculating existing files...");
    } else if (offset > 0) {
        // An offset of 250 in a batch of 1000 bytes gives 25.0 percent; an empty batch gives 0
        // instead of dividing by zero.
        const double percent =
            m_totalBytes > 0 ? static_cast<double>(offset) / static_cast<double>(m_totalBytes) * 100.0 : 0.0;
        text = QStringLiteral("Resuming batch: ") + head + QStringLiteral("\nResuming from ") +
               UiLocale().toString(percent, 'f', 1) + QStringLiteral("% (") + FormatBytes(offset) +
               QStringLiteral(")");
    } else {
        text = QStringLiteral("Incoming batch: ") + head;
    }
    SetField(m_message, text, &FileOfferDialogViewModel::messageChanged);
}

void FileOfferDialogViewModel::LoadManifest(const std::string& json) {
    std::optional<NetworkManifest> manifest;
    try {
        manifest = CoreJsonContext::Default().Deserialize<NetworkManifest>(json);
    } catch (const std::exception& e) {
        // A manifest that cannot be parsed only leaves the file list empty; the offer can still be
        // answered.
        LogException(spdlog::level::err, "[UI] Failed to parse manifest json for offer dialog", e);
        return;
    }
    if (!manifest || manifest->Files.empty()) {
        return;
    }
    for (const auto& file : manifest->Files) {
        // Directory markers stand for folders, not files, so they get no row and do not count
        // towards the pages.
        if (IsDirectoryMarkerPath(file.RelativePath)) {
            continue;
        }
        m_rows.push_back({Text(file.RelativePath), FormatBytes(file.Length)});
    }
    SetField(m_hasFiles, true, &FileOfferDialogViewModel::hasFilesChanged);
    const int rows = static_cast<int>(m_rows.size());
    // Rounds up, with at least one page: if PageSize were 10, 21 rows would give (21 + 9) / 10 = 3
    // pages, and no rows would give 1.
    m_totalPages = std::max(1, (rows + PageSize - 1) / PageSize);
    UpdatePage();
}

void FileOfferDialogViewModel::UpdatePage() {
    m_displayedFiles->Clear();
    // Pages count from 1, so page 1 starts at row 0 and page 3 at row 2 * PageSize. The last page
    // may be shorter, which the loop's first bound takes care of.
    const size_t first = static_cast<size_t>(m_currentPage - 1) * PageSize;
    for (size_t row = first; row < m_rows.size() && row < first + PageSize; ++row) {
        m_displayedFiles->Append(new ManifestFileItem(m_rows[row].RelativePath, m_rows[row].FormattedSize));
    }
    emit pageChanged();
    emit scrollToTopRequested();
}

void FileOfferDialogViewModel::NextPage() {
    if (m_currentPage < m_totalPages) {
        ++m_currentPage;
        UpdatePage();
    }
}

void FileOfferDialogViewModel::PreviousPage() {
    if (m_currentPage > 1) {
        --m_currentPage;
        UpdatePage();
    }
}

void FileOfferDialogViewModel::RefreshFolderOptions() {
    std::vector<std::string> history;
    try {
        history = m_loadHistory();
    } catch (const std::exception& e) {
        // Without a history the list still offers the default folder and the current save path.
        LogException(spdlog::level::warn, "[Offer] Could not read the save-folder history.", e);
    }
    // A view bound to the options may write its own index back while they change. The flag lets
    // SetSelectedFolderIndex store that index without changing the save path, and the right index
    // is set again below.
    m_suppressFolderIndex = true;
    const QString defaultFolder = Text(m_defaultFolder);
    // The default folder is entry 0, and history entries equal to it are skipped. With default /d,
    // history /d and /x, and save path /x, the options are /d and /x with index 1.
    QStringList options{defaultFolder};
    std::optional<int> index;
    for (const auto& entry : history) {
        const QString folder = Text(entry);
        if (folder.compare(defaultFolder, Qt::CaseInsensitive) == 0) {
            continue;
        }
        options.push_back(folder);
        if (folder.compare(m_savePath, Qt::CaseInsensitive) == 0) {
            index = static_cast<int>(options.size()) - 1;
        }
    }
    // A save path found neither as the default nor in the history gets its own entry at the end,
    // so the selection can show it. In the example above, /y would become entry 2.
    if (!index && m_savePath.compare(defaultFolder, Qt::CaseInsensitive) != 0) {
        options.push_back(m_savePath);
        index = static_cast<int>(options.size()) - 1;
    }
    SetField(m_folderOptions, options, &FileOfferDialogViewModel::folderOptionsChanged);
    SetField(m_selectedFolderIndex, index.value_or(0), &FileOfferDialogViewModel::selectedFolderIndexChanged);
    m_suppressFolderIndex = false;
}

void FileOfferDialogViewModel::SetSelectedFolderIndex(int index) {
    if (!SetField(m_selectedFolderIndex, index, &FileOfferDialogViewModel::selectedFolderIndexChanged)) {
        return;
    }
    // An index outside the list, such as -1 for no selection, is stored but leaves the save path
    // as it is.
    if (m_suppressFolderIndex || index < 0 || index >= m_folderOptions.size()) {
        return;
    }
    SetSavePath(index == 0 ? Text(m_defaultFolder) : m_folderOptions.at(index));
}

void FileOfferDialogViewModel::SetSavePath(const QString& value) {
    // Setting the same path again starts no new check; recheckSpaceCommand is the way to repeat
    // one.
    if (!SetField(m_savePath, value, &FileOfferDialogViewModel::savePathChanged)) {
        return;
    }
    if (m_resumeFolder) {
        // Recomputed on each change, so leaving the resume folder shows the warning and going back
        // to it, in whatever letter case, takes the warning away. This comes before the
        // validation, whose required size depends on the effective offset.
        m_resumeDropped = value.compare(*m_resumeFolder, Qt::CaseInsensitive) != 0;
        SetField(m_warningText, m_resumeDropped ? QString::fromUtf8(ResumeDroppedWarning) : QString(),
                 &FileOfferDialogViewModel::warningTextChanged);
        UpdateMessage(EffectiveResumeOffset());
    }
    StartValidation();
}

// Ends the calculating phase with the offset that was found. The flag must be cleared before
// StartValidation, because ValidatePathAsync returns early while it is set, and before
// UpdateMessage, which would otherwise still show the calculating text.
void FileOfferDialogViewModel::UpdateResumeOffset(std::int64_t offset) {
    m_resumeOffset = offset;
    if (offset > 0 && !m_resumeDropped && !m_resumeFolder) {
        m_resumeFolder = m_savePath;
    }
    SetIsCalculating(false);
    StartValidation();
    UpdateMessage(EffectiveResumeOffset());
}

// The path is passed by value, so this run checks the folder as chosen now even if the user
// changes it meanwhile. The task is kept for recheckSpaceCommand to wait on.
void FileOfferDialogViewModel::StartValidation() {
    m_lastValidation =
        SpawnTask(m_executor, StartIfAlive(this, ValidatePathAsync(m_savePath)), "validate the offer's save folder");
}

boost::asio::awaitable<void> FileOfferDialogViewModel::ValidatePathAsync(QString path) {
    // Each run takes a new number, and a run whose number is no longer the latest drops its
    // result. If folder A is slow and B is chosen meanwhile, A resumes with 1 while the counter is
    // at 2, and only B decides the state.
    const std::uint64_t generation = ++m_validationGeneration;
    if (m_isCalculating) {
        SetErrorText({});
        co_return;
    }
    if (Folder() == FolderState::Closed) {
        co_return;
    }
    FireFolder(FolderTrigger::Check);
    SetErrorText({});
    // Only the part still to come needs space: 1000 bytes with 400 already there require 600. An
    // offset beyond the total gives 0, not a negative size.
    const std::int64_t required = std::max<std::int64_t>(0, m_totalBytes - EffectiveResumeOffset());
    const auto key = std::make_pair(path, required);
    Task<bool> check;
    // A check of the same folder and size that is still running is shared, so repeated requests do
    // not pile up blocking probes on a slow drive.
    if (auto found = m_checks.find(key); found != m_checks.end()) {
        check = found->second;
    } else {
        FolderCheck run = m_checkFolder;
        std::string folder = path.toStdString();
        // The values come in as parameters because the coroutine frame keeps those. Captures would
        // live in the lambda object, which is gone after this block while the check may still be
        // running.
        auto checking = [](FolderCheck run, std::string folder, std::int64_t required) -> boost::asio::awaitable<bool> {
            auto blocking = RunBlocking([run, folder, required] { return run(folder, required); });
            co_return co_await std::move(blocking);
        };
        check = SpawnTask(m_executor, checking(std::move(run), std::move(folder), required), "check a save folder");
        m_checks.emplace(key, check);
    }
    QPointer<FileOfferDialogViewModel> self(this);
    std::shared_ptr<bool> alive = m_alive;
    bool writable = false;
    try {
        // If the check throws, writable stays false and the folder is treated as unavailable.
        writable = co_await check.WaitAsync();
    } catch (const std::exception& e) {
        spdlog::debug("[Offer] Could not validate folder {}. {}", path.toStdString(), e.what());
    }
    // The dialog may have been destroyed during the wait, so no member may be touched before this
    // test. The same holds after the second wait below.
    if (!self || !*alive) {
        co_return;
    }
    // The finished check is removed so that a later request probes the disk afresh. Of several
    // runs that shared it, the first one removes it; the comparison keeps the others from removing
    // a newer check under the same key.
    if (auto found = m_checks.find(key); found != m_checks.end() && found->second == check) {
        m_checks.erase(found);
    }
    if (generation != m_validationGeneration || Folder() == FolderState::Closed) {
        co_return;
    }
    std::optional<std::int64_t> freeBytes;
    if (!writable) {
        // A folder refused for its free space says how much the batch needs and how much there is.
        FreeSpaceProbe probe = m_freeSpace;
        std::string folder = path.toStdString();
        try {
            auto probing = RunBlocking([probe, folder] { return probe(folder); });
            freeBytes = co_await std::move(probing);
        } catch (const std::exception& e) {
            spdlog::debug("[Offer] Could not read the free space of {}. {}", folder, e.what());
        }
        if (!self || !*alive || generation != m_validationGeneration || Folder() == FolderState::Closed) {
            co_return;
        }
    }
    if (writable) {
        SetErrorText({});
        FireFolder(FolderTrigger::Success);
    } else if (freeBytes && *freeBytes < required) {
        // The text is set before the trigger is fired, so handlers of folderStateChanged already
        // find the matching error.
        SetErrorText(QStringLiteral("Not enough space in ") + path + QStringLiteral(": this transfer needs ") +
                     FormatBytesRounded(static_cast<double>(required)) + QStringLiteral(" and its drive has ") +
                     FormatBytesRounded(static_cast<double>(std::max<std::int64_t>(0, *freeBytes))) +
                     QStringLiteral(" free. Free some space or choose another folder."));
        FireFolder(FolderTrigger::Failure);
    } else {
        SetErrorText(QStringLiteral("Cannot write to ") + path +
                     QStringLiteral(". Make sure permissions are correct, the directory still exists, and you have "
                                    "enough space."));
        FireFolder(FolderTrigger::Failure);
    }
}

boost::asio::awaitable<void> FileOfferDialogViewModel::SelectFolderAsync(QPointer<QObject> window) {
    SetErrorText({});
    if (!m_dialogs) {
        co_return;
    }
    QPointer<FileOfferDialogViewModel> self(this);
    try {
        std::string title = "Select folder to save files";
        std::string remembered = m_savePath.toStdString();
        auto picking = m_dialogs->PickFolderOverAsync(std::move(title), std::move(remembered), window.data());
        const std::optional<std::string> picked = co_await std::move(picking);
        // No value means that the picker returned no choice, and the save path stays. An empty
        // string is different: something was picked but has no usable path, which is reported.
        if (!self || !picked) {
            co_return;
        }
        if (picked->empty()) {
            SetErrorText(QStringLiteral("Could not resolve path."));
            co_return;
        }
        SetSavePath(Text(*picked));
        // Comes after SetSavePath, because the options and the selected index are built from the
        // new path.
        RefreshFolderOptions();
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[SelectFolder] Failed to pick a save folder", e);
        if (self) {
            SetErrorText(QStringLiteral("Could not pick that folder. Please try again."));
        }
    }
}

// The first answer wins: a later call finds the result already set, changes nothing and does not
// emit answered again.
void FileOfferDialogViewModel::Complete(FileOfferAnswer answer) {
    if (m_answer.TrySetResult(std::move(answer))) {
        emit answered();
    }
}

// Invalid until there is an answer, then a list of folder and decision: accepting /a gives "/a"
// and true, rejecting gives null and false.
QVariant FileOfferDialogViewModel::result() const {
    const std::optional<FileOfferAnswer> answer = m_answer.GetTask().TryGetResult();
    if (!answer) {
        return {};
    }
    const QVariant folder = answer->Path ? QVariant(Text(*answer->Path)) : QVariant::fromValue(nullptr);
    return QVariantList{folder, answer->Accepted};
}

// Does not test the folder itself; acceptCommand ties it to canAccept. The answer is set before
// Close, so it is already available when the state change is announced.
void FileOfferDialogViewModel::Accept() {
    Complete(FileOfferAnswer{m_savePath.toStdString(), true});
    FireFolder(FolderTrigger::Close);
}

void FileOfferDialogViewModel::TryReject() {
    Complete(FileOfferAnswer{std::nullopt, false});
    // Makes a validation that is still running stale, so its result is dropped when it comes back.
    ++m_validationGeneration;
    FireFolder(FolderTrigger::Close);
}

// Has no condition of its own: NextPage does nothing on the last page, as PreviousPage does on the
// first.
CommandBase* FileOfferDialogViewModel::nextPageCommand() {
    return LazyCommand(m_nextPageCommand,
                       [&] { return new RelayCommand([this](const QVariant&) { NextPage(); }, {}, this); });
}

CommandBase* FileOfferDialogViewModel::previousPageCommand() {
    return LazyCommand(m_previousPageCommand,
                       [&] { return new RelayCommand([this](const QVariant&) { PreviousPage(); }, {}, this); });
}

CommandBase* FileOfferDialogViewModel::selectFolderCommand() {
    return LazyCommand(m_selectFolderCommand, [&] {
        return new AsyncCommand(
            m_executor, [this](QVariant window) { return SelectFolderAsync(window.value<QObject*>()); }, {},
            "pick a save folder", this);
    });
}

CommandBase* FileOfferDialogViewModel::acceptCommand() {
    return LazyCommand(m_acceptCommand, [&] {
        return new RelayCommand([this](const QVariant&) { Accept(); }, [this](const QVariant&) { return canAccept(); },
                                this);
    });
}

CommandBase* FileOfferDialogViewModel::recheckSpaceCommand() {
    return LazyCommand(m_recheckSpaceCommand, [&] {
        return new AsyncCommand(
            m_executor,
            [this](QVariant) {
                // StartValidation replaces m_lastValidation, so the wait below is for this new
                // check and the command finishes together with it.
                StartValidation();
                return m_lastValidation.WaitAsync();
            },
            {}, "check the save folder again", this);
    });
}

CommandBase* FileOfferDialogViewModel::rejectCommand() {
    return LazyCommand(m_rejectCommand,
                       [&] { return new RelayCommand([this](const QVariant&) { TryReject(); }, {}, this); });
}

}  // namespace brevantix
