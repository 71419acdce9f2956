ALTER TABLE PendingAuditLogs ADD COLUMN upload_state TEXT NOT NULL DEFAULT 'EnvelopePending';
