#pragma once
// What HubViewModel keeps for starting member transfers: the download folders and the upload wizard. Included only
// by the page's own sources.
#include <QPointer>
#include <QStringListModel>

#include <cstdint>
#include <optional>
#include <string>

#include "app/machines/hub_view_machines.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/quick_transfer/upload_picker_view_model.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix {

struct HubViewModel::Starting {
    QStringListModel* Options = nullptr;  // a child of the page, refilled in place
    std::optional<std::string> Selected;
    bool Rebuilding = false;
    std::optional<AppRuntime> Runtime;
    std::uint64_t RefreshGeneration = 0;
    Task<void> RefreshTask;
    HubUploadWizardMachine Wizard;
    ObjectListModel<StagedItem>* Staged = nullptr;  // a child of the page
    UploadPickerViewModel* Picker = nullptr;        // made on first use, a child of the page
    QPointer<CommandBase> SelectFolderCommand;
    QPointer<CommandBase> DownloadCommand;
    QPointer<CommandBase> OpenWizardCommand;
    QPointer<CommandBase> CloseWizardCommand;
    QPointer<CommandBase> SubmitCommand;
};

}  // namespace brevantix
