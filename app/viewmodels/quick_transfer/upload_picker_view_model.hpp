#pragma once
// The staged-items control's model: the owner's list of local paths (shared, never copied) with commands that
// call the owner back, so that each screen keeps its own rules for adding, removing and browsing.
#include <QPointer>
#include <QList>
#include <QString>
#include <QUrl>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

class ObjectListModelBase;

// One staged local path, a row of an owner's staged-items list (ObjectListModel<StagedItem>).
class StagedItem final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString path READ path CONSTANT)

public:
    explicit StagedItem(QString path, QObject* parent = nullptr) : QObject(parent), m_path(std::move(path)) {}
    QString path() const { return m_path; }

private:
    QString m_path;
};

// Thread-safety: UI thread only. The items model must outlive the picker.
class UploadPickerViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QObject* items READ items CONSTANT)
    Q_PROPERTY(QString placeholder READ placeholder WRITE setPlaceholder NOTIFY placeholderChanged)
    Q_PROPERTY(bool canEdit READ canEdit WRITE setCanEdit NOTIFY canEditChanged)
    Q_PROPERTY(bool hasItems READ hasItems NOTIFY hasItemsChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY isEmptyChanged)
    Q_PROPERTY(brevantix::CommandBase* removeItemCommand READ removeItemCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* browseFilesCommand READ browseFilesCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* browseFoldersCommand READ browseFoldersCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* clearCommand READ clearCommand CONSTANT)

public:
    using RemoveCallback = std::function<void(const QString& path)>;
    using ClearCallback = std::function<void()>;
    using BrowseCallback = std::function<boost::asio::awaitable<void>()>;
    using AddCallback = std::function<void(const std::vector<std::string>& paths)>;

    static inline const QString kDefaultPlaceholder = QStringLiteral("Drag & drop files or folders here");

    UploadPickerViewModel(ObjectListModelBase& items, RemoveCallback remove, ClearCallback clear,
                          BrowseCallback browseFiles, BrowseCallback browseFolders, UiExecutor executor,
                          QObject* parent = nullptr);
    // With `add`, which takes the local paths dropped on the control (AddItems).
    UploadPickerViewModel(ObjectListModelBase& items, RemoveCallback remove, ClearCallback clear,
                          BrowseCallback browseFiles, BrowseCallback browseFolders, AddCallback add,
                          UiExecutor executor, QObject* parent = nullptr);

    QObject* items() const;
    ObjectListModelBase& Items() const { return m_items; }
    QString placeholder() const { return m_placeholder; }
    void setPlaceholder(const QString& value);
    bool canEdit() const { return m_canEdit; }
    void setCanEdit(bool value);
    bool hasItems() const;
    bool isEmpty() const { return !hasItems(); }

    // Each created on first use, then kept.
    CommandBase* removeItemCommand();
    CommandBase* browseFilesCommand();
    CommandBase* browseFoldersCommand();
    CommandBase* clearCommand();

    // An empty path does nothing.
    void RemoveItem(const QString& path);
    boost::asio::awaitable<void> BrowseFilesAsync();
    boost::asio::awaitable<void> BrowseFoldersAsync();
    void Clear();
    // Hands local paths to the owner's add callback; nothing without one or without paths.
    void AddItems(const std::vector<std::string>& paths);
    // Dropped URLs: those naming no local file are left out.
    Q_INVOKABLE void addDroppedUrls(const QList<QUrl>& urls);

signals:
    void placeholderChanged();
    void canEditChanged();
    void hasItemsChanged();
    void isEmptyChanged();

private:
    void AnnounceCount();

    ObjectListModelBase& m_items;
    RemoveCallback m_remove;
    ClearCallback m_clear;
    BrowseCallback m_browseFiles;
    BrowseCallback m_browseFolders;
    AddCallback m_add;
    UiExecutor m_executor;
    QString m_placeholder = kDefaultPlaceholder;
    bool m_canEdit = true;
    QPointer<CommandBase> m_removeItemCommand;
    QPointer<CommandBase> m_browseFilesCommand;
    QPointer<CommandBase> m_browseFoldersCommand;
    QPointer<CommandBase> m_clearCommand;
};

}  // namespace brevantix
