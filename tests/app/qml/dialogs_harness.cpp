/*
 * Gives QML tests fake window models whose commands mostly record what the view did, and runs the
 * real dialogs over canned data. The harness creates the fakes on request, keeps them and hands
 * them to QML, where a test sets flags and reads back counters and answers. The windows of open
 * and showRealOffer are awaited in coroutines that hold the harness weakly and end in Closed,
 * which publishes the result and the close count together. The diagnostics window instead reads a
 * mutex-guarded Script, shared between its source callbacks and finishScriptedRun, which a test
 * must call to end a pending run.
 */
#include "tests/app/qml/dialogs_harness.hpp"

#include <QIcon>
#include <QImage>
#include <QQmlEngine>
#include <QQuickWindow>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "app/desktop/dialogs/dialogs.hpp"
#include "app/desktop/dialogs/window_host.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/quick_transfer/file_offer_dialog_view_model.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

// ---- FakeOfferViewModel ----

FakeOfferViewModel::FakeOfferViewModel(QObject* parent)
    : QObject(parent),
      m_files(new ObjectListModel<ManifestFileItem>(this)),
      m_previous(new RelayCommand([this](const QVariant&) { --m_currentPage; emit changed(); }, {}, this)),
      m_next(new RelayCommand([this](const QVariant&) { ++m_currentPage; emit changed(); }, {}, this)),
      m_selectFolder(new RelayCommand(
          [this](const QVariant& parameter) {
              m_selectFolderParameter = parameter;
              emit changed();
          },
          {}, this)),
      m_recheck(new RelayCommand([](const QVariant&) {}, {}, this)),
      m_accept(new RelayCommand(
          [this](const QVariant&) {
              // value() gives an empty string for an index outside the list, so an index of -1, as
              // a combo box without a selection reports, answers with "" instead of asserting.
              const QString folder = m_folderOptions.value(m_selectedFolderIndex);
              Answer(folder, true);
          },
          [this](const QVariant&) { return m_canAccept; }, this)),
      m_reject(new RelayCommand([this](const QVariant&) { Answer(QVariant::fromValue(nullptr), false); }, {}, this)) {
    m_folderOptions = {QStringLiteral("/home/user/Downloads"), QStringLiteral("/srv/incoming")};
}

FakeOfferViewModel::~FakeOfferViewModel() = default;

QObject* FakeOfferViewModel::displayedFiles() const {
    // Defined here because the header only forward-declares the list's type, and the conversion to
    // QObject* needs the full one.
    return m_files;
}

// Counts a write even when the index stays the same: writing 0 over 0 raises folderIndexWrites to
// 1 without selectedFolderIndexChanged. That exposes a view that writes back a value it has just
// read.
void FakeOfferViewModel::setSelectedFolderIndex(int index) {
    ++m_folderIndexWrites;
    if (m_selectedFolderIndex != index) {
        m_selectedFolderIndex = index;
        emit selectedFolderIndexChanged();
    }
    emit changed();
}

void FakeOfferViewModel::setCanAccept(bool value) {
    m_canAccept = value;
    // The accept command's condition reads m_canAccept, so the flag must be set before the command
    // asks its listeners to query it again.
    m_accept->RaiseCanExecuteChanged();
    emit changed();
}

// Refills the one list in place, since displayedFiles is a CONSTANT property and a view would not
// notice another object. fillRows(3, 2) gives "page2/first.bin", "folder/file1.bin" and
// "folder/file2.bin" with sizes "1 KB" to "3 KB"; only the first row tells the pages apart.
void FakeOfferViewModel::fillRows(int count, int page) {
    auto& files = static_cast<ObjectListModel<ManifestFileItem>&>(*m_files);
    files.Clear();
    for (int i = 0; i < count; ++i) {
        const QString path = i == 0 ? QStringLiteral("page%1/first.bin").arg(page)
                                    : QStringLiteral("folder/file%1.bin").arg(i);
        files.Append(new ManifestFileItem(path, QStringLiteral("%1 KB").arg(i + 1)));
    }
}

