#pragma once
// HubTransferPolicy: the workspace webhook settings that apply to the transfers of one hosted project.
#include <optional>
#include <string>

namespace brevantix {

struct HubProject;

struct HubTransferPolicy {
    bool WebhookEnabled = false;
    std::optional<std::string> WebhookUrl;
    // The owner's signed-in e-mail, reported as the receiver of uploads.
    std::optional<std::string> OwnerEmail;

    // From the stored account record (none stored, or unreadable, counts as none): webhooks run when the project
    // has them switched on and the workspace has a non-blank webhook URL.
    static HubTransferPolicy ForProject(const HubProject& project,
                                        const std::optional<std::string>& connectionString = std::nullopt);
    bool operator==(const HubTransferPolicy&) const = default;
};

// "HubTransferPolicy { WebhookEnabled = …, WebhookUrl = …, OwnerEmail = … }" for logs: the URL and the e-mail
// show only whether they are set.
std::string ToString(const HubTransferPolicy& policy);

}  // namespace brevantix
