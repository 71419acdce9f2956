#pragma once
// HubActivityLogViewModel: the owner's activity log inside the server monitor: filtered pages of the activity store
// and their reconciliation with the shown rows, the unseen counters of every project, the details pane, and the
// manual retries of failed post-transfer webhooks (one entry, or every saved one in scope). The monitor owns it and
// tells it of navigations; what it needs of the monitor it asks through IHubActivityLogHost.
//
// Thread-safety: UI thread only.
#include <QtQml/qqmlregistration.h>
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
#include <vector>

#include "app/viewmodels/hub/page/hub_activity_project_choice.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_server_commands.hpp"

namespace brevantix {

class Clock;
class CommandBase;
class HubActivityItemViewModel;
class HubActivityLogStore;
class HubProjectRepository;
class IHubActivityLogHost;
template <class T>
class ObjectListModel;

// The log's machines (app/machines/hub_activity_machines.hpp).
enum class HistoryState : std::int32_t;
enum class HistoryTrigger : std::int32_t;
enum class DetailsTrigger : std::int32_t;
enum class WebhookRetryState : std::int32_t;
enum class WebhookRetryTrigger : std::int32_t;

class HubActivityLogViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the server monitor")
    Q_PROPERTY(QObject* activity READ activityModel CONSTANT)
    Q_PROPERTY(QObject* selectedActivity READ selectedActivityObject WRITE setSelectedActivityObject NOTIFY
                   selectedActivityChanged)
    Q_PROPERTY(QStringList timeFilters READ timeFilters CONSTANT)
    Q_PROPERTY(QString timeFilter READ timeFilterText WRITE setTimeFilterText NOTIFY timeFilterChanged)
    Q_PROPERTY(QStringList typeFilters READ typeFilters CONSTANT)
    Q_PROPERTY(QString typeFilter READ typeFilterText WRITE setTypeFilterText NOTIFY typeFilterChanged)
    Q_PROPERTY(QStringList severityFilters READ severityFilters CONSTANT)
    Q_PROPERTY(QString severityFilter READ severityFilterText WRITE setSeverityFilterText NOTIFY severityFilterChanged)
    Q_PROPERTY(QStringList clients READ clientsList NOTIFY clientsChanged)
    Q_PROPERTY(QString clientFilter READ clientFilterText WRITE setClientFilterText NOTIFY clientFilterChanged)
    Q_PROPERTY(QString searchText READ searchTextValue WRITE setSearchTextValue NOTIFY searchTextChanged)
    // Each a HubActivityProjectChoice.
    Q_PROPERTY(QVariantList activityProjects READ activityProjectList NOTIFY activityProjectsChanged)
    Q_PROPERTY(QVariant selectedActivityProject READ selectedActivityProjectValue WRITE setSelectedActivityProjectValue
                   NOTIFY selectedActivityProjectChanged)
    Q_PROPERTY(int remainingHistoryRows READ RemainingHistoryRows NOTIFY remainingHistoryRowsChanged)
    Q_PROPERTY(bool hasMoreHistory READ HasMoreHistory NOTIFY hasMoreHistoryChanged)
    Q_PROPERTY(bool isLoadingHistory READ IsLoadingHistory NOTIFY isLoadingHistoryChanged)
    Q_PROPERTY(bool showEmptyHistory READ ShowEmptyHistory NOTIFY showEmptyHistoryChanged)
    Q_PROPERTY(bool isDetailsOpen READ IsDetailsOpen NOTIFY isDetailsOpenChanged)
    Q_PROPERTY(int unseenWarnings READ UnseenWarnings NOTIFY unseenWarningsChanged)
    Q_PROPERTY(int allUnseenWarnings READ AllUnseenWarnings NOTIFY allUnseenWarningsChanged)
    Q_PROPERTY(QString allActivityLabel READ allActivityLabel NOTIFY allActivityLabelChanged)
    Q_PROPERTY(QString allActivitySubtitle READ allActivitySubtitle NOTIFY allActivitySubtitleChanged)
    Q_PROPERTY(bool hasAllActivityErrors READ HasAllActivityErrors NOTIFY allActivityOverviewChanged)
    Q_PROPERTY(bool hasAllActivityWarnings READ HasAllActivityWarnings NOTIFY allActivityOverviewChanged)
    Q_PROPERTY(QString allErrorsTooltip READ allErrorsTooltip NOTIFY allActivityOverviewChanged)
    Q_PROPERTY(QString allWarningsTooltip READ allWarningsTooltip NOTIFY allActivityOverviewChanged)
    Q_PROPERTY(bool hasProjectActivityErrors READ HasProjectActivityErrors NOTIFY projectActivityOverviewChanged)
    Q_PROPERTY(bool hasProjectActivityWarnings READ HasProjectActivityWarnings NOTIFY projectActivityOverviewChanged)
    Q_PROPERTY(QString projectErrorsTooltip READ projectErrorsTooltip NOTIFY projectActivityOverviewChanged)
    Q_PROPERTY(QString projectWarningsTooltip READ projectWarningsTooltip NOTIFY projectActivityOverviewChanged)
    Q_PROPERTY(bool canRetryAllWebhooks READ CanRetryAllWebhooks NOTIFY canRetryAllWebhooksChanged)
    Q_PROPERTY(QString retryAllWebhooksText READ retryAllWebhooksText NOTIFY retryAllWebhooksTextChanged)
    Q_PROPERTY(QString retryAllWebhooksTooltip READ retryAllWebhooksTooltip NOTIFY retryAllWebhooksTooltipChanged)
    Q_PROPERTY(brevantix::CommandBase* refreshActivityCommand READ RefreshActivityCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* loadMoreActivityCommand READ LoadMoreActivityCommand CONSTANT)
    // Parameter: the HubActivityItemViewModel.
    Q_PROPERTY(brevantix::CommandBase* showActivityDetailsCommand READ ShowActivityDetailsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* closeActivityDetailsCommand READ CloseActivityDetailsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* retryAllWebhooksCommand READ RetryAllWebhooksCommand CONSTANT)

public:
    struct Options {
        // The store read; none: the one of the application database.
        std::shared_ptr<HubActivityLogStore> Store;
        // The owner's projects (listed for the project choice); none: not listed.
        std::function<std::shared_ptr<const HubProjectRepository>()> Repository;
        // The UI thread's executor; none: nothing can be loaded.
        std::optional<UiExecutor> Ui;
    };

