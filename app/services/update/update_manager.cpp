#include "app/services/update/update_manager.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/logging.hpp"
#include "engine/receive/sha256_hex.hpp"

namespace brevantix {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIndexBytes = 1024 * 1024;
constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;
constexpr const char* kStagedFile = "staged.json";

bool VerifySignature(const std::string& publicKey, const std::string& data, const std::string& signatureText) {
    const auto key = Base64DecodeStrict(publicKey);
    const auto signature = Base64DecodeStrict(signatureText.substr(0, signatureText.find_last_not_of(" \r\n") + 1));
    if (!key || key->size() != 32 || !signature || signature->size() != 64) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool IsNewer(const std::string& candidate, const std::string& current) {
    const auto a = ParseUpdateVersion(candidate);
    const auto b = ParseUpdateVersion(current);
    return a && b && *a > *b;
}

std::string Upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool IsSha256Hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string HashFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw IOException("Could not read " + path.string());
    }
    Sha256Hex hash;
    char buffer[65536];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        hash.Update(buffer, static_cast<std::size_t>(file.gcount()));
    }
    return hash.Final();
}

void WriteFileSynced(const fs::path& path, const std::string& bytes, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ThrowErrno("Could not create " + path.string(), errno);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const int err = errno;
            close(fd);
            ThrowErrno("Could not write " + path.string(), err);
        }
        written += static_cast<std::size_t>(count);
    }
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0) {
        ThrowErrno("Could not write " + path.string(), errno);
    }
}