// Sets the index directly instead of through the setter, so folderIndexWrites keeps counting
// outside writes alone.
void FakeOfferViewModel::rebuildFolders(const QStringList& options, int index) {
    m_folderOptions = options;
    emit folderOptionsChanged();
    // Compared only after folderOptionsChanged has been delivered: if the view reacts to the new
    // options by writing 0 while `index` is 1, the difference is seen here and the index is
    // announced again.
    if (m_selectedFolderIndex != index) {
        m_selectedFolderIndex = index;
        emit selectedFolderIndexChanged();
    }
}

void FakeOfferViewModel::TryReject() {
    // Counted on each call, also once the offer is answered, when Answer ignores the refusal.
    ++m_tryRejectCalls;
    emit changed();
    Answer(QVariant::fromValue(nullptr), false);
}

void FakeOfferViewModel::Answer(const QVariant& folder, bool accepted) {
    // The result doubles as the "answered" flag: it starts invalid and becomes a valid list, even
    // for a refusal whose folder is null. The first answer therefore stays, and answered is
    // emitted once at most.
    if (m_result.isValid()) {
        return;
    }
    m_result = QVariantList{folder, accepted};
    emit answered();
}

// ---- FakeSpeedLimitsViewModel ----

FakeSpeedLimitsViewModel::FakeSpeedLimitsViewModel(QObject* parent)
    : QObject(parent), m_save(new RelayCommand(
                           [this](const QVariant& window) {
                               // Yields null when the parameter holds no QObject. The member is a
                               // QPointer, so savedWith also turns null once the window is
                               // destroyed.
                               m_savedWith = window.value<QObject*>();
                               ++m_saves;
                               // Filled by position, so this order must match the fields of
                               // Limits.
                               m_stored = {m_editUploadEnabled, m_editUploadText, m_editUploadUnit,
                                           m_editDownloadEnabled, m_editDownloadText, m_editDownloadUnit};
                               emit changed();
                           },
                           {}, this)) {
    // Starts the edit members equal to the stored limits; without it they would show their own
    // defaults, such as an empty upload text instead of "10".
    beginEdit();
}

QVariantList FakeSpeedLimitsViewModel::stored() const {
    return {m_stored.UploadEnabled,   m_stored.UploadText,   m_stored.UploadUnit,
            m_stored.DownloadEnabled, m_stored.DownloadText, m_stored.DownloadUnit};
}

// Overwrites edits that were not saved, then notifies once, after all six members are consistent.
void FakeSpeedLimitsViewModel::beginEdit() {
    m_editUploadEnabled = m_stored.UploadEnabled;
    m_editUploadText = m_stored.UploadText;
    m_editUploadUnit = m_stored.UploadUnit;
    m_editDownloadEnabled = m_stored.DownloadEnabled;
    m_editDownloadText = m_stored.DownloadText;
    m_editDownloadUnit = m_stored.DownloadUnit;
    emit changed();
}

// ---- FakeDiagnosticsViewModel ----

FakeDiagnosticsViewModel::FakeDiagnosticsViewModel(QObject* parent)
    : QObject(parent),
      m_run(new RelayCommand(
          [this](const QVariant&) {
              // Only counts: isRunning stays as the test set it, so a test moves the window into
              // its running state itself.
              ++m_runs;
              emit changed();
          },
          [this](const QVariant&) { return m_canRun && !m_isRunning; }, this)),
      m_cancel(new RelayCommand(
          [this](const QVariant&) {
              ++m_cancels;
              emit changed();
          },
          [this](const QVariant&) { return m_isRunning; }, this)),
      m_guide(new RelayCommand(
          [this](const QVariant&) {
              ++m_guideOpens;
              emit changed();
          },
          {}, this)) {}

// Both commands depend on this flag, in opposite ways: with canRun true, setting it disables run
// and enables cancel. Both must be told, or a bound button keeps its old state.
void FakeDiagnosticsViewModel::setIsRunning(bool value) {
    m_isRunning = value;
    m_run->RaiseCanExecuteChanged();
    m_cancel->RaiseCanExecuteChanged();
    emit changed();
}

