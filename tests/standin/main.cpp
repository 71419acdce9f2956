// Starts the stand-in service by hand: brevantix-standin [--port N] [--token T:USERID:EMAIL:WSID:WSNAME[:audit]]
// [--refuse T:STATUS] [--hub CODE:OWNERTOKEN] [--expiry SECONDS]. Runs until SIGINT or SIGTERM.
#include "tests/standin/standin.hpp"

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
                 "[--refuse T:STATUS] [--hub CODE:OWNERTOKEN] [--expiry SECONDS]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brevantix::standin;
    Options options;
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
            } else if (arg == "--hub" && parts.size() == 2) {
                options.HubProjects[parts[0]] = parts[1];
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
    StandIn standIn(options);
    std::printf("stand-in listening on %s (HTTP latch and control on %s, UDP relay on 127.0.0.1:%u)\n",
                standIn.WsBase().c_str(), standIn.HttpBase().c_str(), standIn.RelayPort());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    standIn.Stop();
    return 0;
}
