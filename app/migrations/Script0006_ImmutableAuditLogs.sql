DROP TABLE IF EXISTS PendingAuditLogs;

CREATE TABLE PendingAuditLogs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transfer_id TEXT NOT NULL,
    deterministic_id TEXT,
    envelope_json TEXT NOT NULL,
    sender_sig TEXT,
    receiver_sig TEXT,
    csv_file_path TEXT,
    session_id TEXT,
    status TEXT NOT NULL DEFAULT 'intent',
    created_at TEXT NOT NULL
);
