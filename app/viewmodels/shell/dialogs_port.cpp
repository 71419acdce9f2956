// The defaults of the dialogs that not every implementation shows.
#include "app/viewmodels/shell/dialogs_port.hpp"

#include "app/viewmodels/quick_transfer/file_offer_dialog_view_model.hpp"

namespace brevantix {

// Refusing at once gives the offer an answer although no window can ask the user. The cast yields
// null for a null pointer or another type of object, and then the call just completes.
boost::asio::awaitable<void> IDialogs::ShowFileOfferDialogAsync(QObject* viewModel) {
    if (auto* offer = qobject_cast<FileOfferDialogViewModel*>(viewModel)) {
        offer->TryReject();
    }
    co_return;
}

boost::asio::awaitable<void> IDialogs::ShowReceivePolicyNoticeAsync(ReceivePolicyNotice notice) {
    (void)notice;
    co_return;
}

boost::asio::awaitable<std::vector<std::string>> IDialogs::PickPathsAsync(std::string title,
                                                                          std::string rememberedFolder, bool folders) {
    (void)title;
    (void)rememberedFolder;
    (void)folders;
    // The same result as a cancelled picker, so callers need no separate case for it.
    co_return std::vector<std::string>{};
}

boost::asio::awaitable<std::optional<std::string>> IDialogs::PickFolderOverAsync(std::string title,
                                                                                std::string rememberedFolder,
                                                                                QObject* owner) {
    (void)owner;
    // The call is virtual, so it reaches the implementation's own picker. The owner is dropped,
    // and the strings, held by this coroutine, are moved on.
    co_return co_await PickFolderAsync(std::move(title), std::move(rememberedFolder));
}

}  // namespace brevantix
