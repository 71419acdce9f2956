#pragma once
// The UI thread's registry of decoded workspace logo thumbnails: each distinct thumbnail (by the SHA-256 of its PNG
// bytes) is decoded once into one shared image, handed out through reference-counted leases. Up to 16 unreferenced
// images stay for reuse, the least recently used going first; images in use are never dropped.
//
// Thread-safety: confined to the UI thread (the thread of the Qt application object); a call from any other
// thread fails with InvalidOperationException.
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace brevantix {

class WorkspaceLogoImages {
public:
    static constexpr std::size_t kUnreferencedKept = 16;

    // One use of a thumbnail's image. Move-only; disposing twice releases once.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Releases; a lease destroyed off the UI thread is logged and keeps its image referenced.
        ~Lease();

        void Dispose() noexcept;
        const std::string& Key() const { return m_key; }
        const QImage& Image() const { return m_image; }

    private:
        friend class WorkspaceLogoImages;
        Lease(std::string key, WorkspaceLogoImages* registry, QImage image)
            : m_key(std::move(key)), m_registry(registry), m_image(std::move(image)) {}

        std::string m_key;
        WorkspaceLogoImages* m_registry = nullptr;  // none once disposed
        QImage m_image;
    };

    WorkspaceLogoImages() = default;
    WorkspaceLogoImages(const WorkspaceLogoImages&) = delete;
    WorkspaceLogoImages& operator=(const WorkspaceLogoImages&) = delete;

    // The process's registry.
    static WorkspaceLogoImages& Shared();

    // A lease on the image of the PNG bytes, decoding them on first use. InvalidDataException when they do not
    // decode.
    Lease Acquire(const std::string& pngBytes);

    // Images held, referenced or not.
    std::size_t Count() const;
    // Leases on the image of `key` (lower-case hex SHA-256 of its PNG bytes); -1 when it is not held.
    int ReferenceCount(const std::string& key) const;

private:
    struct Slot {
        QImage Image;
        int References = 0;
        std::uint64_t LastUse = 0;
    };

    void Release(const std::string& key);
    void Trim();

    std::map<std::string, Slot> m_slots;
    std::uint64_t m_uses = 0;
};

}  // namespace brevantix
