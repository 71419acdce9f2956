/*
 * Builds a flat map of the folders and files that a manifest's paths imply, keyed by upper-cased
 * path, and throws when two entries claim one key in ways that do not agree.
 */
#include "engine/receive/receive_collision_inspector.hpp"

#include <algorithm>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/transfer/manifest_intake.hpp"

namespace brevantix {

namespace {

[[noreturn]] void Ambiguous(const std::string& path) {
    throw SecurityException("The incoming path '" + path + "' is ambiguous or duplicated.");
}

// Adds one node; a node already present under the same key must be the same folder, spelled the same.
void AddNode(ReceiveCollisionInspector::Tree& tree, const std::string& path, bool isFolder, const std::string& shown) {
    auto key = ToUpperInvariant(path);
    auto [it, inserted] = tree.Nodes.try_emplace(key, ReceiveCollisionInspector::Node{path, isFolder});
    if (inserted) return;
    // A repeat is accepted only for a folder with identical spelling: "Docs/a" and "Docs/b" share
    // "Docs", but "docs/b" after "Docs/a" throws, and so does a repeated file.
    if (!isFolder || !it->second.IsFolder || it->second.Path != path) Ambiguous(shown);
}

}  // namespace

ReceiveCollisionInspector::Tree ReceiveCollisionInspector::BuildTree(const NetworkManifest& manifest,
                                                                     std::stop_token cancel) {
    Tree tree;
    for (const auto& file : manifest.Files) {
        if (cancel.stop_requested()) throw OperationCanceledException();
        std::string path = file.RelativePath;
        std::replace(path.begin(), path.end(), '\\', '/');
        ManifestIntake::ValidateRelativePath(path);
        const bool marker = IsDirectoryMarkerPath(path);
        if (marker) {
            auto slash = path.rfind('/');
            if (slash == std::string::npos) continue;  // a marker at the top carries no folder
            // Cutting off the marker's own name leaves the folder it stands for, which is then
            // added as a folder.
            path.resize(slash);
        }
        // Adds the parents from the top down: "a/b/c.txt" gives the folders "a" and "a/b" before
        // the file itself.
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            AddNode(tree, path.substr(0, slash), true, file.RelativePath);
        AddNode(tree, path, marker, file.RelativePath);
    }
    return tree;
}

}  // namespace brevantix
