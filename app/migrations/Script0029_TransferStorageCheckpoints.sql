CREATE TABLE IF NOT EXISTS TransferStorageCheckpoints (
    BatchId TEXT NOT NULL,
    StagingPath TEXT NOT NULL,
    Payload TEXT NOT NULL,
    PRIMARY KEY (BatchId, StagingPath)
);