void FakeDiagnosticsViewModel::setCanRun(bool value) {
    m_canRun = value;
    m_run->RaiseCanExecuteChanged();
    emit changed();
}

// ---- DialogsHarness ----

// The scripted diagnostics of one direct IPv4 connection: idle until run; a run is Running until finished, then
// Ready with both reports.
struct DialogsHarness::Script {
    // Guards Snapshot and Run, which the source callbacks and finishScriptedRun both touch. The
    // two counters are atomic instead, so the property getters read them without the lock.
    std::mutex Mutex;
    ConnectionDiagnosticsSnapshot Snapshot;
    // Holds a value only while a run is pending; finishing the run takes it out.
    std::optional<TaskCompletionSource<void>> Run;
    std::atomic<int> Runs{0};
    std::atomic<int> Cancels{0};
};

DialogsHarness::DialogsHarness(UiContext& ui, QObject* parent) : QObject(parent), m_ui(ui) {}

// Defined here because the unique_ptr members need the complete types of their models, which the
// header only forward-declares.
DialogsHarness::~DialogsHarness() = default;

QObject* DialogsHarness::fakeOffer() {
    m_models.push_back(std::make_unique<FakeOfferViewModel>());
    // A parentless object returned from an invokable would otherwise belong to the QML engine,
    // whose garbage collector could delete it while m_models still owns it. The model lives as
    // long as the harness.
    QQmlEngine::setObjectOwnership(m_models.back().get(), QQmlEngine::CppOwnership);
    return m_models.back().get();
}

QObject* DialogsHarness::fakeSpeedLimits() {
    m_models.push_back(std::make_unique<FakeSpeedLimitsViewModel>());
    QQmlEngine::setObjectOwnership(m_models.back().get(), QQmlEngine::CppOwnership);
    return m_models.back().get();
}

QObject* DialogsHarness::fakeDiagnostics() {
    m_models.push_back(std::make_unique<FakeDiagnosticsViewModel>());
    QQmlEngine::setObjectOwnership(m_models.back().get(), QQmlEngine::CppOwnership);
    return m_models.back().get();
}

QObject* DialogsHarness::open(const QString& view, QObject* viewModel) {
    QQuickWindow* window =
        WindowHost::CreateWindow(view, {{QStringLiteral("viewModel"), QVariant::fromValue(viewModel)}});
    // Cleared before the wait starts, so a test does not take the previous window's result for
    // this one's.
    m_openerResult = {};
    emit openerResultChanged();
    // The window is returned while it is still being awaited. The coroutine is static and gets a
    // QPointer, because the harness may be gone when the window closes.
    Spawn(m_ui.GetExecutor(), OpenAsync(QPointer<DialogsHarness>(this), window), "test window");
    return window;
}

void DialogsHarness::destroyLater(QObject* window) const {
    if (auto* quick = qobject_cast<QWindow*>(window)) {
        // Deferred to the event loop, so the QML code making this call can finish before the
        // window goes away.
        quick->deleteLater();
    }
}

bool DialogsHarness::hasApplicationIcon(QObject* window) const {
    auto* quick = qobject_cast<QWindow*>(window);
    return quick != nullptr && !quick->icon().pixmap(16, 16).isNull();
}

boost::asio::awaitable<void> DialogsHarness::OpenAsync(QPointer<DialogsHarness> self, QQuickWindow* window) {
    const QVariant result = co_await WindowHost::ShowAndWaitAsync(window, WindowHost::MainWindow());
    if (self) {
        self->Closed(result);
    }
}

