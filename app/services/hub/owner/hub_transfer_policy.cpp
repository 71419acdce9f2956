/*
 * Builds the webhook policy of one project from the stored account record and the project's own
 * switch, and renders it for logs with the URL and e-mail masked. An unreadable record is logged
 * at debug level and then treated like an absent one, so the caller gets the default policy with
 * webhooks off.
 */
#include "app/services/hub/owner/hub_transfer_policy.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <new>

#include "app/utils/small_stores.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

HubTransferPolicy HubTransferPolicy::ForProject(const HubProject& project,
                                                const std::optional<std::string>& connectionString) {
    std::optional<AccountRecord> record;
    try {
        record = AccountRecordStore::Load(connectionString);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so without this handler the next one would
        // take memory exhaustion for an unreadable record.
        throw;
    } catch (const std::exception& e) {
        spdlog::debug("[HubRuntime] The account record could not be read for the transfer policy.\n{}",
                      DescribeException(e));
    }
    HubTransferPolicy policy;
    if (!record) {
        return policy;
    }
    policy.OwnerEmail = record->CachedEmail;
    std::optional<std::string> url;
    if (record->Workspace && record->Workspace->Settings) {
        url = record->Workspace->Settings->WebhookUrl;
    }
    policy.WebhookUrl = url;
    // The URL is kept even when webhooks end up off: a URL of two spaces with the project switch
    // on gives WebhookEnabled false and WebhookUrl still set.
    policy.WebhookEnabled = !IsBlank(url) && project.WebhookEnabled;
    return policy;
}

std::string ToString(const HubTransferPolicy& policy) {
    return std::string("HubTransferPolicy { WebhookEnabled = ") + (policy.WebhookEnabled ? "True" : "False") +
           ", WebhookUrl = " + (policy.WebhookUrl ? "<set>" : "<none>") +
           ", OwnerEmail = " + (policy.OwnerEmail ? "<set>" : "<none>") + " }";
}

}  // namespace brevantix
