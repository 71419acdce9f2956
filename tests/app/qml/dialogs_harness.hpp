#pragma once
// The secondary windows' side of the Quick Test runner (the context property "DialogsHarness"): small fake view
// models of the incoming-transfer dialog, the speed limits window and the connection details window, a way to open
// a window over any model as the application does (and read what its opener receives), and the real models over
// scripted inputs.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/ui_executor.hpp"

class QQuickWindow;

namespace brevantix {

class ObjectListModelBase;
class FileOfferDialogViewModel;
class MainWindowViewModel;

// The incoming-transfer dialog's members. Tests set the flags and texts directly; Accept and TryReject answer once,
// like the real model, and the writes of selectedFolderIndex from the view are counted.
class FakeOfferViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message MEMBER m_message NOTIFY changed)
    Q_PROPERTY(bool hasFiles MEMBER m_hasFiles NOTIFY changed)
    Q_PROPERTY(QObject* displayedFiles READ displayedFiles CONSTANT)
    Q_PROPERTY(int currentPage MEMBER m_currentPage NOTIFY changed)
    Q_PROPERTY(int totalPages MEMBER m_totalPages NOTIFY changed)
    Q_PROPERTY(bool canGoPrevious MEMBER m_canGoPrevious NOTIFY changed)
    Q_PROPERTY(bool canGoNext MEMBER m_canGoNext NOTIFY changed)
    Q_PROPERTY(QStringList folderOptions READ folderOptions NOTIFY folderOptionsChanged)
    Q_PROPERTY(int selectedFolderIndex READ selectedFolderIndex WRITE setSelectedFolderIndex
                   NOTIFY selectedFolderIndexChanged)
    Q_PROPERTY(int folderIndexWrites MEMBER m_folderIndexWrites NOTIFY changed)
    Q_PROPERTY(bool canChangePath MEMBER m_canChangePath NOTIFY changed)
    Q_PROPERTY(bool showOverwriteWarning MEMBER m_showOverwriteWarning NOTIFY changed)
    Q_PROPERTY(bool isCheckingFolder MEMBER m_isCheckingFolder NOTIFY changed)
    Q_PROPERTY(bool showRecheckSpace MEMBER m_showRecheckSpace NOTIFY changed)
    Q_PROPERTY(QString warningText MEMBER m_warningText NOTIFY changed)
    Q_PROPERTY(QString errorText MEMBER m_errorText NOTIFY changed)
    Q_PROPERTY(bool canAccept READ canAccept WRITE setCanAccept NOTIFY changed)
    Q_PROPERTY(bool isAnswered READ isAnswered NOTIFY answered)
    Q_PROPERTY(QVariant result READ result NOTIFY answered)
    Q_PROPERTY(int tryRejectCalls MEMBER m_tryRejectCalls NOTIFY changed)
    Q_PROPERTY(QVariant selectFolderParameter MEMBER m_selectFolderParameter NOTIFY changed)
    Q_PROPERTY(brevantix::CommandBase* previousPageCommand READ previousPageCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* nextPageCommand READ nextPageCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* selectFolderCommand READ selectFolderCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* recheckSpaceCommand READ recheckSpaceCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* acceptCommand READ acceptCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* rejectCommand READ rejectCommand CONSTANT)

public:
    explicit FakeOfferViewModel(QObject* parent = nullptr);
    ~FakeOfferViewModel() override;

    QObject* displayedFiles() const;
    QStringList folderOptions() const { return m_folderOptions; }
    int selectedFolderIndex() const { return m_selectedFolderIndex; }
    void setSelectedFolderIndex(int index);
    bool canAccept() const { return m_canAccept; }
    void setCanAccept(bool value);
    bool isAnswered() const { return m_result.isValid(); }
    QVariant result() const { return m_result; }
    CommandBase* previousPageCommand() const { return m_previous; }
    CommandBase* nextPageCommand() const { return m_next; }
    CommandBase* selectFolderCommand() const { return m_selectFolder; }
    CommandBase* recheckSpaceCommand() const { return m_recheck; }
    CommandBase* acceptCommand() const { return m_accept; }
    CommandBase* rejectCommand() const { return m_reject; }

    // `count` rows "folder/file<i>.bin" (the first row of page `page`: "page<page>/first.bin").
    Q_INVOKABLE void fillRows(int count, int page);
    Q_INVOKABLE void requestScrollToTop() { emit scrollToTopRequested(); }
    // What the real model does when it rebuilds the list: new options, then the index, without a view write.
    Q_INVOKABLE void rebuildFolders(const QStringList& options, int index);
    Q_INVOKABLE void TryReject();

signals:
    void changed();
    void folderOptionsChanged();
    void selectedFolderIndexChanged();
    void scrollToTopRequested();
    void answered();