boost::asio::awaitable<void> DialogsHarness::OfferAsync(QPointer<DialogsHarness> self,
                                                        FileOfferDialogViewModel* model) {
    try {
        co_await Dialogs::ShowFileOfferDialogAsync(model);
    } catch (const std::exception&) {
        // A window that went away without closing: what counts is the offer's answer.
    }
    // Must come before `model` is used: the harness owns the model, so a destroyed harness means
    // the pointer is dangling.
    if (!self) co_return;
    const std::optional<FileOfferAnswer> answer = model->Answer().TryGetResult();
    if (!answer) {
        self->Closed(QStringLiteral("unanswered"));
    } else {
        // Path is read only for an accepted answer; a refusal need not carry one.
        self->Closed(answer->Accepted ? QStringLiteral("accepted|") + QString::fromStdString(*answer->Path)
                                      : QStringLiteral("refused"));
    }
}

// Both properties share one signal, so both are updated before it. The counter lets a test see a
// close even when the result is undefined or equals the last one.
void DialogsHarness::Closed(const QVariant& result) {
    m_openerResult = result;
    ++m_windowsClosed;
    emit openerResultChanged();
}

int DialogsHarness::distinctColours(const QString& path) const {
    QImage image;
    if (path.isEmpty() || !image.load(path)) {
        return -1;
    }
    // Brings any source format to one 32-bit QRgb per pixel, which the cast of the scan line below
    // relies on. Alpha is part of the value, so equal colours of different opacity count
    // separately.
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    std::set<QRgb> colours;
    // Both loops stop at 256 colours, so a large screenshot is not scanned in full. A picture of a
    // single colour is read to the end and gives 1.
    for (int y = 0; y < pixels.height() && colours.size() < 256; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width() && colours.size() < 256; ++x) {
            colours.insert(line[x]);
        }
    }
    return static_cast<int>(colours.size());
}

QObject* DialogsHarness::showRealOffer(int files, int markers) {
    NetworkManifest manifest;
    manifest.BatchId = std::string(64, 'b');
    // The distance between markers: 10 files and 3 markers give 3, so markers precede files 0, 3
    // and 6, and the `marked` check stops a fourth at file 9. The lower bound of 1 avoids a modulo
    // by zero when markers outnumber files; 2 files and 5 markers then yield just 2 markers.
    const int every = markers > 0 ? std::max(1, files / markers) : files + 1;
    std::int64_t offset = 0;
    int marked = 0;
    for (int i = 0; i < files; ++i) {
        if (marked < markers && i % every == 0) {
            // A marker is a zero-length entry that begins and ends at the current offset, so the
            // file after it starts at the same place.
            manifest.Files.push_back({"empty" + std::to_string(marked) + "/.BREVANTIX-TEMP", 0, offset, offset, {}});
            ++marked;
        }
        manifest.Files.push_back({"docs/file" + std::to_string(i) + ".txt", 100, offset, offset + 100, {}});
        offset += 100;
    }
    manifest.TotalVirtualBytes = offset;
    FileOfferDialogViewModel::Arguments arguments;
    // Counts the real files without the markers, while the manifest lists both.
    arguments.FileCount = files;
    arguments.TotalBytes = offset;
    arguments.ProposedFolder = "/srv/incoming";
    arguments.ManifestJson = CoreJsonContext::Default().Serialize(manifest);
    arguments.CheckFolder = [](const std::string&, std::int64_t) { return true; };
    arguments.LoadHistory = [] { return std::vector<std::string>{}; };
    arguments.DefaultFolder = "/srv/incoming";
    m_realOffer = std::make_unique<FileOfferDialogViewModel>(std::move(arguments), m_ui.GetExecutor());
    QQmlEngine::setObjectOwnership(m_realOffer.get(), QQmlEngine::CppOwnership);
    m_openerResult = {};
    emit openerResultChanged();
    FileOfferDialogViewModel* model = m_realOffer.get();
    Spawn(m_ui.GetExecutor(), OfferAsync(QPointer<DialogsHarness>(this), model), "test real offer dialog");
    return model;
}

