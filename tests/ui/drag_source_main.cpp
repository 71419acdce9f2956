// A tiny window that offers files for dragging, for the drop tests under Xvfb:
//   brevantix_drag_source PATH...
// It shows a 160 x 120 window titled "Brevantix drag source" at the screen's top-left corner and prints "ready" once
// shown. A press and a move with the left button start a drag of the paths as file URLs, in the given order (it
// prints "dragging"); when the drag ends it prints "dropped action=N" (N the Qt drop action, 0 when refused) and
// exits 0.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>

namespace {

class DragSource final : public QWidget {
public:
    explicit DragSource(QList<QUrl> urls) : m_urls(std::move(urls)) {
        setWindowTitle(QStringLiteral("Brevantix drag source"));
        setFixedSize(160, 120);
        move(0, 0);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) m_pressAt = event->position().toPoint();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton) || m_dragging) return;
        if ((event->position().toPoint() - m_pressAt).manhattanLength() < QApplication::startDragDistance()) return;
        m_dragging = true;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(m_urls);
        drag->setMimeData(data);
        std::printf("dragging\n");
        std::fflush(stdout);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("dropped action=%d\n", static_cast<int>(action));
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QApplication::quit);
    }
    void showEvent(QShowEvent*) override {
        std::printf("ready\n");
        std::fflush(stdout);
    }

private:
    QList<QUrl> m_urls;
    QPoint m_pressAt;
    bool m_dragging = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i) urls.push_back(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
    DragSource source(urls);
    source.show();
    return application.exec();
}