private:
    void Answer(const QVariant& folder, bool accepted);

    QString m_message;
    bool m_hasFiles = true;
    ObjectListModelBase* m_files;
    int m_currentPage = 1;
    int m_totalPages = 1;
    bool m_canGoPrevious = false;
    bool m_canGoNext = false;
    QStringList m_folderOptions;
    int m_selectedFolderIndex = 0;
    int m_folderIndexWrites = 0;
    bool m_canChangePath = true;
    bool m_showOverwriteWarning = false;
    bool m_isCheckingFolder = false;
    bool m_showRecheckSpace = false;
    QString m_warningText;
    QString m_errorText;
    bool m_canAccept = false;
    QVariant m_result;
    int m_tryRejectCalls = 0;
    QVariant m_selectFolderParameter;
    CommandBase* m_previous;
    CommandBase* m_next;
    CommandBase* m_selectFolder;
    CommandBase* m_recheck;
    CommandBase* m_accept;
    CommandBase* m_reject;
};

// The speed limits members of the main window's model: stored limits and their edit copies. beginEdit copies the
// stored limits into the edit members, as opening the window does; Save records the window it is given and stores.
class FakeSpeedLimitsViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool editUploadLimitEnabled MEMBER m_editUploadEnabled NOTIFY changed)
    Q_PROPERTY(QString editUploadLimitValueText MEMBER m_editUploadText NOTIFY changed)
    Q_PROPERTY(int editUploadLimitUnitIndex MEMBER m_editUploadUnit NOTIFY changed)
    Q_PROPERTY(bool editDownloadLimitEnabled MEMBER m_editDownloadEnabled NOTIFY changed)
    Q_PROPERTY(QString editDownloadLimitValueText MEMBER m_editDownloadText NOTIFY changed)
    Q_PROPERTY(int editDownloadLimitUnitIndex MEMBER m_editDownloadUnit NOTIFY changed)
    // The stored limits: [uploadEnabled, uploadText, uploadUnit, downloadEnabled, downloadText, downloadUnit].
    Q_PROPERTY(QVariantList stored READ stored NOTIFY changed)
    Q_PROPERTY(QObject* savedWith READ savedWith NOTIFY changed)
    Q_PROPERTY(int saves MEMBER m_saves NOTIFY changed)
    Q_PROPERTY(brevantix::CommandBase* saveSpeedLimitsCommand READ saveSpeedLimitsCommand CONSTANT)

public:
    explicit FakeSpeedLimitsViewModel(QObject* parent = nullptr);

    QVariantList stored() const;
    QObject* savedWith() const { return m_savedWith.data(); }
    CommandBase* saveSpeedLimitsCommand() const { return m_save; }
    Q_INVOKABLE void beginEdit();

signals:
    void changed();

private:
    struct Limits {
        bool UploadEnabled = true;
        QString UploadText = QStringLiteral("10");
        int UploadUnit = 0;
        bool DownloadEnabled = false;
        QString DownloadText = QStringLiteral("40");
        int DownloadUnit = 1;
    };

    Limits m_stored;
    bool m_editUploadEnabled = false;
    QString m_editUploadText;
    int m_editUploadUnit = 0;
    bool m_editDownloadEnabled = false;
    QString m_editDownloadText;
    int m_editDownloadUnit = 0;
    QPointer<QObject> m_savedWith;
    int m_saves = 0;
    CommandBase* m_save;
};

// The connection details window's members. Tests set every flag and text; rows are lists of {label, local,
// remote}. Run and cancel count their runs; Dispose counts its calls.
class FakeDiagnosticsViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning WRITE setIsRunning NOTIFY changed)
    Q_PROPERTY(bool canRun READ canRun WRITE setCanRun NOTIFY changed)
    Q_PROPERTY(bool hasResults MEMBER m_hasResults NOTIFY changed)
    Q_PROPERTY(bool hasDetails MEMBER m_hasDetails NOTIFY changed)
    Q_PROPERTY(int route MEMBER m_route NOTIFY changed)
    Q_PROPERTY(QString connectionTitle MEMBER m_connectionTitle NOTIFY changed)
    Q_PROPERTY(QString connectionDescription MEMBER m_connectionDescription NOTIFY changed)
    Q_PROPERTY(QString connectionTransport MEMBER m_connectionTransport NOTIFY changed)
    Q_PROPERTY(QString status MEMBER m_status NOTIFY changed)
    Q_PROPERTY(QString testedAt MEMBER m_testedAt NOTIFY changed)
    Q_PROPERTY(QString natTestServers MEMBER m_natTestServers NOTIFY changed)
    Q_PROPERTY(QString runLabel MEMBER m_runLabel NOTIFY changed)
    Q_PROPERTY(QString eligibilityHint MEMBER m_eligibilityHint NOTIFY changed)
    Q_PROPERTY(QString errorMessage MEMBER m_errorMessage NOTIFY changed)
    Q_PROPERTY(QVariantList rows MEMBER m_rows NOTIFY changed)
    Q_PROPERTY(QVariantList advancedRows MEMBER m_advancedRows NOTIFY changed)
    Q_PROPERTY(int runs MEMBER m_runs NOTIFY changed)
    Q_PROPERTY(int cancels MEMBER m_cancels NOTIFY changed)
    Q_PROPERTY(int guideOpens MEMBER m_guideOpens NOTIFY changed)
    Q_PROPERTY(int disposeCalls MEMBER m_disposeCalls NOTIFY changed)
    Q_PROPERTY(brevantix::CommandBase* runCommand READ runCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelCommand READ cancelCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openConnectionGuideCommand READ openConnectionGuideCommand CONSTANT)

