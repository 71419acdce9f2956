#include "app/viewmodels/ui_executor.hpp"

#include <QThread>
#include <atomic>
#include <cstring>
#include <new>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

class UiExecutorTest : public testkit::UiTest {};

TEST_F(UiExecutorTest, FlowResumesOnTheUiThreadAfterWorkerAndBlockingWork) {
    WorkerPool workers(2);
    QThread* const uiThread = QThread::currentThread();
    std::vector<bool> onUiThread;
    QThread* workerThread = nullptr;
    bool done = false;
    // The closure outlives the coroutine, which reads its captures.
    auto flow = [&]() -> boost::asio::awaitable<void> {
        onUiThread.push_back(QThread::currentThread() == uiThread);
        // Work on the worker pool, completing a task there.
        TaskCompletionSource<int> result;
        boost::asio::post(workers.GetExecutor(), [&, result]() mutable {
            workerThread = QThread::currentThread();
            result.TrySetResult(7);
        });
        EXPECT_EQ(co_await result.GetTask().WaitAsync(), 7);
        onUiThread.push_back(QThread::currentThread() == uiThread);
        EXPECT_EQ(co_await RunBlocking([] { return 5; }), 5);
        onUiThread.push_back(QThread::currentThread() == uiThread);
        co_await Clock::System()->DelayAsync(std::chrono::milliseconds(1), {});
        onUiThread.push_back(QThread::currentThread() == uiThread);
        done = true;
    };
    Spawn(Executor(), flow(), "ui flow");
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_EQ(onUiThread, std::vector<bool>(4, true));
    EXPECT_NE(workerThread, uiThread);
}

TEST_F(UiExecutorTest, EventsPostedFromWorkerThreadsRunOnTheUiThreadInOrder) {
    QtUiDispatcher dispatcher(Ui());
    EXPECT_TRUE(dispatcher.IsUiThread());
    std::vector<int> seen;
    std::atomic<bool> offThread{false};
    std::thread engine([&] {
        offThread = !dispatcher.IsUiThread();
        for (int i = 0; i < 200; ++i) {
            if (i % 2 == 0) {
                dispatcher.Post([&seen, i] { seen.push_back(i); });
            } else {
                Executor().execute([&seen, i] { seen.push_back(i); });
            }
        }
    });
    engine.join();
    EXPECT_TRUE(offThread);
    EXPECT_TRUE(seen.empty()) << "posting never runs inline";
    ASSERT_TRUE(PumpUntil([&] { return seen.size() == 200; }));
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(seen[i], i);
    }
}

TEST_F(UiExecutorTest, InvokeRunsInlineOnTheUiThreadAndWaitsFromAWorker) {
    QtUiDispatcher dispatcher(Ui());
    int calls = 0;
    dispatcher.Invoke([&] { ++calls; });
    EXPECT_EQ(calls, 1) << "inline on the UI thread";

    std::atomic<int> result{0};
    std::atomic<bool> rethrown{false};
    std::atomic<bool> finished{false};
    QThread* const uiThread = QThread::currentThread();
    std::thread worker([&] {
        result = dispatcher.InvokeResult([&] { return QThread::currentThread() == uiThread ? 42 : -1; });
        try {
            dispatcher.Invoke([] { throw InvalidDataException("bad row"); });
        } catch (const InvalidDataException&) {
            rethrown = true;
        }
        finished = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(rethrown);
}

TEST_F(UiExecutorTest, FailingFlowIsLoggedNotLost) {
    testkit::LogCapture log;
    bool reached = false;
    auto flow = [&]() -> boost::asio::awaitable<void> {
        co_await RunBlocking([] {});
        reached = true;
        throw InvalidDataException("the offer was malformed");
    };
    Spawn(Executor(), flow(), "apply offer");
    // The failure is logged by the flow's completion, a job of its own on the UI thread: the loop runs meanwhile.
    ASSERT_TRUE(PumpUntil([&] { return reached && !log.LinesStartingWith("[Async] apply offer failed").empty(); }));
    EXPECT_NE(log.LinesStartingWith("[Async] apply offer failed")[0].find("the offer was malformed"),
              std::string::npos);
}

TEST_F(UiExecutorTest, QueuedWorkIsDroppedWhenTheContextIsDestroyed) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    Executor().execute([&ran, alive = std::move(alive)] { ran = true; });
    DestroyUi();
    EXPECT_TRUE(watch.expired()) << "the job was destroyed with the context";
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// Engine threads may outlive the UI's context: at exit the worker pools stop after the window's context is gone, and
// a peer that disconnects then still posts through the executor or dispatcher it was given.
TEST_F(UiExecutorTest, WorkPostedAfterTheContextIsGoneIsDroppedUnrun) {
    // The context lives in storage of the test's own, wiped once the context is destroyed: a post that still
    // reached the context would find nothing of it left.
    alignas(UiContext) unsigned char storage[sizeof(UiContext)];
    auto* context = new (storage) UiContext();
    const UiExecutor executor = context->GetExecutor();
    QtUiDispatcher dispatcher(*context);
    context->~UiContext();
    std::memset(storage, 0, sizeof storage);

    bool ran = false;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::thread poster([&, alive] {
        executor.execute([&ran, alive] { ran = true; });
        dispatcher.Post([&ran, alive] { ran = true; });
        EXPECT_FALSE(dispatcher.IsUiThread());
    });
    poster.join();
    alive.reset();
    ASSERT_TRUE(watch.expired()) << "the jobs were destroyed, not kept";
    EXPECT_TRUE(dispatcher.IsUiThread());
    // Waiting from another thread for work on the UI ends at once instead of hanging.
    std::thread waiter([&] { EXPECT_THROW(dispatcher.Invoke([&ran] { ran = true; }), InvalidOperationException); });
    waiter.join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// A job that records the thread that destroys it.
struct DestroyProbe final : detail::UiJob {
    explicit DestroyProbe(std::thread::id* destroyedOn) : DestroyedOn(destroyedOn) {}
    ~DestroyProbe() override { *DestroyedOn = std::this_thread::get_id(); }
    void Run() override {}
    std::thread::id* DestroyedOn;
};

// Posts a probe from a thread of its own while the context's services shut down.
struct PostDuringShutdown final : boost::asio::execution_context::service {
    static inline boost::asio::execution_context::id id;
    explicit PostDuringShutdown(boost::asio::execution_context& context) : service(context) {}
    void shutdown() override {
        auto& ui = static_cast<UiContext&>(context());
        std::thread poster([&] {
            *Poster = std::this_thread::get_id();
            ui.Post(std::make_unique<DestroyProbe>(DestroyedOn));
        });
        poster.join();
    }
    std::thread::id* Poster = nullptr;
    std::thread::id* DestroyedOn = nullptr;
};

// A job posted from another thread while the context shuts down is destroyed by the context on the UI thread, not
// inside the poster: a waiter posts its completion under its own lock, and the dropped coroutine's cleanup then takes
// the waiters' registry lock, which the shutdown holds while it waits for that waiter (the deadlock of a torn-down
// offer dialog whose folder check finished just then).
TEST_F(UiExecutorTest, WorkPostedDuringTheShutdownIsDestroyedOnTheUiThread) {
    std::thread::id poster;
    std::thread::id destroyedOn;
    auto& service = boost::asio::use_service<PostDuringShutdown>(Ui());
    service.Poster = &poster;
    service.DestroyedOn = &destroyedOn;
    DestroyUi();
    EXPECT_NE(poster, std::thread::id());
    EXPECT_NE(poster, std::this_thread::get_id());
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace brevantix
