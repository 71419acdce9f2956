#pragma once
// The publication journal: the plan of a batch's publication and the state of each of its steps, kept in the
// application database so that a restarted receiver continues where it stopped. Stores what it is given; it
// knows nothing of files. Keeps only its connection string: any thread may use it, every call opens its own
// connection, and every write is one immediate transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/batch/transfer_records.hpp"

namespace brevantix {

enum class PublicationOperationKind : std::int32_t { MoveFile = 0, MoveDirectory = 1, EnsureDirectory = 2 };
enum class PublicationOperationState : std::int32_t { Planned = 0, Moved = 1 };

struct TransferPublicationOperation {
    std::int32_t Id = 0;      // position in the plan, from 0
    std::string Source;       // relative to the staging folder, '/' separators ("" is the folder itself)
    std::string Destination;  // relative to the destination folder, '/' separators
    PublicationOperationKind Kind = PublicationOperationKind::MoveFile;
    PublicationOperationState State = PublicationOperationState::Planned;

    bool operator==(const TransferPublicationOperation&) const = default;
};

struct TransferPublication {
    TransferPublicationPlan Plan;
    std::vector<TransferPublicationOperation> Operations;  // in Id order

    bool operator==(const TransferPublication&) const = default;
};

class ITransferPublicationStore {
public:
    virtual ~ITransferPublicationStore() = default;
    // None when no plan is stored or the tables do not exist yet.
    virtual std::optional<TransferPublication> Load(const std::string& batchId, const std::string& stagingPath) = 0;
    virtual void Create(const std::string& batchId, const std::string& stagingPath,
                        const TransferPublication& publication) = 0;
    // Updates Destination and State of each operation; an operation that is not stored throws IOException
    // "The publication operation is missing." and nothing of the call is kept.
    virtual void SaveOperations(const std::string& batchId, const std::string& stagingPath,
                                const std::vector<TransferPublicationOperation>& operations) = 0;
    virtual void Delete(const std::string& batchId, const std::string& stagingPath) = 0;
};

class TransferPublicationStore final : public ITransferPublicationStore {
public:
    // None: the application database.
    explicit TransferPublicationStore(std::optional<std::string> connectionString = std::nullopt);

    std::optional<TransferPublication> Load(const std::string& batchId, const std::string& stagingPath) override;
    void Create(const std::string& batchId, const std::string& stagingPath,
                const TransferPublication& publication) override;
    void SaveOperations(const std::string& batchId, const std::string& stagingPath,
                        const std::vector<TransferPublicationOperation>& operations) override;
    void Delete(const std::string& batchId, const std::string& stagingPath) override;

    // The key form of a staging path: its full form.
    static std::string Normalize(const std::string& stagingPath);

private:
    std::string m_connectionString;
};

}  // namespace brevantix
