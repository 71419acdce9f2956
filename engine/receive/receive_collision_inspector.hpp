#pragma once
// The incoming folder tree of an offered manifest: every path checked by the path rules, and names that
// would collide on the receiving side (same name in another spelling, a file where a folder is, a
// repeated file) refused.
#include <map>
#include <stop_token>
#include <string>

#include "engine/transfer/virtual_batch_map.hpp"

namespace brevantix {

class ReceiveCollisionInspector {
public:
    struct Node {
        std::string Path;  // as spelled by the manifest, "/"-separated
        bool IsFolder = false;
    };
    struct Tree {
        std::map<std::string, Node> Nodes;  // key: the path under the portable name comparison
    };

    // Throws SecurityException "The incoming path '<path>' is ambiguous or duplicated." for a collision
    // and the path rules' SecurityException for an unsafe path.
    static Tree BuildTree(const NetworkManifest& manifest, std::stop_token cancel = {});
};

}  // namespace brevantix
