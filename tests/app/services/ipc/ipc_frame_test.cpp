/*
 * Drives the frame reader and writer over a connected pair of local sockets: a test puts bytes on
 * one end and checks the text, or the IOException message, that a read on the other end gives.
 * Reads run as coroutines on the fixture's pool while the test thread waits for their result, so a
 * frame too big for the socket's buffer has to be written from the pool as well. A reader may hold
 * bytes beyond the frame it returned, so frames sent together must be read through the same
 * reader.
 */
#include "app/services/ipc/ipc_frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "tests/testkit/async_run.hpp"

namespace brevantix::testing {
namespace {

namespace asio = boost::asio;

class IpcFrameTest : public ::testing::Test {
protected:
    IpcFrameTest() : m_reading(m_pool.GetExecutor()), m_writing(m_pool.GetExecutor()) {
        asio::local::connect_pair(m_reading, m_writing);
    }

    void Send(const std::string& bytes) { asio::write(m_writing, asio::buffer(bytes)); }
    void CloseWriter() { m_writing.close(); }
    // For frames larger than the socket's buffer: the write goes on while the test reads.
    // The future is ready when the write has ended, also by failing.
    std::future<void> SendInBackground(std::string bytes) {
        // The asio buffer only points at the bytes, so the completion handler holds the string,
        // and the promise with it, until the write has ended.
        auto held = std::make_shared<std::string>(std::move(bytes));
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        asio::async_write(m_writing, asio::buffer(*held),
                          [held, done](boost::system::error_code, std::size_t) { done->set_value(); });
        return ended;
    }

    std::string Read(IpcFrameReader& reader) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), reader.ReadAsync());
    }
    // The message of the IOException the next read fails with ("" when it succeeds).
    std::string ReadFailure(IpcFrameReader& reader) {
        try {
            Read(reader);
        } catch (const IOException& e) {
            return e.what();
        }
        return {};
    }

    // Declared before the sockets, which are built on its executor and must be destroyed before
    // it.
    WorkerPool m_pool{1};
    LocalSocket m_reading;
    LocalSocket m_writing;
};

TEST_F(IpcFrameTest, LineEndingsAndEmptyFrames) {
    struct Case {
        std::string Wire;
        std::string Text;
    };
    const std::vector<Case> cases = {
        {"Ping\n", "Ping"}, {"Ping\r\n", "Ping"}, {"\n", ""}, {"\r\n", ""},
        {"a\rb\n", "a\rb"},  // only a carriage return right before the terminator is dropped
        {"caf\xC3\xA9\n", "caf\xC3\xA9"},
        {"bad \xFF byte\n", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        // A new reader for each case loses nothing, because each case sends exactly one frame and
        // reads it to its end.
        IpcFrameReader reader(m_reading);
        Send(c.Wire);
        EXPECT_EQ(Read(reader), c.Text) << c.Wire;
    }
}

TEST_F(IpcFrameTest, TwoFramesInOneReadAndFramesAcrossReads) {
    IpcFrameReader reader(m_reading);
    // Both frames, 13 bytes in all, are on the socket before the first read, and the closed writer
    // makes the third read meet the end of the stream.
    Send("first\nsecond\n");
    CloseWriter();
    EXPECT_EQ(Read(reader), "first");
    EXPECT_EQ(Read(reader), "second") << "served from the bytes already read";
    EXPECT_EQ(ReadFailure(reader), IpcFrame::EndedEarlyMessage);
}

TEST_F(IpcFrameTest, CharacterSplitAtTheReadBoundaryDecodesWhole) {
    IpcFrameReader reader(m_reading);
    // "€" (3 bytes) starts at byte 4095: its bytes straddle the first 4096-byte read.
    const std::string text = std::string(IpcFrameReader::BufferBytes - 1, 'x') + "\xE2\x82\xAC" + "tail";
    // The text has 4095 + 3 + 4 = 4102 bytes. A full first read ends after \xE2, so decoding each
    // read by itself would yield replacement characters instead of the euro sign.
    Send(text + "\n");
    EXPECT_EQ(Read(reader), text);
}

TEST_F(IpcFrameTest, SizeLimitCountsEveryByteBeforeTheTerminator) {
    {
        IpcFrameReader reader(m_reading);
        const std::string largest(IpcFrame::MaxTextBytes, 'a');
        // Spawned on the pool because a blocking write here could fill the socket before the read
        // below starts.
        asio::co_spawn(m_pool.GetExecutor(), IpcFrame::WriteAsync(m_writing, largest), asio::detached);
        EXPECT_EQ(Read(reader), largest);
    }
    {
        IpcFrameReader reader(m_reading);
        // MaxTextBytes + 1 bytes stand before the line feed, one more than the frame above that
        // was accepted.
        auto sent = SendInBackground(std::string(IpcFrame::MaxTextBytes, 'a') + "\r\n");
        EXPECT_EQ(ReadFailure(reader), IpcFrame::TooLargeMessage) << "the carriage return counts";
        // The rest of the frame is never read: the write ends only when the reading side goes.
        m_reading.shutdown(LocalSocket::shutdown_both);
        // Keeps the pending write from outliving the sockets it uses.
        sent.wait();
    }
}

TEST_F(IpcFrameTest, StreamEndingBeforeTheTerminator) {
    // A partial frame and an empty stream must fail with the same message. Each pass needs its own
    // socket pair because it closes the writer.
    for (const std::string sent : {"abc", ""}) {
        LocalSocket reading(m_pool.GetExecutor());
        LocalSocket writing(m_pool.GetExecutor());
        asio::local::connect_pair(reading, writing);
        asio::write(writing, asio::buffer(sent));
        writing.close();
        IpcFrameReader reader(reading);
        try {
            testkit::RunAwaitable(m_pool.GetExecutor(), reader.ReadAsync());
            ADD_FAILURE() << "no failure after '" << sent << "'";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), IpcFrame::EndedEarlyMessage);
        }
    }
}

TEST_F(IpcFrameTest, WrittenFrameIsTheTextAndOneLineFeed) {
    testkit::RunAwaitable(m_pool.GetExecutor(), IpcFrame::WriteAsync(m_writing, "HandleLink|x"));
    CloseWriter();
    std::string bytes(64, '\0');
    boost::system::error_code error;
    // The 64-byte buffer is larger than the 13 bytes sent, so the read runs on to the end of the
    // stream. The error overload reports that end instead of throwing, and any extra byte after
    // the line feed would show up in the comparison.
    const std::size_t count = asio::read(m_reading, asio::buffer(bytes), error);
    EXPECT_EQ(bytes.substr(0, count), "HandleLink|x\n");
}

TEST_F(IpcFrameTest, CancelledTokenEndsTheReadBeforeReading) {
    IpcFrameReader reader(m_reading);
    CancellationSource cancelled;
    cancelled.Cancel();
    Send("Ping\n");
    EXPECT_THROW(testkit::RunAwaitable(m_pool.GetExecutor(), reader.ReadAsync(cancelled.Token())),
                 OperationCanceledException);
    // The same reader is used again, so a byte taken by the cancelled call, from the socket or
    // into the reader, would be missed here.
    EXPECT_EQ(Read(reader), "Ping") << "nothing was consumed";
}

}  // namespace
}  // namespace brevantix::testing
