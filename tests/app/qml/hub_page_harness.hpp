#pragma once
// The hub page's side of the Quick Test runner (the context property "HubPageHarness"): a real HubViewModel over a
// migrated temporary database with the real repositories and project editor, hosting answered by a scripted
// runtime, prompts answered by the test, and the clipboard and the help pages recorded.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/task.hpp"

namespace brevantix {

class HubViewModel;
class UiContext;
namespace testkit {
class TempDir;
}

class HubPageHarness final : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("app/viewmodels/hub/page/hub_view_model.hpp")
    Q_PROPERTY(brevantix::HubViewModel* hub READ hub NOTIFY hubChanged)
    // The button the unsaved-changes prompt answers ("Save", "Discard changes", "Cancel").
    Q_PROPERTY(QString unsavedAnswer MEMBER m_unsavedAnswer)
    // The answer of every yes/no question (the delete and Overwrite confirmations).
    Q_PROPERTY(bool confirmAnswer MEMBER m_confirmAnswer)
    // While set, a yes/no question stays open until answerConfirm.
    Q_PROPERTY(bool holdConfirm MEMBER m_holdConfirm)
    Q_PROPERTY(QStringList asked READ asked)
    Q_PROPERTY(QString clipboard READ clipboard)
    Q_PROPERTY(int unsavedPrompts READ unsavedPrompts)

public:
    explicit HubPageHarness(UiContext& ui, QObject* parent = nullptr);
    ~HubPageHarness() override;

    // A fresh page over a fresh database holding the own projects `projects` (by name, each shared with a new
    // code) and the joined hubs `joined` (their codes); signed in or not, with a workspace webhook address or
    // none (empty). The page loads its lists in the background.
    Q_INVOKABLE brevantix::HubViewModel* reset(const QStringList& projects, const QStringList& joined, bool signedIn,
                                               const QString& webhookUrl);
    HubViewModel* hub();
    QStringList asked() const { return m_asked; }
    QString clipboard() const { return m_clipboard; }
    int unsavedPrompts() const { return m_unsavedPrompts; }
    // Stores the project's webhook switch behind the page's back (a second window's save): the page's next write
    // meets a newer revision.
    Q_INVOKABLE void changeWebhookElsewhere(const QString& projectName, bool enabled);

    // What hosting answers when the page asks for a project to be online: `status` (a HubProjectAvailabilityStatus
    // value, 0 online) with the error text `error`.
    Q_INVOKABLE void setAvailability(int status, const QString& error);
    // Signs the page's account in or out (as the main window tells the page).
    Q_INVOKABLE void setSignedIn(bool signedIn);
    // Answers the open yes/no question (holdConfirm).
    Q_INVOKABLE void answerConfirm(bool yes);
    // Whether the page's last selection and project load have settled.
    Q_INVOKABLE bool settled() const;

signals:
    void hubChanged();

private:
    class Dialogs;
    struct State;
    void ReleaseRetired();

    UiContext& m_ui;
    std::unique_ptr<testkit::TempDir> m_template;
    std::unique_ptr<State> m_state;
    std::vector<std::unique_ptr<State>> m_retired;
    std::unique_ptr<Dialogs> m_dialogs;
    QString m_unsavedAnswer = QStringLiteral("Cancel");
    bool m_confirmAnswer = true;
    bool m_holdConfirm = false;
    std::optional<TaskCompletionSource<bool>> m_openQuestion;
    QStringList m_asked;
    QString m_clipboard;
    int m_unsavedPrompts = 0;
};

}  // namespace brevantix