void DialogsHarness::showScriptedDiagnostics() {
    // The callbacks below each hold a reference, so a window still open keeps its own script after
    // a later call replaces m_script; finishScriptedRun acts on the newest.
    auto script = std::make_shared<Script>();
    script->Snapshot.CanRun = true;
    script->Snapshot.Connection = ConnectionLiveFacts{.RelayUsed = false,
                                                      .TransportFamily = "ipv4",
                                                      .LocalIpAddress = "192.0.2.10",
                                                      .RemoteIpAddress = "198.51.100.7"};
    m_script = script;
    QPointer<DialogsHarness> self(this);
    ConnectionDiagnosticsSource source(
        [script] {
            std::lock_guard lock(script->Mutex);
            return script->Snapshot;
        },
        [script, self] {
            std::lock_guard lock(script->Mutex);
            ++script->Runs;
            script->Snapshot.State = ConnectionDiagnosticsState::Running;
            script->Snapshot.CanRun = false;
            script->Snapshot.RunStartedAtUtc = DateTimeOffset{TicksFromUnixMilliseconds(1'700'000'000'000), 0};
            ConnectionDiagnostics local;
            local.InterfaceType = "ethernet";
            script->Snapshot.Local = local;
            // A completion source completes once, so each run needs a new one.
            script->Run.emplace("scripted run");
            // Queued, so the signal is delivered from the harness's event loop and not inside this
            // callback while the mutex is held.
            if (self) QMetaObject::invokeMethod(self, &DialogsHarness::scriptChanged, Qt::QueuedConnection);
            return script->Run->GetTask();
        },
        [script] {
            // Only records the request and reports it as done at once; the snapshot stays Running
            // until finishScriptedRun.
            ++script->Cancels;
            TaskCompletionSource<void> done;
            done.TrySetResult();
            return done.GetTask();
        });
    Spawn(m_ui.GetExecutor(), Dialogs::ShowConnectionDiagnosticsAsync(std::move(source)), "test diagnostics window");
}

QObject* DialogsHarness::speedLimitsMainModel() {
    // Created on first use and kept, so later calls return the same model with whatever state
    // earlier tests left in it.
    if (!m_speedLimitsModel) {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.Dialogs = &Dialogs::Instance();
        m_speedLimitsModel = std::make_unique<MainWindowViewModel>(std::move(options));
        QQmlEngine::setObjectOwnership(m_speedLimitsModel.get(), QQmlEngine::CppOwnership);
    }
    return m_speedLimitsModel.get();
}

void DialogsHarness::finishScriptedRun() {
    if (!m_script) return;
    std::optional<TaskCompletionSource<void>> run;
    {
        std::lock_guard lock(m_script->Mutex);
        ConnectionDiagnostics local;
        local.InterfaceType = "ethernet";
        local.TransportFamily = "ipv4";
        local.PingMedianMs = 12.5;
        local.PingSamples = 5;
        local.NatServer = "nat.test:3478";
        // Copied before the two overrides below, so the remote report shares the transport, sample
        // count and NAT server and differs only in interface and ping, 14.0 ms against 12.5 ms.
        ConnectionDiagnostics remote = local;
        remote.InterfaceType = "wifi";
        remote.PingMedianMs = 14.0;
        m_script->Snapshot.Local = local;
        m_script->Snapshot.Remote = remote;
        m_script->Snapshot.State = ConnectionDiagnosticsState::Ready;
        m_script->Snapshot.CanRun = true;
        // Leaves the script without a pending run, so a second call refreshes the snapshot but
        // completes nothing.
        run.swap(m_script->Run);
    }
    // Completed after the lock is released, because whatever resumes may ask for the snapshot, and
    // locking the same std::mutex again would deadlock. The snapshot is already Ready by then, so
    // it finds both reports.
    if (run) run->TrySetResult();
}

int DialogsHarness::scriptedRuns() const {
    // Zero until showScriptedDiagnostics has made a script; a new script starts counting from zero
    // again.
    return m_script ? m_script->Runs.load() : 0;
}

int DialogsHarness::scriptedCancels() const {
    return m_script ? m_script->Cancels.load() : 0;
}

}  // namespace brevantix