    static constexpr int kActivityPageSize = 100;
    static constexpr const char* ActivityLoadFailedText =
        "Could not load Activity. Your transfers continue running. Use Refresh to try again.";
    static constexpr const char* AllProjectsChoice = "All projects";
    static constexpr const char* AllClients = "All clients";
    enum class ActivityLoadMode : std::int32_t { Reload = 0, Refresh = 1, LoadMore = 2 };

    HubActivityLogViewModel(Options options, IHubActivityLogHost& host, QObject* parent = nullptr);
    ~HubActivityLogViewModel() override;

    // The clock of the log's times and of the retries' expiry (the machine's until set).
    void SetClock(std::shared_ptr<brevantix::Clock> clock);

    // ---- state
    ObjectListModel<HubActivityItemViewModel>& Activity() const;
    HubActivityItemViewModel* SelectedActivity() const;
    void SetSelectedActivity(HubActivityItemViewModel* row);
    static const std::vector<std::string>& TimeFilters();
    static const std::vector<std::string>& TypeFilters();
    static const std::vector<std::string>& SeverityFilters();
    const std::string& TimeFilter() const;
    void SetTimeFilter(std::string value);
    const std::string& TypeFilter() const;
    void SetTypeFilter(std::string value);
    const std::string& SeverityFilter() const;
    void SetSeverityFilter(std::string value);
    const std::string& ClientFilter() const;
    void SetClientFilter(std::string value);
    const std::string& SearchText() const;
    void SetSearchText(std::string value);
    // "All clients", then every client met in loaded entries, in order of first appearance; never cleared.
    const std::vector<std::string>& Clients() const;
    const std::vector<HubActivityProjectChoice>& ActivityProjects() const;
    const std::optional<HubActivityProjectChoice>& SelectedActivityProject() const;
    void SetSelectedActivityProject(std::optional<HubActivityProjectChoice> choice);
    int RemainingHistoryRows() const;
    bool HasMoreHistory() const { return RemainingHistoryRows() == kActivityPageSize; }
    HistoryState ActivityHistoryState() const;
    bool IsLoadingHistory() const;
    bool ShowEmptyHistory() const;
    bool IsDetailsOpen() const;
    const HubActivityOverview& AllActivityOverview() const;
    const HubActivityOverview& ProjectActivityOverview() const;
    int UnseenWarnings() const;
    int AllUnseenWarnings() const;
    // Unseen important errors plus warnings of one project; 0 when unknown.
    int UnseenActivityCount(const Guid& projectId) const;
    bool HasAllActivityErrors() const { return AllActivityOverview().UnseenErrors > 0; }
    bool HasAllActivityWarnings() const { return AllActivityOverview().UnseenWarnings > 0; }
    bool HasProjectActivityErrors() const { return ProjectActivityOverview().UnseenErrors > 0; }
    bool HasProjectActivityWarnings() const { return ProjectActivityOverview().UnseenWarnings > 0; }
    std::string AllActivitySubtitle() const;
    // "1 error", "2 warnings" (n and the noun, plural unless n is 1).
    static std::string IssueText(int count, std::string_view noun);
    // The unseen issues joined with " · ", else "No recent activity" or "Last event " and its age at `now`.
    static std::string OverviewText(const HubActivityOverview& overview, const DateTimeOffset& now);
    // The last activity or counter refresh started.
    const Task<void>& LastRefreshTask() const;

