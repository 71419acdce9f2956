// Asks the application's UI probe about elements:
//   ui_probe_query SOCKET NAME...                      prints one answer line per name
//   ui_probe_query SOCKET --wait SECONDS NAME [CONDITION...]
//                                                      waits (in the probe) until the conditions hold; prints the
//                                                      answer line and exits 0, or 3 when the time ran out
//   ui_probe_query SOCKET --get NAME KEY               prints the value a condition on KEY reads
// Exit status 1 when the probe cannot be reached or does not answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool Ask(int fd, const std::string& request, std::string& line) {
    const std::string data = request + "\n";
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
    line.clear();
    char c = 0;
    while (true) {
        const ssize_t got = read(fd, &c, 1);
        if (got <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOCKET NAME... | --wait SECONDS NAME [CONDITION...] | --get NAME KEY\n",
                     argv[0]);
        return 2;
    }
    const bool wait = std::strcmp(argv[2], "--wait") == 0;
    const bool get = std::strcmp(argv[2], "--get") == 0;
    if ((wait && argc < 5) || (get && argc != 5)) {
        std::fprintf(stderr, "--wait needs SECONDS and NAME, --get NAME and KEY\n");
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
    const long seconds = wait ? std::strtol(argv[3], nullptr, 10) : 0;
    timeval timeout{10 + seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string line;
    if (wait) {
        // One request: "wait", the limit in milliseconds, the name and the conditions, separated by tabs.
        std::string request = "wait\t" + std::to_string(seconds * 1000);
        for (int i = 4; i < argc; ++i) request += std::string("\t") + argv[i];
        if (!Ask(fd, request, line)) {
            std::fprintf(stderr, "no answer for %s\n", argv[4]);
            return 1;
        }
        std::printf("%s\n", line.c_str());
        close(fd);
        return line.rfind("ok ", 0) == 0 ? 0 : 3;
    }
    if (get) {
        if (!Ask(fd, std::string("get\t") + argv[3] + "\t" + argv[4], line)) {
            std::fprintf(stderr, "no answer for %s\n", argv[3]);
            return 1;
        }
        std::printf("%s\n", line.c_str());
        close(fd);
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (!Ask(fd, argv[i], line)) {
            std::fprintf(stderr, "no answer for %s\n", argv[i]);
            return 1;
        }
        std::printf("%s\n", line.c_str());
    }
    close(fd);
    return 0;
}
