/*
 * Decodes PNG bytes into images keyed by their hash and counts the leases on them. Acquire finds
 * or makes the slot, raises its count and stamps it; a lease gives its reference back through
 * Release. Both finish in Trim, which picks idle slots to drop by their stamps.
 */
#include "app/desktop/branding/workspace_logo_images.hpp"

#include <spdlog/spdlog.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <utility>

#include "engine/core/errors.hpp"
#include "engine/receive/audit/audit_signing.hpp"

namespace brevantix {

namespace {

// Also throws when no application object exists, since there is no UI thread to compare with then.
void RequireUiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread()) {
        throw InvalidOperationException(
            "The calling thread cannot access this object because a different thread owns it.");
    }
}

}  // namespace

// The source loses its registry, so its destructor releases nothing and the reference is moved,
// not doubled.
WorkspaceLogoImages::Lease::Lease(Lease&& other) noexcept
    : m_key(std::move(other.m_key)), m_registry(std::exchange(other.m_registry, nullptr)),
      m_image(std::move(other.m_image)) {}

WorkspaceLogoImages::Lease& WorkspaceLogoImages::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        try {
            Dispose();
        } catch (const std::exception& e) {
            spdlog::error("[Branding] A workspace logo lease could not be released: {}", DescribeException(e));
        }
        m_key = std::move(other.m_key);
        m_registry = std::exchange(other.m_registry, nullptr);
        m_image = std::move(other.m_image);
    }
    return *this;
}

WorkspaceLogoImages::Lease::~Lease() {
    try {
        Dispose();
    } catch (const std::exception& e) {
        spdlog::error("[Branding] A workspace logo lease could not be released: {}", DescribeException(e));
    }
}

void WorkspaceLogoImages::Lease::Dispose() noexcept {
    if (!m_registry) return;
    m_registry->Release(m_key);
    m_registry = nullptr;
}

WorkspaceLogoImages& WorkspaceLogoImages::Shared() {
    static WorkspaceLogoImages registry;
    return registry;
}

WorkspaceLogoImages::Lease WorkspaceLogoImages::Acquire(const std::string& pngBytes) {
    RequireUiThread();
    const std::string key = Sha256LowerHex(pngBytes);
    auto it = m_slots.find(key);
    if (it == m_slots.end()) {
        QImage image = QImage::fromData(reinterpret_cast<const uchar*>(pngBytes.data()),
                                        static_cast<int>(pngBytes.size()), "PNG");
        // Thrown before the slot is added, so bytes that fail to decode leave nothing behind.
        if (image.isNull()) throw InvalidDataException("Cannot decode the workspace logo thumbnail.");
        it = m_slots.emplace(key, Slot{std::move(image), 0, 0}).first;
    }
    ++it->second.References;
    // m_uses is a running counter, not a time, so no two stamps are equal and the oldest slot is
    // unambiguous.
    it->second.LastUse = ++m_uses;
    // The reference is already counted here, so the Trim below cannot drop the slot just acquired.
    Lease lease(key, this, it->second.Image);
    Trim();
    return lease;
}

void WorkspaceLogoImages::Release(const std::string& key) {
    RequireUiThread();
    const auto it = m_slots.find(key);
    if (it == m_slots.end()) return;
    it->second.References = std::max(0, it->second.References - 1);
    // Release stamps too, so an idle image ages from when it was given back, not from when it was
    // acquired.
    it->second.LastUse = ++m_uses;
    Trim();
}

// The limit applies to all slots, in use or idle. With 16 in use and one idle, 17 exceeds 16 and
// the idle one goes; with 20 in use the scan finds no candidate and the loop ends above the limit.
void WorkspaceLogoImages::Trim() {
    while (m_slots.size() > kUnreferencedKept) {
        auto oldest = m_slots.end();
        for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
            if (it->second.References == 0 && (oldest == m_slots.end() || it->second.LastUse < oldest->second.LastUse)) {
                oldest = it;
            }
        }
        if (oldest == m_slots.end()) return;
        m_slots.erase(oldest);
    }
}

std::size_t WorkspaceLogoImages::Count() const {
    return m_slots.size();
}

int WorkspaceLogoImages::ReferenceCount(const std::string& key) const {
    const auto it = m_slots.find(key);
    return it == m_slots.end() ? -1 : it->second.References;
}

}  // namespace brevantix
