ALTER TABLE HubProjects ADD COLUMN ReceiveStoragePolicy INTEGER NULL;

CREATE TABLE IF NOT EXISTS HubDownloadPolicyOverrides (
    ProjectRef TEXT NOT NULL PRIMARY KEY,
    Policy INTEGER NOT NULL CHECK (Policy BETWEEN 0 AND 4)
);

CREATE TABLE IF NOT EXISTS TransferPublicationPlans (
    BatchId TEXT NOT NULL,
    StagingPath TEXT NOT NULL,
    Payload TEXT NOT NULL,
    PRIMARY KEY (BatchId, StagingPath)
);

CREATE TABLE IF NOT EXISTS TransferPublicationOperations (
    BatchId TEXT NOT NULL,
    StagingPath TEXT NOT NULL,
    OperationId INTEGER NOT NULL,
    Source TEXT NOT NULL,
    Destination TEXT NOT NULL,
    Kind INTEGER NOT NULL,
    State INTEGER NOT NULL,
    PRIMARY KEY (BatchId, StagingPath, OperationId)
);