public:
    explicit FakeDiagnosticsViewModel(QObject* parent = nullptr);

    bool isRunning() const { return m_isRunning; }
    void setIsRunning(bool value);
    bool canRun() const { return m_canRun; }
    void setCanRun(bool value);
    CommandBase* runCommand() const { return m_run; }
    CommandBase* cancelCommand() const { return m_cancel; }
    CommandBase* openConnectionGuideCommand() const { return m_guide; }
    Q_INVOKABLE void Dispose() {
        ++m_disposeCalls;
        emit changed();
    }

signals:
    void changed();

private:
    bool m_isRunning = false;
    bool m_canRun = false;
    bool m_hasResults = false;
    bool m_hasDetails = false;
    int m_route = 0;
    QString m_connectionTitle;
    QString m_connectionDescription;
    QString m_connectionTransport;
    QString m_status;
    QString m_testedAt;
    QString m_natTestServers;
    QString m_runLabel;
    QString m_eligibilityHint;
    QString m_errorMessage;
    QVariantList m_rows;
    QVariantList m_advancedRows;
    int m_runs = 0;
    int m_cancels = 0;
    int m_guideOpens = 0;
    int m_disposeCalls = 0;
    CommandBase* m_run;
    CommandBase* m_cancel;
    CommandBase* m_guide;
};

class DialogsHarness final : public QObject {
    Q_OBJECT
    // What the opener of the last window opened through open() received; undefined until it closed.
    Q_PROPERTY(QVariant openerResult READ openerResult NOTIFY openerResultChanged)
    Q_PROPERTY(int windowsClosed READ windowsClosed NOTIFY openerResultChanged)
    Q_PROPERTY(int scriptedRuns READ scriptedRuns NOTIFY scriptChanged)
    Q_PROPERTY(int scriptedCancels READ scriptedCancels NOTIFY scriptChanged)

public:
    explicit DialogsHarness(UiContext& ui, QObject* parent = nullptr);
    ~DialogsHarness() override;

    Q_INVOKABLE QObject* fakeOffer();
    Q_INVOKABLE QObject* fakeSpeedLimits();
    Q_INVOKABLE QObject* fakeDiagnostics();

    // Opens qrc:/Brevantix/Views/<view>.qml over `viewModel` as the application's dialogs do (modal over the main
    // window when there is one, centred on it); openerResult becomes the window's result once it has closed.
    Q_INVOKABLE QObject* open(const QString& view, QObject* viewModel);
    QVariant openerResult() const { return m_openerResult; }
    int windowsClosed() const { return m_windowsClosed; }
    // Deletes the window later, without closing it.
    Q_INVOKABLE void destroyLater(QObject* window) const;
    // Whether the window carries the application's icon.
    Q_INVOKABLE bool hasApplicationIcon(QObject* window) const;
    // BREVANTIX_SCREENSHOT_DIR, where the screenshots go ("" when none are taken).
    Q_INVOKABLE QString screenshotFolder() const { return qEnvironmentVariable("BREVANTIX_SCREENSHOT_DIR"); }
    // The number of distinct colours of the picture at `path` (at most 256 are counted); -1 when it cannot be read.
    Q_INVOKABLE int distinctColours(const QString& path) const;

    // The real offer model over a manifest of `files` files and `markers` empty-folder markers spread among them,
    // every folder writable, shown through the application's dialog; openerResult becomes "accepted|<folder>",
    // "refused", or "unanswered" when the dialog closed without answering.
    Q_INVOKABLE QObject* showRealOffer(int files, int markers);

    // The real diagnostics window over a scripted source: live facts of a direct IPv4 connection, idle and ready
    // to run. A run moves the script to Running (the source's run ends when finishScriptedRun is called), after
    // which both reports are in and the state is Ready.
    Q_INVOKABLE void showScriptedDiagnostics();
    // A main window model (no services) whose dialogs are the application's: its openSpeedLimitsCommand opens the
    // real speed limits window. One per test run.
    Q_INVOKABLE QObject* speedLimitsMainModel();
    Q_INVOKABLE void finishScriptedRun();
    int scriptedRuns() const;
    int scriptedCancels() const;

signals:
    void openerResultChanged();
    void scriptChanged();

private:
    struct Script;

    static boost::asio::awaitable<void> OpenAsync(QPointer<DialogsHarness> self, QQuickWindow* window);
    static boost::asio::awaitable<void> OfferAsync(QPointer<DialogsHarness> self, FileOfferDialogViewModel* model);
    void Closed(const QVariant& result);

    UiContext& m_ui;
    std::vector<std::unique_ptr<QObject>> m_models;
    std::unique_ptr<FileOfferDialogViewModel> m_realOffer;
    std::unique_ptr<MainWindowViewModel> m_speedLimitsModel;
    std::shared_ptr<Script> m_script;
    QVariant m_openerResult;
    int m_windowsClosed = 0;
};

}  // namespace brevantix
