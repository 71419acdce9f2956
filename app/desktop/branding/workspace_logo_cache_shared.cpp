// The application's logo cache lives with the renderer it uses.
#include <filesystem>

#include "app/desktop/branding/workspace_logo_renderer.hpp"
#include "app/services/branding/workspace_logo_cache.hpp"
#include "app/utils/service_endpoints.hpp"
#include "engine/core/clock.hpp"
#include "engine/store/app_data_paths.hpp"

namespace brevantix {

// The static is built on the first call, which C++ makes thread-safe, and lives until the process
// ends. The logo host and the data folder are therefore read once; a later change to either does
// not reach this cache.
WorkspaceLogoCache& WorkspaceLogoCache::Shared() {
    static WorkspaceLogoCache cache(WorkspaceLogoCacheOptions{
        .Client = CreateClient(),
        .LogoHost = ServiceEndpoints::Current().LogoHost,
        .Folder = std::filesystem::path(AppDataPaths::LocalAppData()) / "Cache" / "WorkspaceLogos",
        .ConnectionString = std::nullopt,
        .ByteBudget = WorkspaceLogoCacheStore::kSharedByteBudget,
        .Clock = Clock::System(),
        .Renderer = &WorkspaceLogoRenderer::Render,
    });
    return cache;
}

}  // namespace brevantix
