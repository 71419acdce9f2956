// Manifests offered by a peer. Whatever DeserializeManifest accepts names only paths inside the staging folder
// (lexically, with "/" or "\" as separator), passes ValidateRelativePath entry by entry, has contiguous ranges
// that add up to the total, and holds no absolute path. VerifyBatchIntegrity over the accepted map (placed in an
// empty folder) reports a missing file instead of failing.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace brevantix;
namespace fs = std::filesystem;

const fs::path& EmptyFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "bx_manifest_fuzz_XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        return fs::path(pattern);
    }();
    return folder;
}

bool InsideStaging(const std::string& relativePath) {
    const fs::path staging = "/staging/.bx_part_batch";
    const fs::path joined = (staging / relativePath).lexically_normal();
    const auto rel = joined.lexically_relative(staging);
    return !rel.empty() && *rel.begin() != ".." && *rel.begin() != "." && !rel.is_absolute();
}

void CheckAccepted(const VirtualBatchMap& map) {
    std::int64_t expected = 0;
    for (const auto& file : map.Files) {
        FUZZ_CHECK(file.AbsolutePath.empty());
        ManifestIntake::ValidateRelativePath(file.RelativePath);  // throws (uncaught) if it does not hold
        std::string slashed = file.RelativePath;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        FUZZ_CHECK(InsideStaging(file.RelativePath));
        FUZZ_CHECK(InsideStaging(slashed));
        FUZZ_CHECK(file.Length >= 0 && file.VirtualStartByte == expected &&
                   file.VirtualEndByte == file.VirtualStartByte + file.Length);
        expected = file.VirtualEndByte;
    }
    FUZZ_CHECK(expected == map.TotalVirtualBytes);
    FUZZ_CHECK(ManifestIntake::GetStagingFolderName(map.BatchId).find('/') == std::string::npos);

    VirtualBatchMap placed = map;
    for (auto& file : placed.Files) file.AbsolutePath = (EmptyFolder() / file.RelativePath).string();
    const auto problem = ManifestIntake::VerifyBatchIntegrity(&placed);
    bool onlyMarkers = true;
    for (const auto& file : placed.Files) onlyMarkers = onlyMarkers && IsDirectoryMarkerPath(file.RelativePath);
    // Nothing exists in the folder: every real file is reported, as the documented kind.
    FUZZ_CHECK((problem == nullptr) == onlyMarkers);
    if (problem) {
        try {
            std::rethrow_exception(problem);
        } catch (const TransferValidationException&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The path rules alone, on the raw text.
    try {
        ManifestIntake::ValidateRelativePath(text);
        FUZZ_CHECK(InsideStaging(std::string(text)));
    } catch (const SecurityException&) {
    }

    VirtualBatchMap map;
    try {
        map = ManifestIntake::DeserializeManifest(text);
    } catch (const InvalidDataException&) {  // JsonException, KeyNotFoundException
        return 0;
    } catch (const SecurityException&) {
        return 0;
    } catch (const InvalidOperationException&) {
        return 0;
    }
    CheckAccepted(map);
    return 0;
}
