// Starts the stand-in service by hand: brevantix-standin [--port N] [--token T:USERID:EMAIL:WSID:WSNAME[:audit]]
// [--refuse T:STATUS] [--expiry SECONDS] [--account EMAIL:PASSWORD[:OTP]].
// An account whose e-mail is also that of a --token identity gets that token from generate-token, so that a
// signed-in application reaches the signaling service as that identity. Runs until SIGINT or SIGTERM.
#include "tests/standin/account_api.hpp"
#include "tests/standin/standin.hpp"
#include "tests/standin/webhook_endpoint.hpp"

#include <cstdlib>
#include <fstream>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace {

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ':')) parts.push_back(part);
    return parts;
}

int Usage() {
    std::cerr << "usage: brevantix-standin [--port N] [--token T:USERID:EMAIL:WSID:WSNAME[:audit]] "
                 "[--refuse T:STATUS] [--expiry SECONDS] [--account EMAIL:PASSWORD[:OTP]]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brevantix::standin;
    Options options;
    std::vector<StandInAccount> accounts;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (i + 1 >= argc) return Usage();
            std::string value = argv[++i];
            auto parts = Split(value);
            if (arg == "--port") {
                options.Port = static_cast<uint16_t>(std::stoi(value));
            } else if (arg == "--token" && parts.size() >= 5) {
                options.Tokens[parts[0]] = Identity{std::stoi(parts[1]), parts[2], std::stoi(parts[3]), parts[4],
                                                    parts.size() > 5 && parts[5] == "audit", ""};
            } else if (arg == "--refuse" && parts.size() == 2) {
                options.RefusedTokens[parts[0]] = std::stoi(parts[1]);
            } else if (arg == "--account" && (parts.size() == 2 || parts.size() == 3)) {
                accounts.push_back(StandInAccount{parts[0], parts[1], parts.size() == 3 ? parts[2] : "", "", ""});
            } else if (arg == "--expiry") {
                options.RoomExpirySeconds = std::stoi(value);
            } else {
                return Usage();
            }
        }
    } catch (const std::exception&) {
        return Usage();
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the service thread starts
    auto accountApi = std::make_shared<AccountApi>(accounts);
    for (const auto& [token, identity] : options.Tokens) accountApi->SetSignalingToken(identity.Email, token);
    options.Routes.push_back(accountApi);
    options.Routes.push_back(std::make_shared<WebhookEndpoint>());
    StandIn standIn(options);
    std::printf("stand-in listening on %s (HTTP latch and control on %s, UDP relay on 127.0.0.1:%u)\n",
                standIn.WsBase().c_str(), standIn.HttpBase().c_str(), standIn.RelayPort());
    // The account API over TLS, with a certificate made now; its PEM is the CA file to trust.
    const TestCertificate certificate = MakeTestCertificate({"localhost"}, {"127.0.0.1"});
    TlsFront front(certificate.CertificatePem, certificate.PrivateKeyPem, standIn.Port());
    const char* tmp = std::getenv("TMPDIR");
    const std::string caFile = std::string(tmp && *tmp ? tmp : "/tmp") + "/brevantix-standin-" +
                               std::to_string(front.Port()) + ".pem";
    std::ofstream(caFile) << certificate.CertificatePem;
    std::printf("account API on https://127.0.0.1:%u/api/ (CA file %s)\n", front.Port(), caFile.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    standIn.Stop();
    return 0;
}
