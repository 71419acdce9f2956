/*
 * Answers line-based requests on a local socket about the elements of the running Qt Quick
 * windows: where an element is, what one of its values is, or when a set of conditions holds.
 * ReadRequests answers lookups at once but stores a wait in m_waits, which pauses that connection.
 * CheckWaits runs after a new wait, after each frame of the main window and on a timer; it answers
 * finished waits and then resumes reading their connections. Elements are looked up by path again
 * on each check, so no item pointer outlives an event.
 */
#include "app/desktop/probe/ui_probe.hpp"

#include <spdlog/spdlog.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <utility>

namespace brevantix {
namespace {

// Bytes, used twice: as the most one readLine call takes, and as the size an unfinished line may
// reach before the connection is dropped.
constexpr qsizetype kMaxRequest = 1024;
// The timer catches changes that draw no frame, and deadlines that pass while nothing is drawn.
constexpr int kRecheckMs = 50;
// The longest a wait may ask for.
constexpr qint64 kMaxWaitMs = 10 * 60 * 1000;
// A wait with the condition painted=1 is answered once two more frames have reached the screen after its other
// conditions hold (so that a screenshot taken next shows the state), or after this long when no frame comes.
constexpr int kFrameGraceMs = 300;

// Depth-first over the visual children; a name written "+NAME" matches only a shown element (of rows made alike,
// the one in use rather than one kept hidden for reuse).
QQuickItem* FindItem(QQuickItem* root, const QString& name) {
    if (root == nullptr) return nullptr;
    const bool shownOnly = name.startsWith(QLatin1Char('+'));
    // isVisible() is the effective visibility, so an item inside a hidden parent does not match a
    // "+" name even if its own flag is set.
    if (shownOnly ? root->objectName() == QStringView(name).sliced(1) && root->isVisible() : root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = FindItem(child, name)) return found;
    }
    return nullptr;
}

// The names of a path "A/B/C"; "\/" stands for a slash inside a name ("TreeRow:Docs\/Inbox/NameText").
QStringList SplitProbePath(const QString& path) {
    // Starts with one empty name so that back() is valid from the first character. "A\/B/C" gives
    // "A/B" and "C"; a backslash before any other character stays as it is.
    QStringList parts{QString()};
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path[i] == QLatin1Char('\\') && i + 1 < path.size() && path[i + 1] == QLatin1Char('/')) {
            parts.back().append(QLatin1Char('/'));
            ++i;
        } else if (path[i] == QLatin1Char('/')) {
            parts.push_back(QString());
        } else {
            parts.back().append(path[i]);
        }
    }
    return parts;
}

// The element at `path` ("A/B/C"): the main window first, then the application's other Qt Quick windows.
QQuickItem* FindPath(QQuickWindow& main, const QString& path) {
    const QStringList parts = SplitProbePath(path);
    // Items have an empty objectName by default, so an empty name, as in "A//B", would match the
    // first unnamed item; such paths find nothing instead.
    if (path.isEmpty() || parts.contains(QString())) return nullptr;
    QList<QQuickWindow*> windows{&main};
    for (QWindow* other : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(other);
        if (quick != nullptr && quick != &main && quick->isVisible()) windows.push_back(quick);
    }
    for (QQuickWindow* window : windows) {
        // A first name equal to the window's objectName stands for its content item; otherwise it
        // is searched for throughout that window.
        QQuickItem* item = parts.first() == window->objectName() ? window->contentItem()
                                                                 : FindItem(window->contentItem(), parts.first());
        // Later names are searched strictly below the item found so far, so "A/A" needs a second A
        // inside the first. The first match of each name is final: if it lacks the next name, the
        // search moves to the next window, not to another item of the same name.
        for (qsizetype i = 1; item != nullptr && i < parts.size(); ++i) {
            QQuickItem* inner = nullptr;
            for (QQuickItem* child : item->childItems()) {
                if ((inner = FindItem(child, parts[i])) != nullptr) break;
            }
            item = inner;
        }
        if (item != nullptr) return item;
    }
    return nullptr;
}

// Whether the element is a masked field (a password box).
bool Masked(const QQuickItem& item) {
    // Mode 0 is TextInput.Normal; every other echo mode counts as masked. Items without the
    // property yield an invalid variant and are not masked.
    const QVariant echoMode = item.property("echoMode");
    return echoMode.isValid() && echoMode.toInt() != 0;
}

