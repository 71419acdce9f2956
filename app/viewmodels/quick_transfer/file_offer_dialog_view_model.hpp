#pragma once
// FileOfferDialogViewModel: the model of the incoming-transfer dialog. It shows the offer (a summary line and the
// files in pages of 50), proposes a save folder and lets the user choose another from the history or a picker,
// checks in the background that the chosen folder is writable and has room, warns when a change of folder loses a
// resumable transfer, and produces the answer: the folder and whether the offer was accepted.
// Thread-safety: UI thread only; folder checks run on the blocking pool and report back on the UI thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/state_machine.hpp"

namespace brevantix {

class IDialogs;

enum class FolderState : std::int32_t { Unknown = 0, Checking = 1, Writable = 2, Unavailable = 3, Closed = 4 };
enum class FolderTrigger : std::int32_t { Check = 0, Success = 1, Failure = 2, Close = 3 };

constexpr std::string_view EnumName(FolderTrigger trigger) {
    switch (trigger) {
        case FolderTrigger::Check: return "Check";
        case FolderTrigger::Success: return "Success";
        case FolderTrigger::Failure: return "Failure";
        case FolderTrigger::Close: return "Close";
    }
    return "";
}

// One row of the offered file list.
class ManifestFileItem final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString relativePath READ relativePath CONSTANT)
    Q_PROPERTY(QString formattedSize READ formattedSize CONSTANT)

public:
    ManifestFileItem(QString relativePath, QString formattedSize, QObject* parent = nullptr)
        : QObject(parent), m_relativePath(std::move(relativePath)), m_formattedSize(std::move(formattedSize)) {}
    QString relativePath() const { return m_relativePath; }
    QString formattedSize() const { return m_formattedSize; }

private:
    QString m_relativePath;
    QString m_formattedSize;
};

// The dialog's answer: the chosen folder (none when refused) and whether the offer was accepted.
struct FileOfferAnswer {
    std::optional<std::string> Path;
    bool Accepted = false;

    bool operator==(const FileOfferAnswer&) const = default;
};

class FileOfferDialogViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString savePath READ savePath WRITE SetSavePath NOTIFY savePathChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(QString warningText READ warningText NOTIFY warningTextChanged)
    Q_PROPERTY(bool isCalculating READ isCalculating NOTIFY isCalculatingChanged)
    Q_PROPERTY(int selectedFolderIndex READ selectedFolderIndex WRITE SetSelectedFolderIndex
                   NOTIFY selectedFolderIndexChanged)
    Q_PROPERTY(QStringList folderOptions READ folderOptions NOTIFY folderOptionsChanged)
    Q_PROPERTY(QObject* displayedFiles READ displayedFiles CONSTANT)
    Q_PROPERTY(bool hasFiles READ hasFiles NOTIFY hasFilesChanged)
    Q_PROPERTY(int currentPage READ currentPage NOTIFY pageChanged)
    Q_PROPERTY(int totalPages READ totalPages NOTIFY pageChanged)
    Q_PROPERTY(bool canGoNext READ canGoNext NOTIFY pageChanged)
    Q_PROPERTY(bool canGoPrevious READ canGoPrevious NOTIFY pageChanged)
    Q_PROPERTY(bool canAccept READ canAccept NOTIFY folderStateChanged)
    Q_PROPERTY(bool canChangePath READ canChangePath NOTIFY folderStateChanged)
    Q_PROPERTY(bool showRecheckSpace READ showRecheckSpace NOTIFY folderStateChanged)
    Q_PROPERTY(bool isCheckingFolder READ isCheckingFolder NOTIFY folderStateChanged)
    Q_PROPERTY(bool showOverwriteWarning READ showOverwriteWarning CONSTANT)
    Q_PROPERTY(bool isAnswered READ isAnswered NOTIFY answered)
    // The answer as [folder or null, accepted]; null until answered.
    Q_PROPERTY(QVariant result READ result NOTIFY answered)
    Q_PROPERTY(brevantix::CommandBase* nextPageCommand READ nextPageCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* previousPageCommand READ previousPageCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* selectFolderCommand READ selectFolderCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* acceptCommand READ acceptCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* recheckSpaceCommand READ recheckSpaceCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* rejectCommand READ rejectCommand CONSTANT)