    // ---- loading
    // The store query of a load in `mode` from the filters at `now`.
    HubActivityQuery BuildActivityQuery(ActivityLoadMode mode, const DateTimeOffset& now) const;
    // Loads the list. `newerOnly` with `version`: skipped when a load that started later covered it.
    boost::asio::awaitable<void> RefreshActivityAsync(ActivityLoadMode mode, bool newerOnly = false,
                                                      std::uint64_t version = 0);
    // Recomputes the overviews and unseen counters; a failure keeps the previous ones.
    boost::asio::awaitable<void> RefreshUnseenAsync();
    // Starts a recount as the last refresh task.
    const Task<void>& StartUnseenRefresh();
    // The hosting service's activity changed.
    void NotifyActivityChanged();
    // A filter changed.
    void ReloadFilter();
    // Every minute: the ages and the expiry of saved webhooks.
    void RefreshActivityAge();
    void ShowActivityDetails(HubActivityItemViewModel* row);
    void CloseActivityDetails();
    CommandBase* RefreshActivityCommand();
    CommandBase* LoadMoreActivityCommand();
    CommandBase* ShowActivityDetailsCommand();
    CommandBase* CloseActivityDetailsCommand();

    // ---- the monitor's navigations
    // Details closed, selection cleared, history reset, list cleared.
    void ResetActivityView();
    // The tab changed, after the monitor stored it.
    void OnActivityTabChanged();
    // The scope changed: the retry texts and commands.
    void OnScopeChanged();
    // The unseen counters of the host's project, after a project change.
    void ApplyProjectUnseen();
    // Rows re-check whether their connection can be inspected.
    void RefreshActivityConnections();
    // The project choice of the view of every project: "All projects" and each project, the first one chosen.
    // False when listing failed or a navigation took over meanwhile.
    boost::asio::awaitable<bool> ListActivityProjectsAsync();
    // Reloads the list and waits for it; a failure is already reported on the list.
    boost::asio::awaitable<void> ReloadAsync();

    // ---- webhook retries
    WebhookRetryState CurrentWebhookRetryState() const;
    bool CanRetryAllWebhooks() const;
    std::string RetryAllWebhooksText() const;
    std::string RetryAllWebhooksTooltip() const;
    int RetriedWebhookCount() const;
    int TotalWebhookRetries() const;
    // One retry of a row's webhook, alone or as part of the running batch.
    boost::asio::awaitable<HubServerCommandResult> RetryPostWebhookAsync(HubActivityItemViewModel& row);
    // Sends the retry command of an entry to the host.
    boost::asio::awaitable<HubServerCommandResult> RequestPostWebhookRetryAsync(HubActivityEntry entry);
    // Retries every saved failed post-transfer webhook in scope, one after the other.
    boost::asio::awaitable<void> RetryAllWebhooks();
    void NotifyWebhookRetryState();
    CommandBase* RetryAllWebhooksCommand();

