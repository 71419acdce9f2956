/*
 * Saves a publication plan as one JSON row and its steps as one row each, all keyed by batch id
 * and normalised staging path. Create inserts both parts, SaveOperations records progress on steps
 * that are already there, and Load puts the two back together. Delete removes both. Each call
 * opens its own connection, and the writers take effect only at their final Commit.
 */
#include "engine/receive/transfer_publication_store.hpp"

#include "engine/core/errors.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/batch/batch_file_system.hpp"

namespace brevantix {

namespace {

// Steps until the statement reports no more rows; a write takes effect by being stepped, not by
// being bound.
void RunToEnd(SqliteStatement& statement) {
    while (statement.Step()) {
    }
}

}  // namespace

TransferPublicationStore::TransferPublicationStore(std::optional<std::string> connectionString)
    : m_connectionString(connectionString ? std::move(*connectionString) : DatabaseManager::ConnectionString()) {}

// Every method builds its $path through this function. A path stored in any other form would not
// match the rows in a later lookup.
std::string TransferPublicationStore::Normalize(const std::string& stagingPath) {
    return batchfs::FullPath(stagingPath);
}

std::optional<TransferPublication> TransferPublicationStore::Load(const std::string& batchId,
                                                                  const std::string& stagingPath) {
    try {
        SqliteConnection connection(m_connectionString);
        SqlParameters parameters{{"$batch", batchId}, {"$path", Normalize(stagingPath)}};
        SqliteStatement plan(connection,
                             "SELECT Payload FROM TransferPublicationPlans WHERE BatchId=$batch AND StagingPath=$path");
        plan.Bind(&parameters);
        // A missing row and a NULL payload both count as no plan.
        if (!plan.Step() || plan.Row().IsNull(0)) return std::nullopt;
        const std::string payload = plan.Row().GetString(0);
        std::optional<TransferPublicationPlan> header;
        try {
            header = CoreJsonContext::Default().Deserialize<TransferPublicationPlan>(payload);
        } catch (const InvalidDataException&) {
            // The parse error stays nested inside the IOException, so callers handle one type and
            // the cause can still be logged.
            std::throw_with_nested(IOException("The publication plan is invalid."));
        }
        if (!header) throw IOException("The publication plan is invalid.");

        // Starts with the plan alone; a plan without operation rows is returned with an empty
        // list.
        TransferPublication publication{*header, {}};
        // SQL promises no row order by itself, so the ORDER BY is what keeps Operations in Id
        // order.
        SqliteStatement operations(connection,
                                   "SELECT OperationId, Source, Destination, Kind, State FROM "
                                   "TransferPublicationOperations WHERE BatchId=$batch AND StagingPath=$path "
                                   "ORDER BY OperationId");
        operations.Bind(&parameters);
        while (operations.Step()) {
            const SqlRow row = operations.Row();
            publication.Operations.push_back({row.GetInt32(0), row.GetString(1), row.GetString(2),
                                              static_cast<PublicationOperationKind>(row.GetInt32(3)),
                                              static_cast<PublicationOperationState>(row.GetInt32(4))});
        }
        return publication;
    } catch (const SqliteException& e) {
        // Either query can end here. A database without these tables has no publication, while
        // other database errors go on to the caller.
        if (IsMissingTable(e)) return std::nullopt;
        throw;
    }
}

void TransferPublicationStore::Create(const std::string& batchId, const std::string& stagingPath,
                                      const TransferPublication& publication) {
    SqliteConnection connection(m_connectionString);
    // Takes the write lock at the start, so the plan and its operations go in together without
    // another writer in between.
    ImmediateTransaction transaction(connection);
    SqlParameters parameters{{"$batch", batchId},
                             {"$path", Normalize(stagingPath)},
                             {"$payload", CoreJsonContext::Default().Serialize(publication.Plan)}};
    SqliteStatement plan(connection,
                         "INSERT INTO TransferPublicationPlans (BatchId,StagingPath,Payload) VALUES "
                         "($batch,$path,$payload)");
    plan.Bind(&parameters);
    RunToEnd(plan);

    // The operation insert has no $payload. What remains are the two key values, shared by every
    // row below.
    parameters.erase("$payload");
    SqliteStatement insert(connection,
                           "INSERT INTO TransferPublicationOperations "
                           "(BatchId,StagingPath,OperationId,Source,Destination,Kind,State) VALUES "
                           "($batch,$path,$id,$source,$destination,$kind,$state)");
    for (const auto& op : publication.Operations) {
        // insert_or_assign replaces the previous row's values, so one parameter set serves the
        // whole loop.
        parameters.insert_or_assign("$id", op.Id);
        parameters.insert_or_assign("$source", op.Source);
        parameters.insert_or_assign("$destination", op.Destination);
        parameters.insert_or_assign("$kind", op.Kind);
        parameters.insert_or_assign("$state", op.State);
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        insert.Reset();
        insert.Bind(&parameters);
        RunToEnd(insert);
    }
    // An exception before this point leaves the transaction uncommitted, so no plan is stored with
    // only some of its operations.
    transaction.Commit();
}

void TransferPublicationStore::SaveOperations(const std::string& batchId, const std::string& stagingPath,
                                              const std::vector<TransferPublicationOperation>& operations) {
    SqliteConnection connection(m_connectionString);
    ImmediateTransaction transaction(connection);
    SqlParameters parameters{{"$batch", batchId}, {"$path", Normalize(stagingPath)}};
    // Only Destination and State change; Source and Kind stay as Create stored them.
    SqliteStatement update(connection,
                           "UPDATE TransferPublicationOperations SET Destination=$destination, State=$state "
                           "WHERE BatchId=$batch AND StagingPath=$path AND OperationId=$id");
    for (const auto& op : operations) {
        parameters.insert_or_assign("$id", op.Id);
        parameters.insert_or_assign("$destination", op.Destination);
        parameters.insert_or_assign("$state", op.State);
        update.Reset();
        update.Bind(&parameters);
        RunToEnd(update);
        // An UPDATE that matches no row is not an error in SQLite, so the count is checked.
        // Throwing here skips the Commit: if the third of five operations is missing, the first
        // two updates are dropped too.
        if (update.Changes() != 1) throw IOException("The publication operation is missing.");
    }
    transaction.Commit();
}

void TransferPublicationStore::Delete(const std::string& batchId, const std::string& stagingPath) {
    try {
        SqliteConnection connection(m_connectionString);
        ImmediateTransaction transaction(connection);
        SqlParameters parameters{{"$batch", batchId}, {"$path", Normalize(stagingPath)}};
        // Operations go first and their plan last, both within one transaction. Deleting a
        // publication that is not stored matches no rows and succeeds.
        for (const char* sql : {"DELETE FROM TransferPublicationOperations WHERE BatchId=$batch AND StagingPath=$path",
                                "DELETE FROM TransferPublicationPlans WHERE BatchId=$batch AND StagingPath=$path"}) {
            SqliteStatement statement(connection, sql);
            statement.Bind(&parameters);
            RunToEnd(statement);
        }
        transaction.Commit();
    } catch (const SqliteException& e) {
        // Without the tables there is nothing to delete, so the call counts as done.
        if (!IsMissingTable(e)) throw;
    }
}

}  // namespace brevantix
