/*
 * Forwards the commands and drops of the staged-items control to callbacks of the list's owner.
 * The picker never changes the list itself: a callback does, the list model then signals the
 * change, and AnnounceCount() passes it on to the bindings. Any callback may be empty, in which
 * case its action does nothing. The commands are built on first use and run the same public
 * methods that C++ code can call directly.
 */
#include "app/viewmodels/quick_transfer/upload_picker_view_model.hpp"

#include "app/viewmodels/local_paths.hpp"
#include "app/viewmodels/object_list_model.hpp"

namespace brevantix {

// Delegates with an empty AddCallback, so AddItems() and addDroppedUrls() do nothing in a picker
// built this way.
UploadPickerViewModel::UploadPickerViewModel(ObjectListModelBase& items, RemoveCallback remove, ClearCallback clear,
                                             BrowseCallback browseFiles, BrowseCallback browseFolders,
                                             UiExecutor executor, QObject* parent)
    : UploadPickerViewModel(items, std::move(remove), std::move(clear), std::move(browseFiles),
                            std::move(browseFolders), AddCallback{}, executor, parent) {}

UploadPickerViewModel::UploadPickerViewModel(ObjectListModelBase& items, RemoveCallback remove, ClearCallback clear,
                                             BrowseCallback browseFiles, BrowseCallback browseFolders,
                                             AddCallback add, UiExecutor executor, QObject* parent)
    : ViewModelBase(parent),
      m_items(items),
      m_remove(std::move(remove)),
      m_clear(std::move(clear)),
      m_browseFiles(std::move(browseFiles)),
      m_browseFolders(std::move(browseFolders)),
      m_add(std::move(add)),
      m_executor(executor) {
    // Every change of the list, whoever makes it, ends in a changed count or a reset.
    connect(&m_items, &ObjectListModelBase::countChanged, this, &UploadPickerViewModel::AnnounceCount);
    connect(&m_items, &QAbstractItemModel::modelReset, this, &UploadPickerViewModel::AnnounceCount);
    connect(&m_items, &QAbstractItemModel::rowsMoved, this, &UploadPickerViewModel::AnnounceCount);
}

QObject* UploadPickerViewModel::items() const {
    return &m_items;
}

bool UploadPickerViewModel::hasItems() const {
    return m_items.rowCount() > 0;
}

void UploadPickerViewModel::setPlaceholder(const QString& value) {
    SetField(m_placeholder, value, &UploadPickerViewModel::placeholderChanged);
}

void UploadPickerViewModel::setCanEdit(bool value) {
    SetField(m_canEdit, value, &UploadPickerViewModel::canEditChanged);
}

// Both signals go out together because isEmpty is just the negation of hasItems. They are also
// sent when the answer stays the same, for example when a list grows from 2 rows to 3.
void UploadPickerViewModel::AnnounceCount() {
    emit hasItemsChanged();
    emit isEmptyChanged();
}

CommandBase* UploadPickerViewModel::removeItemCommand() {
    // The command is a child of the picker, so the `this` its lambda captures stays valid for as
    // long as the command exists.
    return LazyCommand(m_removeItemCommand, [this] {
        return new RelayCommand([this](const QVariant& path) { RemoveItem(path.toString()); }, {}, this);
    });
}

CommandBase* UploadPickerViewModel::browseFilesCommand() {
    return LazyCommand(m_browseFilesCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return BrowseFilesAsync(); }, {}, "Browse for files", this);
    });
}

CommandBase* UploadPickerViewModel::browseFoldersCommand() {
    return LazyCommand(m_browseFoldersCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return BrowseFoldersAsync(); }, {}, "Browse for folders", this);
    });
}

CommandBase* UploadPickerViewModel::clearCommand() {
    return LazyCommand(m_clearCommand, [this] { return new RelayCommand([this](const QVariant&) { Clear(); }, {}, this); });
}

// QML passes the path as a QVariant; one that holds no text converts to an empty string and ends
// here.
void UploadPickerViewModel::RemoveItem(const QString& path) {
    if (path.isEmpty() || !m_remove) {
        return;
    }
    m_remove(path);
}

// Without a callback the coroutine finishes at once. The callback stays in its member while it
// runs, so the picker must outlive the awaitable if the callback is a coroutine lambda with
// captures.
boost::asio::awaitable<void> UploadPickerViewModel::BrowseFilesAsync() {
    if (m_browseFiles) {
        co_await m_browseFiles();
    }
}

boost::asio::awaitable<void> UploadPickerViewModel::BrowseFoldersAsync() {
    if (m_browseFolders) {
        co_await m_browseFolders();
    }
}

void UploadPickerViewModel::Clear() {
    if (m_clear) {
        m_clear();
    }
}

void UploadPickerViewModel::AddItems(const std::vector<std::string>& paths) {
    if (m_add && !paths.empty()) {
        m_add(paths);
    }
}

// A drop with no local file among its URLs gives an empty list, which AddItems() does not pass on.
void UploadPickerViewModel::addDroppedUrls(const QList<QUrl>& urls) {
    AddItems(ExtractLocalPaths(urls).Paths);
}

}  // namespace brevantix
