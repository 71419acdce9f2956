#pragma once
// The joined hub page's side of the Quick Test runner (the context property "JoinedHarness"): a real hub page
// model over a migrated temporary database with the hub "Alpha" joined, whose visitor sessions are scripted
// (FakeVisitorSession): the tests move the session through its states, give it an owner, a catalog they describe
// and a peer that carries files, and run hub transfers through it to any outcome.
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <memory>

namespace brevantix {

class HubViewModel;
class UiContext;
namespace storetest {
class TempDatabase;
}

class JoinedHubHarness final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int overwriteQuestions READ overwriteQuestions)

public:
    explicit JoinedHubHarness(UiContext& ui, QObject* parent = nullptr);
    ~JoinedHubHarness() override;

    // A fresh page over a fresh database holding one joined hub named `name` (empty: "Studio Delivery"), made by
    // `creatorEmail` (empty: unknown), and `pending` saved downloads of it ready to resume; nothing is selected yet.
    // The page is owned by the harness.
    Q_INVOKABLE QObject* reset(int pending = 0, const QString& name = {}, const QString& creatorEmail = {});
    // Selects "Alpha" (its session reports OpeningSignaling).
    Q_INVOKABLE void select();
    // The current session reports `state` (a HubVisitorState value) from a worker thread.
    Q_INVOKABLE void report(int state);
    Q_INVOKABLE void setRefusal(const QString& message);
    Q_INVOKABLE void setRelay(bool relay);
    // The owner the session accepted: in the user's workspace ("same"), in another ("other"), or without one
    // ("none"); the user's account is in workspace 7.
    Q_INVOKABLE void setOwner(const QString& workspace);
    // A catalog of folders (token "" the root): {token: [entry, ...]}, an entry {name, folder, upload, download,
    // children (folder has children), size}, served `pageSize` entries a page (0: 250); the session browses it
    // over a peer that carries files.
    Q_INVOKABLE void browse(const QVariantMap& folders, int pageSize = 0);
    Q_INVOKABLE void setFolder(const QString& token, const QVariantList& entries);
    // Listing requests wait until released; a failing catalog answers every request with `message`.
    Q_INVOKABLE void holdCatalog();
    Q_INVOKABLE void releaseCatalog();
    Q_INVOKABLE void failCatalog(const QString& message);
    Q_INVOKABLE int catalogRequests() const;
    // Starts a download of one file into a temporary folder; its run is the session's last.
    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void progress(double bytes, double total);
    // Ends the last run: "completed", or "failed" with `detail`.
    Q_INVOKABLE void finishRun(const QString& outcome, const QString& detail = {});
    Q_INVOKABLE bool attemptSettled() const;
    // The runs the session was asked for so far.
    Q_INVOKABLE int runCount() const;
    Q_INVOKABLE QStringList transferCalls() const;
    Q_INVOKABLE int sessionCount() const;
    Q_INVOKABLE QStringList stagedPaths() const;
    // The page's question before the Overwrite save mode stays open until answered here.
    Q_INVOKABLE void answerOverwrite(bool confirmed);
    int overwriteQuestions() const { return m_overwriteQuestions; }

private:
    struct State;

    UiContext& m_ui;
    std::unique_ptr<storetest::TempDatabase> m_template;
    std::unique_ptr<State> m_state;
    int m_overwriteQuestions = 0;
};

}  // namespace brevantix
