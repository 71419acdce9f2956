// Asks the application's UI probe about elements: ui_probe_query SOCKET NAME... prints one answer line per name.
// Exit status 1 when the probe cannot be reached or does not answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOCKET NAME...\n", argv[0]);
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "socket path too long\n");
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        return 1;
    }
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    for (int i = 2; i < argc; ++i) {
        const std::string request = std::string(argv[i]) + "\n";
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
        std::string line;
        char c = 0;
        while (true) {
            const ssize_t got = read(fd, &c, 1);
            if (got <= 0) {
                std::fprintf(stderr, "no answer for %s\n", argv[i]);
                return 1;
            }
            if (c == '\n') break;
            line += c;
        }
        std::printf("%s\n", line.c_str());
    }
    close(fd);
    return 0;
}
