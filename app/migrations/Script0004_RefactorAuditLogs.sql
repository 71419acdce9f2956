DROP TABLE IF EXISTS PendingAuditLogs;

CREATE TABLE PendingAuditLogs (
    transfer_id TEXT PRIMARY KEY,
    envelope_json TEXT NOT NULL,
    sender_sig TEXT,
    receiver_sig TEXT,
    csv_file_path TEXT,
    session_id TEXT,
    status INTEGER NOT NULL DEFAULT 0,
    retry_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