// The element's text, empty for a masked field: a password has no text to tell.
QString TextOf(const QQuickItem& item) {
    return Masked(item) ? QString() : item.property("text").toString();
}

// Parents come before their children, and a hidden item cuts off its whole subtree. A control and
// the label inside it each add their text, so the same words can appear twice.
void CollectTexts(const QQuickItem& item, QStringList& texts) {
    if (!item.isVisible()) return;
    if (const QString text = TextOf(item); !text.isEmpty()) texts.push_back(text);
    for (const QQuickItem* child : item.childItems()) CollectTexts(*child, texts);
}

// The fields of the answer line, in order; an element that is not there has only found=0.
QList<std::pair<QString, QString>> Fields(QQuickItem* item) {
    if (item == nullptr) return {{QStringLiteral("found"), QStringLiteral("0")}};
    // x and y are relative to the window's scene, sx and sy to the screen; all are rounded to
    // whole numbers.
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QPointF screen = item->mapToGlobal(QPointF(0, 0));
    const auto number = [](qreal value) { return QString::number(qRound(value)); };
    QList<std::pair<QString, QString>> fields{
        {QStringLiteral("found"), QStringLiteral("1")},
        {QStringLiteral("visible"), item->isVisible() ? QStringLiteral("1") : QStringLiteral("0")},
        {QStringLiteral("enabled"), item->isEnabled() ? QStringLiteral("1") : QStringLiteral("0")},
        {QStringLiteral("x"), number(box.x())},
        {QStringLiteral("y"), number(box.y())},
        {QStringLiteral("width"), number(box.width())},
        {QStringLiteral("height"), number(box.height())},
        {QStringLiteral("sx"), number(screen.x())},
        {QStringLiteral("sy"), number(screen.y())}};
    // A masked field tells only how many characters it holds, a drop area whether a drag is over it.
    if (Masked(*item)) fields.push_back({QStringLiteral("length"), QString::number(item->property("length").toInt())});
    if (const QVariant drag = item->property("containsDrag"); drag.isValid()) {
        fields.push_back({QStringLiteral("drag"), drag.toBool() ? QStringLiteral("1") : QStringLiteral("0")});
    }
    // Stays last: spaces separate the fields and are not escaped, so a reader can take everything
    // after "text=" as the value.
    fields.push_back({QStringLiteral("text"), TextOf(*item)});
    return fields;
}

QByteArray AnswerLine(QQuickItem* item) {
    QStringList parts;
    for (auto [key, value] : Fields(item)) {
        // Backslashes are doubled before newlines are replaced; the other order would double the
        // backslash of the new "\n" as well. A real newline thus arrives as \n and a typed
        // backslash followed by n as \\n, keeping the answer on one line.
        value.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        value.remove(QLatin1Char('\r'));
        parts.push_back(key + QLatin1Char('=') + value);
    }
    return parts.join(QLatin1Char(' ')).toUtf8();
}

// The value a condition reads: a field, "tree", or a property of the element; empty when there is none.
QString ValueOf(QQuickItem* item, const QString& key) {
    // The fixed fields win over properties of the same name: "x" is the rounded scene position,
    // not the item's own x. They also work without an element, where "found" reads 0.
    for (const auto& [field, value] : Fields(item)) {
        if (field == key) return value;
    }
    if (item == nullptr) return {};
    if (key == QLatin1String("tree")) {
        QStringList texts;
        CollectTexts(*item, texts);
        return texts.join(QStringLiteral(" | "));
    }
    // A masked field tells nothing beyond its fixed fields: selected, pre-edit and display texts carry the secret.
    if (Masked(*item)) return {};
    const QVariant value = item->property(key.toUtf8().constData());
    // Written like the fixed flags, so a condition says checked=1, not checked=true.
    if (value.typeId() == QMetaType::Bool) return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return value.isValid() ? value.toString() : QString();
}

struct Condition {
    QString Key;
    QString Op;  // "=", "!=", "~=", "!~=", ">=", "<="
    QString Value;
};