    // ---- events
    // Around the merge of a refresh into the shown rows.
    Event<> ActivityRefreshStarting;
    Event<> ActivityRefreshCompleted;

    // ---- the views' forms
    QObject* activityModel() const;
    QObject* selectedActivityObject() const;
    void setSelectedActivityObject(QObject* row);
    static QStringList timeFilters();
    static QStringList typeFilters();
    static QStringList severityFilters();
    QString timeFilterText() const;
    void setTimeFilterText(const QString& value);
    QString typeFilterText() const;
    void setTypeFilterText(const QString& value);
    QString severityFilterText() const;
    void setSeverityFilterText(const QString& value);
    QStringList clientsList() const;
    QString clientFilterText() const;
    void setClientFilterText(const QString& value);
    QString searchTextValue() const;
    void setSearchTextValue(const QString& value);
    QVariantList activityProjectList() const;
    QVariant selectedActivityProjectValue() const;
    void setSelectedActivityProjectValue(const QVariant& value);
    QString allActivityLabel() const;
    QString allActivitySubtitle() const;
    QString allErrorsTooltip() const;
    QString allWarningsTooltip() const;
    QString projectErrorsTooltip() const;
    QString projectWarningsTooltip() const;
    QString retryAllWebhooksText() const;
    QString retryAllWebhooksTooltip() const;

signals:
    void selectedActivityChanged();
    void timeFilterChanged();
    void typeFilterChanged();
    void severityFilterChanged();
    void clientsChanged();
    void clientFilterChanged();
    void searchTextChanged();
    void activityProjectsChanged();
    void selectedActivityProjectChanged();
    void remainingHistoryRowsChanged();
    void hasMoreHistoryChanged();
    void isLoadingHistoryChanged();
    void showEmptyHistoryChanged();
    void isDetailsOpenChanged();
    void unseenWarningsChanged();
    void allUnseenWarningsChanged();
    void allActivityLabelChanged();
    void allActivitySubtitleChanged();
    void allActivityOverviewChanged();
    void projectActivityOverviewChanged();
    void canRetryAllWebhooksChanged();
    void retryAllWebhooksTextChanged();
    void retryAllWebhooksTooltipChanged();

private:
    struct State;

    // A row of this log: retried through it, inspected through the host's live connections. Unparented.
    std::unique_ptr<HubActivityItemViewModel> CreateActivityRow(const HubActivityEntry& entry);
    void FireHistory(HistoryTrigger trigger);
    void FireDetails(DetailsTrigger trigger);
    void FireWebhookRetry(WebhookRetryTrigger trigger);
    void ReconcileActivity(const std::vector<HubActivityEntry>& entries, ActivityLoadMode mode);
    void StoreSelectedActivityProject(std::optional<HubActivityProjectChoice> choice);
    void StoreFilter(std::string& field, std::string value, void (HubActivityLogViewModel::*changed)());
    void SetRemainingHistoryRows(int rows);
    void SetAllActivityOverview(const HubActivityOverview& overview);
    void SetProjectActivityOverview(const HubActivityOverview& overview);
    void SetUnseenWarnings(int count);
    void SetAllUnseenWarnings(int count);
    void SetRetriedWebhookCount(int count);
    void SetTotalWebhookRetries(int count);
    // Starts a load as the last refresh task.
    const Task<void>& StartActivityRefresh(ActivityLoadMode mode, bool newerOnly = false, std::uint64_t version = 0);
    // Whether the host of a batch is still the one it started with, and reachable.
    bool HostUnchanged(const std::optional<Guid>& epoch) const;
    UiExecutor Ui() const;

    IHubActivityLogHost& m_host;
    std::unique_ptr<State> m_state;
};

}  // namespace brevantix
