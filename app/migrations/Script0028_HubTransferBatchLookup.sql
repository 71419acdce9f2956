CREATE INDEX IF NOT EXISTS IX_HubTransferSessions_Batch
    ON HubTransferSessions (Side, ProjectRef, MemberRef, Direction, BatchId);