// Splits at the first "=", then looks back for the rest of the operator, so the value may itself
// contain "=". For "text!~=abc" the "=" is at 6, with "~" and "!" before it; keyEnd is 4, which
// gives the key "text", the operator "!~=" and the value "abc". An empty key is refused.
std::optional<Condition> ParseCondition(const QString& text) {
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    if (equals <= 0) return std::nullopt;
    const QChar before = text[equals - 1];
    const bool twoChars = before == QLatin1Char('!') || before == QLatin1Char('~') || before == QLatin1Char('>') ||
                          before == QLatin1Char('<');
    const bool notContains = before == QLatin1Char('~') && equals >= 2 && text[equals - 2] == QLatin1Char('!');
    const qsizetype keyEnd = notContains ? equals - 2 : twoChars ? equals - 1 : equals;
    if (keyEnd <= 0) return std::nullopt;
    return Condition{text.left(keyEnd), text.mid(keyEnd, equals + 1 - keyEnd), text.mid(equals + 1)};
}

bool Holds(QQuickItem* item, const Condition& condition) {
    const QString value = ValueOf(item, condition.Key);
    if (condition.Op == QLatin1String("=")) return value == condition.Value;
    if (condition.Op == QLatin1String("!=")) return value != condition.Value;
    if (condition.Op == QLatin1String("~=")) return value.contains(condition.Value);
    if (condition.Op == QLatin1String("!~=")) return !value.contains(condition.Value);
    bool haveOk = false;
    bool wantOk = false;
    const double have = value.toDouble(&haveOk);
    const double want = condition.Value.toDouble(&wantOk);
    // A missing or non-numeric value fails both comparisons, so width>=0 does not hold for an
    // absent element. The text operators see an empty string there, so text!=Done does hold.
    if (!haveOk || !wantOk) return false;
    return condition.Op == QLatin1String(">=") ? have >= want : have <= want;
}

}  // namespace

// One unanswered wait request. A connection has at most one at a time, and CheckWaits removes it
// once it is answered or its socket is gone.
struct UiProbe::Wait {
    QPointer<QLocalSocket> Socket;
    QString Name;
    std::vector<Condition> Conditions;
    bool Painted = false;
    QDeadlineTimer Deadline;
    std::optional<quint64> HeldAtFrame;  // the frame count when the conditions were first seen to hold
    // Set together with HeldAtFrame and meaningful only while that has a value.
    QDeadlineTimer Grace;
};

UiProbe::UiProbe(QQuickWindow& window, QLocalServer* server) : QObject(&window), m_window(&window) {
    // The probe is a child of the window and now owns the server, so both are destroyed with the
    // window.
    server->setParent(this);
    connect(server, &QLocalServer::newConnection, this, [this, server] {
        // One signal can stand for several pending connections, so the queue is emptied each time.
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { ReadRequests(socket); });
        }
    });
    auto* recheck = new QTimer(this);
    recheck->setInterval(kRecheckMs);
    connect(recheck, &QTimer::timeout, this, &UiProbe::CheckWaits);
    recheck->start();
    // With the threaded render loop frameSwapped is emitted on the render thread; the queued
    // connection keeps m_frames and m_waits on the probe's own thread.
    connect(
        &window, &QQuickWindow::frameSwapped, this,
        [this] {
            ++m_frames;
            CheckWaits();
        },
        Qt::QueuedConnection);
}

UiProbe::~UiProbe() = default;

void UiProbe::ReadRequests(QLocalSocket* socket) {
    const auto waiting = [this, socket] {
        return std::any_of(m_waits.begin(), m_waits.end(),
                           [socket](const auto& wait) { return wait->Socket == socket; });
    };
    // Stopping at an unanswered wait keeps answers in the order of the requests. Lines behind it
    // stay in the socket's buffer until CheckWaits calls this method again.
    while (!waiting() && socket->canReadLine()) {
        const QString request = QString::fromUtf8(socket->readLine(kMaxRequest)).trimmed();
        const QStringList parts = request.split(QLatin1Char('\t'));
        if (parts.size() == 3 && parts.first() == QLatin1String("get")) {
            QString value = m_window ? ValueOf(FindPath(*m_window, parts[1]), parts[2]) : QString();
            value.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
            socket->write(value.remove(QLatin1Char('\r')).toUtf8() + '\n');
            continue;
        }
        // Whatever is neither a complete "get" nor a "wait" is taken as a path, and the answer
        // describes that element.
        if (parts.size() < 3 || parts.first() != QLatin1String("wait")) {
            socket->write((m_window ? Describe(*m_window, request) : QByteArray("found=0")) + '\n');
            continue;
        }
        auto wait = std::make_unique<Wait>();
        wait->Socket = socket;
        wait->Name = parts[2];
        // A wait lasts at least a moment and at most ten minutes; anything else is a malformed request.
        bool numeric = false;
        const qint64 milliseconds = parts[1].toLongLong(&numeric);
        // 900000 is cut to 600000. Text that is no number parses as 0 and becomes 1 here, but the
        // check below still rejects the request.
        wait->Deadline = QDeadlineTimer(std::clamp<qint64>(milliseconds, 1, kMaxWaitMs));
        bool valid = numeric && milliseconds > 0;
        // Conditions start at the fourth part. With none given, the wait counts as holding at
        // once, whether or not the element exists.
        for (qsizetype i = 3; i < parts.size(); ++i) {
            if (parts[i] == QLatin1String("painted=1")) {
                wait->Painted = true;
                continue;
            }
            auto condition = ParseCondition(parts[i]);
            valid = valid && condition.has_value();
            if (condition) wait->Conditions.push_back(std::move(*condition));
        }
        if (!valid) {
            socket->write("invalid condition\n");
            continue;
        }
        m_waits.push_back(std::move(wait));
        // Checking right away answers a condition that already holds without waiting for the
        // timer. This can re-enter ReadRequests for the same socket; the loop then goes on with
        // whatever is left.
        CheckWaits();
    }
    // With no wait pending, the loop ended for lack of a full line, so the buffer holds one
    // unfinished line. Behind a pending wait the backlog may be larger and is left alone.
    if (!waiting() && socket->bytesAvailable() > kMaxRequest) socket->abort();
}