// Replaces `target` by `text` through a temporary file in the same folder.
void ReplaceFile(const fs::path& target, const std::string& text) {
    const fs::path temporary = target.string() + "." + Guid::NewGuid().ToStringN() + ".tmp";
    try {
        WriteFileSynced(temporary, text, 0644);
        fs::rename(temporary, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// Points <root>/current at `target` (relative to the root) in one rename.
void PointCurrentAt(const fs::path& root, const fs::path& target) {
    const fs::path temporary = root / ("current." + Guid::NewGuid().ToStringN() + ".tmp");
    fs::create_directory_symlink(target, temporary);
    std::error_code error;
    fs::rename(temporary, root / "current", error);
    if (error) {
        fs::remove(temporary, error);
        throw IOException("Could not switch to " + target.string());
    }
}

// Switches current to `version`, starts it instead of this process and, when that fails, points current back to
// where it pointed (else to `running`) before the failure goes on.
[[noreturn]] void SwitchAndStart(const fs::path& root, const std::string& version, const std::string& running);

std::optional<std::pair<fs::path, std::string>> LocateInstall(const std::string& executable) {
    std::error_code error;
    const fs::path exe = executable.empty() ? fs::canonical("/proc/self/exe", error) : fs::path(executable);
    if (error || exe.filename() != UpdateManager::ProgramName) {
        return std::nullopt;
    }
    const fs::path versionFolder = exe.parent_path();
    const std::string version = versionFolder.filename().string();
    if (versionFolder.parent_path().filename() != "versions" || !ParseUpdateVersion(version)) {
        return std::nullopt;
    }
    return std::pair{versionFolder.parent_path().parent_path(), version};
}

HttpRequestMessage Get(std::string url) {
    HttpRequestMessage request;
    request.Url = std::move(url);
    return request;
}

[[noreturn]] void StartInstead(const fs::path& program) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::ostringstream text;
    text << cmdline.rdbuf();
    std::vector<std::string> args;
    const std::string all = text.str();
    for (std::size_t start = 0; start < all.size();) {
        const auto end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        start = end == std::string::npos ? all.size() : end + 1;
    }
    if (args.empty()) {
        args.emplace_back();
    }
    args[0] = program.string();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    spdlog::default_logger()->flush();
    // The new program must not inherit our sockets (the single-instance listener) or files.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        spdlog::debug("[Update] Descriptors could not be marked close-on-exec ({}).", errno);
    }
    execv(program.c_str(), argv.data());
    ThrowErrno("Could not start " + program.string(), errno);
}

void SwitchAndStart(const fs::path& root, const std::string& version, const std::string& running) {
    std::error_code error;
    fs::path previous = fs::read_symlink(root / "current", error);
    if (error) {
        previous = fs::path("versions") / running;
    }
    const fs::path program = root / "versions" / version / UpdateManager::ProgramName;
    PointCurrentAt(root, fs::path("versions") / version);
    try {
        StartInstead(program);
    } catch (...) {
        try {
            PointCurrentAt(root, previous);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[Updater] Could not switch back after a failed start.", e);
        }
        throw;
    }
}

// Writes `bytes` whole to `fd`; false (errno set) on failure.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

struct FileDescriptor {
    int Fd = -1;
    ~FileDescriptor() {
        if (Fd >= 0) close(Fd);
    }
    void Close(const fs::path& path) {
        const int fd = std::exchange(Fd, -1);
        if (fsync(fd) != 0) {
            const int err = errno;
            close(fd);
            ThrowErrno("Could not write " + path.string(), err);
        }
        if (close(fd) != 0) ThrowErrno("Could not write " + path.string(), errno);
    }
};

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::optional<std::vector<std::uint64_t>> ParseUpdateVersion(const std::string& text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = std::min(text.find('.', start), text.size());
        const std::string part = text.substr(start, end - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        parts.push_back(std::stoull(part));
        if (end == text.size()) break;
        start = end + 1;
    }
    while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
    return parts;
}

UpdateManager::UpdateManager(std::string feedUrl, std::string channel, std::string publicKey, HttpClientOptions http,
                             std::string executable)
    : m_feedUrl(std::move(feedUrl)),
      m_channel(std::move(channel)),
      m_publicKey(std::move(publicKey)),
      m_http(std::move(http)) {
    if (const auto install = LocateInstall(executable)) {
        m_root = install->first;
        m_currentVersion = install->second;
    }
}

std::optional<fs::path> UpdateManager::StableProgramPath(const std::string& executable) {
    const auto install = LocateInstall(executable);
    std::error_code error;
    if (!install || !fs::is_symlink(install->first / "current", error)) {
        return std::nullopt;
    }
    return install->first / "current" / ProgramName;
}

void UpdateManager::RemoveOldVersions() const {
    if (!m_root) {
        return;
    }
    std::error_code error;
    if (fs::read_symlink(*m_root / "current", error) != fs::path("versions") / m_currentVersion || error) {
        return;
    }
    const auto running = ParseUpdateVersion(m_currentVersion);
    std::vector<std::pair<std::vector<std::uint64_t>, fs::path>> older;
    for (fs::directory_iterator it(*m_root / "versions", error), end; !error && it != end; it.increment(error)) {
        const auto version = ParseUpdateVersion(it->path().filename().string());
        if (version && running && *version < *running && it->is_directory(error)) {
            older.emplace_back(*version, it->path());
        }
    }
    if (older.size() < 2) {
        return;
    }
    std::sort(older.begin(), older.end());
    older.pop_back();  // the previous version stays
    for (const auto& [version, folder] : older) {
        std::error_code removed;
        fs::remove_all(folder, removed);
        if (removed) {
            spdlog::warn("[Updater] Could not remove the old version {}: {}", folder.filename().string(),
                         removed.message());
        } else {
            spdlog::info("[Updater] Removed the old version {}.", folder.filename().string());
        }
    }
}

boost::asio::awaitable<std::optional<UpdateRelease>> UpdateManager::CheckForUpdatesAsync() {
    if (!m_feedUrl.starts_with("https://") || !m_feedUrl.ends_with('/')) {
        throw SecurityException("The update feed must be an https address ending in '/'.");
    }
    HttpClientOptions options = m_http;
    options.MaxResponseBytes = kMaxIndexBytes;
    HttpClient client(options);
    const auto index = co_await client.SendAsync(Get(m_feedUrl + "index.json"));
    const auto signature = co_await client.SendAsync(Get(m_feedUrl + "index.json.sig"));
    if (!index.IsSuccessStatusCode() || !signature.IsSuccessStatusCode()) {
        throw HttpRequestException("The update feed answered " + std::to_string(index.StatusCode) + "/" +
                                   std::to_string(signature.StatusCode) + ".");
    }
    if (!VerifySignature(m_publicKey, index.Content, signature.Content)) {
        throw SecurityException("The update index is not signed by the update key.");
    }
    const JsonValue document = ParseJsonDocument(index.Content);
    if (!document.is_object() || !document.contains("versions") || !document["versions"].is_array()) {
        throw InvalidDataException("The update index has no list of versions.");
    }
    if (!document.contains("channel") || !document["channel"].is_string() ||
        document["channel"].get<std::string>() != m_channel) {
        throw SecurityException("The update index is not for the channel " + m_channel + ".");
    }
    if (!document.contains("expires") || !document["expires"].is_number_integer() ||
        document["expires"].get<std::int64_t>() <= UnixNow()) {
        throw SecurityException("The update index has expired.");
    }
    std::optional<UpdateRelease> newest;
    for (const auto& entry : document["versions"]) {
        if (!entry.is_object() || !entry.contains("version") || !entry["version"].is_string() ||
            !entry.contains("url") || !entry["url"].is_string() || !entry.contains("size") ||
            !entry["size"].is_number_unsigned() || !entry.contains("sha256") || !entry["sha256"].is_string()) {
            throw InvalidDataException("The update index holds a malformed version entry.");
        }
        UpdateRelease release{entry["version"].get<std::string>(), entry["url"].get<std::string>(),
                              entry["size"].get<std::uint64_t>(), entry["sha256"].get<std::string>()};
        if (!ParseUpdateVersion(release.Version) || !IsSha256Hex(release.Sha256) || release.Size == 0 ||
            release.Size > kMaxPackageBytes) {
            throw InvalidDataException("The update index holds a malformed version entry.");
        }
        if (!IsNewer(release.Version, m_currentVersion) || (newest && !IsNewer(release.Version, newest->Version))) {
            continue;
        }
        if (release.Url.find("://") == std::string::npos && !release.Url.starts_with('/')) {
            release.Url = m_feedUrl + release.Url;
        }
        if (!release.Url.starts_with("https://")) {
            throw SecurityException("An update package is not offered over https.");
        }
        release.Sha256 = Upper(release.Sha256);
        newest = std::move(release);
    }
    co_return newest;
}

boost::asio::awaitable<void> UpdateManager::DownloadUpdateAsync(UpdateRelease release,
                                                                std::function<void(int)> progress) {
    if (!m_root) {
        throw InvalidOperationException("This copy is not installed by the updater.");
    }
    HttpClientOptions options = m_http;
    options.MaxResponseBytes = release.Size;
    HttpClient client(options);
    const fs::path versions = *m_root / "versions";
    const fs::path partial = versions / (release.Version + ".partial");
    const fs::path target = versions / release.Version;
    const fs::path file = partial / ProgramName;
    try {
        fs::remove_all(partial);
        fs::create_directories(partial);
        FileDescriptor out{open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)};
        if (out.Fd < 0) {
            ThrowErrno("Could not create " + file.string(), errno);
        }
        // The package goes to disk as it arrives, hashed on the way; the body is never held in memory.
        Sha256Hex hash;
        std::uint64_t received = 0;
        int reported = 0;
        int writeError = 0;
        HttpRequestMessage request = Get(release.Url);
        request.BodySink = [&](std::string_view bytes) {
            if (!WriteAll(out.Fd, bytes)) {
                writeError = errno;
                return false;
            }
            hash.Update(bytes);
            received += bytes.size();
            const int percent = static_cast<int>(received * 100 / release.Size);
            if (percent > reported) {
                reported = percent;
                if (progress) progress(percent);
            }
            return true;
        };
        const auto response = co_await client.SendAsync(std::move(request));
        if (writeError != 0) {
            ThrowErrno("Could not write " + file.string(), writeError);
        }
        if (!response.IsSuccessStatusCode()) {
            throw HttpRequestException("The update package answered " + std::to_string(response.StatusCode) + ".");
        }
        if (received != release.Size || hash.Final() != release.Sha256) {
            throw SecurityException("The update package does not match the signed index.");
        }
        if (fchmod(out.Fd, 0755) != 0) {
            ThrowErrno("Could not write " + file.string(), errno);
        }
        out.Close(file);
        if (fs::exists(target)) {
            fs::remove_all(target);
        }
        fs::rename(partial, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
    ReplaceFile(*m_root / kStagedFile,
                "{\"version\":\"" + release.Version + "\",\"sha256\":\"" + release.Sha256 + "\"}");
}

void UpdateManager::ApplyUpdatesAndRestart(const UpdateRelease& release) {
    if (!m_root) {
        throw InvalidOperationException("This copy is not installed by the updater.");
    }
    const fs::path program = *m_root / "versions" / release.Version / ProgramName;
    if (HashFile(program) != release.Sha256) {
        throw SecurityException("The staged update no longer matches its hash.");
    }
    std::error_code ignored;
    fs::remove(*m_root / kStagedFile, ignored);
    SwitchAndStart(*m_root, release.Version, m_currentVersion);
}

void UpdateManager::RunStartupHook(const std::string& executable) {
    try {
        const auto install = LocateInstall(executable);
        if (!install) {
            return;
        }
        const auto& [root, current] = *install;
        const fs::path marker = root / kStagedFile;
        std::ifstream file(marker, std::ios::binary);
        if (!file) {
            return;
        }
        std::ostringstream text;
        text << file.rdbuf();
        file.close();
        std::error_code ignored;
        fs::remove(marker, ignored);
        const JsonValue staged = ParseJsonDocument(text.str());
        const std::string version = staged.at("version").get<std::string>();
        const std::string sha256 = staged.at("sha256").get<std::string>();
        if (!ParseUpdateVersion(version) || !IsNewer(version, current)) {
            return;
        }
        const fs::path program = root / "versions" / version / ProgramName;
        if (HashFile(program) != Upper(sha256)) {
            spdlog::warn("[Updater] The staged update {} does not match its hash; it was removed.", version);
            fs::remove_all(root / "versions" / version, ignored);
            return;
        }
        spdlog::info("[Updater] Applying the staged update {} at start.", version);
        SwitchAndStart(root, version, current);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Updater] Could not apply the staged update at start.", e);
    }
}

}  // namespace brevantix
