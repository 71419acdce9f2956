// The transfer room's controls: pause, resume, a storage retry, and opening what was received.
#include "app/viewmodels/commands.hpp"

#include <filesystem>

#include "app/viewmodels/shell/main_window_view_model.hpp"

namespace brevantix {

CommandBase* MainWindowViewModel::pauseTransferCommand() {
    return LazyCommand(m_pauseTransferCommand, [&] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return PauseTransferAsync(); }, {}, "pause the transfer", this);
    });
}

CommandBase* MainWindowViewModel::resumeTransferCommand() {
    return LazyCommand(m_resumeTransferCommand, [&] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return ResumeTransferAsync(); }, {}, "resume the transfer", this);
    });
}

CommandBase* MainWindowViewModel::retryStorageCommand() {
    return LazyCommand(m_retryStorageCommand, [&] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return RetryStorageAsync(); }, {}, "retry the storage", this);
    });
}

boost::asio::awaitable<void> MainWindowViewModel::OpenReceivedPathAsync() {
    const QString path = m_progress.ReceivedOutputPath;
    if (path.trimmed().isEmpty()) {
        co_return;
    }
    // The file manager is only ever handed a folder: a received file opens the folder that holds it.
    // When no file manager opens, the user still learns where to look.
    const std::filesystem::path item(path.toStdString());
    const QString holder = QString::fromStdString(item.parent_path().string());
    auto opening = OpenFolderAsync(path.toStdString(),
                                   QStringLiteral("Could not open the received item in your file explorer. It is in ") +
                                       holder + QStringLiteral("."));
    co_await std::move(opening);
}

}  // namespace brevantix
