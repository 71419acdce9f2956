#pragma once
// Identifiers and a node builder shared by the hub model tests.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/hub/hub_project_records.hpp"

namespace brevantix::hub_test {

// 00000000-0000-0000-0000-<n as 12 digits>.
inline Guid Id(int n) { return Guid::Parse(fmt::format("00000000-0000-0000-0000-{:012}", n)); }

inline const Guid kProject = Id(100);
inline const Guid kMount = Id(1);
inline const Guid kVirtual = Id(2);
inline const Guid kFile = Id(3);

// A node of kProject with uploads disabled and no source length or time.
inline HubVirtualNode TestNode(Guid id, std::optional<Guid> parent, HubNodeKind kind, std::string name,
                               std::optional<std::string> source, std::int64_t sortOrder = 0) {
    return HubVirtualNode(id, kProject, parent, kind, std::move(name), std::move(source), sortOrder,
                          HubUploadPolicy::Disabled, std::nullopt, std::nullopt);
}

}  // namespace brevantix::hub_test
