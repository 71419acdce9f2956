// A room from code: creator and joiner meet through the stand-in, exchange offer and answer with loopback
// candidates, race, open the three streams and move a batch; with the direct candidates unreachable the relay
// carries the same batch.
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "tests/e2e/room_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::e2e::room_flow_test {
namespace {

TEST_F(RoomTest, DirectRoomFlowMovesABatchByteIdentical) {
    const fs::path root = MakeBatch();
    JoinRoom();
    ConnectDirect();
    ASSERT_TRUE(Wait(m_client->GotConnectedToPeer.GetTask()));
    ASSERT_TRUE(Wait(m_server->GotConnectedToPeer.GetTask()));
    EXPECT_FALSE(m_client->IsRelayed());
    EXPECT_TRUE(Server::Of(m_server)->IsPromoted());
    EXPECT_EQ(m_client->State(), PeerState::Idle);

    // After the race only the winning local port stays claimed by the client.
    Wait(Client::Of(m_client)->RaceCompletion());
    const auto connection = m_client->Connection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(m_client->PortLeases().Ports(), std::vector<int32_t>{connection->LocalEndPoint().Port});
    EXPECT_EQ(Server::Of(m_server)->CandidateCount(), 1u) << "losing candidates were closed";

    const auto [sent, received] = SendBatch(root);
    EXPECT_EQ(sent, FileTransferStatus::Completed);
    EXPECT_EQ(received, FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "project"), Snapshot(root));
    EXPECT_EQ(m_standIn->ForwardedDatagrams(), 0u) << "nothing went through the relay";
}

TEST_F(RoomTest, BlockedDirectAttemptsFallBackToTheRelayWhichCarriesTheBatchIntact) {
    const fs::path root = MakeBatch();
    JoinRoom();

    // The test switch: every candidate the client races leads to a listener with another certificate, so each
    // attempt fails its handshake.
    quic::QuicListenerOptions decoyOptions;
    decoyOptions.ServerCertificate = quic::SessionCertificate::CreateSelfSigned();
    decoyOptions.ValidateClientCertificate = [](std::span<const uint8_t>) { return true; };
    auto decoy = quic::QuicListener::Bind(Executor(), decoyOptions);
    decoy->Start();
    const uint16_t decoyPort = decoy->LocalEndPoint().Port;
    auto& log = m_log;
    log.Clear();
    ConnectDirect([decoyPort](std::vector<IpEndpoint>& candidates) {
        for (auto& candidate : candidates) candidate.Port = decoyPort;
    });
    EXPECT_FALSE(Wait(m_client->GotConnectedToPeer.GetTask()));
    EXPECT_TRUE(m_joiner.Log->WaitFor([&] {
        return std::find(m_joiner.Log->Disconnects.begin(), m_joiner.Log->Disconnects.end(),
                         std::string(Client::FirewallMessage)) != m_joiner.Log->Disconnects.end();
    }));
    EXPECT_FALSE(log.LinesStartingWith("[Peer] Certificate mismatch!").empty());
    EXPECT_TRUE(m_client->PortLeases().Ports().empty()) << "a failed start releases every port claim";
    EXPECT_FALSE(m_server->GotConnectedToPeer.GetTask().IsCompleted());
    decoy->Close();
    StopPeers();

    ConnectRelay();
    ASSERT_TRUE(Wait(m_server->GotConnectedToPeer.GetTask())) << m_server->RelayFailureReason().value_or("");
    ASSERT_TRUE(Wait(m_client->GotConnectedToPeer.GetTask())) << m_client->RelayFailureReason().value_or("");
    EXPECT_TRUE(m_client->IsRelayed());
    EXPECT_TRUE(m_server->IsRelayed());
    EXPECT_EQ(m_client->RelayFailureReason(), std::nullopt);

    const auto [sent, received] = SendBatch(root);
    EXPECT_EQ(sent, FileTransferStatus::Completed);
    EXPECT_EQ(received, FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "project"), Snapshot(root));
    EXPECT_GT(m_standIn->ForwardedDatagrams(), 40u * 1024 * 1024 / 1500) << "the bytes went through the relay";
}

}  // namespace
}  // namespace brevantix::e2e::room_flow_test
