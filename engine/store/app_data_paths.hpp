#pragma once
#include <string>

namespace brevantix {

// Where the application keeps its data: "<XDG data base>/BrevantixData".
class AppDataPaths {
public:
    // The application-data folder, worked out once per process (ComputeLocalAppData) and kept.
    static const std::string& LocalAppData();

    // Works the folder out from the environment now. The base is $XDG_DATA_HOME when it is an
    // absolute path, else "$HOME/.local/share". A missing base is created (mode 0700); only when
    // the base cannot be created or read is the folder "BrevantixData" under the working folder,
    // with an error logged.
    static std::string ComputeLocalAppData();

    static constexpr const char* FolderName = "BrevantixData";
};

}  // namespace brevantix
