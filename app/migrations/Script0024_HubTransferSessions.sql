CREATE TABLE IF NOT EXISTS HubTransferSessions (
    TransferId TEXT NOT NULL,
    Side TEXT NOT NULL,
    ProjectRef TEXT NOT NULL,
    MemberRef TEXT NULL,
    Direction TEXT NOT NULL,
    State TEXT NOT NULL,
    BatchId TEXT NULL,
    TotalBytes INTEGER NOT NULL DEFAULT 0,
    BytesTransferred INTEGER NOT NULL DEFAULT 0,
    FileCount INTEGER NOT NULL DEFAULT 0,
    PayloadJson TEXT NOT NULL,
    ErrorCode TEXT NULL,
    ErrorDetail TEXT NULL,
    RunnerInstanceId TEXT NULL,
    RunnerLeaseUntilUtc TEXT NULL,
    CreatedAtUtc TEXT NOT NULL,
    UpdatedAtUtc TEXT NOT NULL,
    CompletedAtUtc TEXT NULL,
    PRIMARY KEY (TransferId, Side)
);

CREATE INDEX IF NOT EXISTS IX_HubTransferSessions_Project
    ON HubTransferSessions (Side, ProjectRef, UpdatedAtUtc DESC);