void UiProbe::CheckWaits() {
    if (!m_window) return;
    std::vector<QPointer<QLocalSocket>> answered;
    for (auto it = m_waits.begin(); it != m_waits.end();) {
        Wait& wait = **it;
        if (!wait.Socket) {
            it = m_waits.erase(it);
            continue;
        }
        QQuickItem* item = FindPath(*m_window, wait.Name);
        const bool holds = std::all_of(wait.Conditions.begin(), wait.Conditions.end(),
                                       [item](const Condition& condition) { return Holds(item, condition); });
        // Conditions that stop holding lose their frame count, so painted=1 needs two new frames
        // after they hold again.
        if (!holds) wait.HeldAtFrame.reset();
        if (holds && !wait.HeldAtFrame) {
            wait.HeldAtFrame = m_frames;
            wait.Grace = QDeadlineTimer(kFrameGraceMs);
        }
        // If the conditions first held at frame 120, a painted wait is answered from frame 122 on,
        // or when the grace period ends. HeldAtFrame has a value whenever holds is true.
        const bool shown = holds && (!wait.Painted || m_frames >= *wait.HeldAtFrame + 2 || wait.Grace.hasExpired());
        if (!shown && !wait.Deadline.hasExpired()) {
            // A still scene draws nothing by itself; requesting a repaint makes the next
            // frameSwapped come. An element in another window needs its own request, although only
            // the main window's frames are counted.
            m_window->update();
            if (item != nullptr && item->window() != nullptr) item->window()->update();
            ++it;
            continue;
        }
        // The word depends on the conditions alone: if they hold at the deadline but the frames
        // have not come, the answer is still "ok".
        wait.Socket->write((holds ? QByteArray("ok ") : QByteArray("timeout ")) + AnswerLine(item) + '\n');
        // Reading is put off until the loop ends, because ReadRequests may add to m_waits and
        // invalidate the iterator.
        answered.push_back(wait.Socket);
        it = m_waits.erase(it);
    }
    // Requests that arrived behind an answered wait.
    for (const auto& socket : answered) {
        if (socket) ReadRequests(socket);
    }
}

UiProbe* UiProbe::StartIfRequested(QQuickWindow& window) {
    const QString path = qEnvironmentVariable("BREVANTIX_UI_PROBE_SOCKET");
    if (path.isEmpty()) return nullptr;
    auto* server = new QLocalServer;
    // Must be set before listen(), which creates the socket with these access rights.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        spdlog::warn("[UiProbe] Could not listen on {}: {}", path.toStdString(), server->errorString().toStdString());
        // The server has no parent until the probe's constructor adopts it, so a failed start has
        // to delete it here.
        delete server;
        return nullptr;
    }
    QFile::setPermissions(server->fullServerName(), QFile::ReadOwner | QFile::WriteOwner);  // 0600
    spdlog::info("[UiProbe] Listening.");
    return new UiProbe(window, server);
}

QByteArray UiProbe::Describe(QQuickWindow& window, const QString& name) {
    return AnswerLine(FindPath(window, name));
}

}  // namespace brevantix
