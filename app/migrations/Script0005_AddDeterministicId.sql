DELETE FROM PendingAuditLogs;

ALTER TABLE PendingAuditLogs ADD COLUMN deterministic_id TEXT;
