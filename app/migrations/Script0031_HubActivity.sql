CREATE TABLE IF NOT EXISTS HubActivity (
    Sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    EventKey TEXT NOT NULL UNIQUE,
    ProjectId TEXT NOT NULL,
    OccurredAtUtc TEXT NOT NULL,
    Category TEXT NOT NULL,
    Severity TEXT NOT NULL,
    ClientName TEXT NOT NULL,
    SearchText TEXT NOT NULL,
    PayloadJson TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS IX_HubActivity_ProjectSequence ON HubActivity (ProjectId, Sequence DESC);

CREATE INDEX IF NOT EXISTS IX_HubActivity_Time ON HubActivity (OccurredAtUtc);

CREATE TABLE IF NOT EXISTS HubActivityViews (
    Scope TEXT PRIMARY KEY,
    LastViewedSequence INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS HubTransferRemovals (
    ProjectId TEXT NOT NULL,
    MemberRef TEXT NOT NULL,
    TransferId TEXT NOT NULL,
    Direction TEXT NOT NULL,
    RemovedAtUtc TEXT NOT NULL,
    PRIMARY KEY (ProjectId, MemberRef, TransferId)
);