public:
    static constexpr int PageSize = 50;
    static constexpr const char* ResumeDroppedWarning =
        "Changing the save folder means this transfer will NOT resume \u2014 it will start over from the beginning.";

    // Whether `folder` is writable with `requiredBytes` free; runs on the blocking pool.
    using FolderCheck = std::function<bool(const std::string& folder, std::int64_t requiredBytes)>;
    using FolderHistory = std::function<std::vector<std::string>()>;
    // The free bytes on the drive of `folder`, none when unknown; runs on the blocking pool.
    using FreeSpaceProbe = std::function<std::optional<std::int64_t>(const std::string& folder)>;

    struct Arguments {
        std::int32_t FileCount = 0;  // without empty-folder markers
        std::int64_t TotalBytes = 0;
        std::string ProposedFolder;
        std::string ManifestJson;
        std::int64_t ResumeOffset = 0;
        bool Calculating = false;
        FolderCheck CheckFolder;      // none: FileUtils::CanWriteToFolder
        FolderHistory LoadHistory;    // none: the save-folder history store
        FreeSpaceProbe FreeSpace;     // none: FileUtils::AvailableSpace
        ReceiveStoragePolicy Policy = ReceiveStoragePolicy::Rename;
        // The settings' receive folder, the first folder option (the caller has the settings loaded).
        std::string DefaultFolder;
        IDialogs* Dialogs = nullptr;  // the folder picker; none: picking does nothing
    };

    FileOfferDialogViewModel(Arguments arguments, UiExecutor executor, QObject* parent = nullptr);
    ~FileOfferDialogViewModel() override;

    QString message() const { return m_message; }
    QString savePath() const { return m_savePath; }
    void SetSavePath(const QString& value);
    QString errorText() const { return m_errorText; }
    QString warningText() const { return m_warningText; }
    bool isCalculating() const { return m_isCalculating; }
    int selectedFolderIndex() const { return m_selectedFolderIndex; }
    void SetSelectedFolderIndex(int index);
    QStringList folderOptions() const { return m_folderOptions; }
    QObject* displayedFiles() const { return m_displayedFiles; }
    ObjectListModel<ManifestFileItem>& DisplayedFiles() { return *m_displayedFiles; }
    bool hasFiles() const { return m_hasFiles; }
    int currentPage() const { return m_currentPage; }
    int totalPages() const { return m_totalPages; }
    bool canGoNext() const { return m_currentPage < m_totalPages; }
    bool canGoPrevious() const { return m_currentPage > 1; }
    std::int64_t EffectiveResumeOffset() const { return m_resumeDropped ? 0 : m_resumeOffset; }
    bool canAccept() const;
    bool canChangePath() const;
    bool showRecheckSpace() const;
    bool isCheckingFolder() const { return Folder() == FolderState::Checking; }
    bool showOverwriteWarning() const { return m_policy == ReceiveStoragePolicy::Overwrite; }
    FolderState Folder() const { return m_folderMachine.State(); }
    bool isAnswered() const { return m_answer.GetTask().IsCompleted(); }
    QVariant result() const;

    void NextPage();
    void PreviousPage();
    // The background resume calculation ended with `offset` bytes already received.
    void UpdateResumeOffset(std::int64_t offset);
    Q_INVOKABLE void Accept();
    // Refuses (the view calls it when the window closes); an answer already given stays.
    Q_INVOKABLE void TryReject();
    // The folder picker over `window` (the dialog's window, when the view passes it).
    boost::asio::awaitable<void> SelectFolderAsync(QPointer<QObject> window = {});
    // Checks `path` (the latest check wins); the folder state and ErrorText follow its result.
    boost::asio::awaitable<void> ValidatePathAsync(QString path);
    // The last started validation (tests wait for it).
    Task<void> LastValidation() const { return m_lastValidation; }
    // Completes once with the answer.
    Task<FileOfferAnswer> Answer() const { return m_answer.GetTask(); }

    CommandBase* nextPageCommand();
    CommandBase* previousPageCommand();
    CommandBase* selectFolderCommand();
    CommandBase* acceptCommand();
    CommandBase* recheckSpaceCommand();
    CommandBase* rejectCommand();

signals:
    void messageChanged();
    void savePathChanged();
    void errorTextChanged();
    void warningTextChanged();
    void isCalculatingChanged();
    void selectedFolderIndexChanged();
    void folderOptionsChanged();
    void hasFilesChanged();
    void pageChanged();
    void folderStateChanged();
    void scrollToTopRequested();
    // The answer was given; the view closes the window.
    void answered();

private:
    using FolderMachine = StateMachine<FolderState, FolderTrigger>;
    struct Row {
        QString RelativePath;
        QString FormattedSize;
    };

    void FireFolder(FolderTrigger trigger);
    void SetErrorText(const QString& value);
    void SetIsCalculating(bool value);
    void UpdateMessage(std::int64_t offset);
    void LoadManifest(const std::string& json);
    void UpdatePage();
    void RefreshFolderOptions();
    void StartValidation();
    void Complete(FileOfferAnswer answer);

    UiExecutor m_executor;
    std::int32_t m_fileCount;
    std::int64_t m_totalBytes;
    std::int64_t m_resumeOffset;
    FolderCheck m_checkFolder;
    FreeSpaceProbe m_freeSpace;
    FolderHistory m_loadHistory;
    ReceiveStoragePolicy m_policy;
    std::string m_defaultFolder;
    IDialogs* m_dialogs;

    QString m_message;
    QString m_savePath;
    QString m_errorText;
    QString m_warningText;
    bool m_isCalculating = false;
    int m_selectedFolderIndex = 0;
    QStringList m_folderOptions;
    ObjectListModel<ManifestFileItem>* m_displayedFiles;
    std::vector<Row> m_rows;
    bool m_hasFiles = false;
    int m_currentPage = 1;
    int m_totalPages = 1;

    std::optional<QString> m_resumeFolder;
    bool m_resumeDropped = false;
    std::uint64_t m_validationGeneration = 0;
    // Folder checks in flight, shared by identical requests.
    std::map<std::pair<QString, std::int64_t>, Task<bool>> m_checks;
    Task<void> m_lastValidation;
    TaskCompletionSource<FileOfferAnswer> m_answer{"file offer answer"};
    bool m_suppressFolderIndex = false;
    FolderMachine m_folderMachine{FolderState::Unknown};
    // Lets a check that ends after the model is gone do nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    QPointer<CommandBase> m_nextPageCommand;
    QPointer<CommandBase> m_previousPageCommand;
    QPointer<CommandBase> m_selectFolderCommand;
    QPointer<CommandBase> m_acceptCommand;
    QPointer<CommandBase> m_recheckSpaceCommand;
    QPointer<CommandBase> m_rejectCommand;
};

}  // namespace brevantix
