CREATE TABLE IF NOT EXISTS PendingAuditLogs (
    batch_id TEXT PRIMARY KEY,
    session_id TEXT,
    csv TEXT NOT NULL,
    sender_sig TEXT,
    receiver_sig TEXT,
    created_at TEXT NOT NULL
);
