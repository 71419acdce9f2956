CREATE TABLE IF NOT EXISTS HubPostWebhookRetries (
    EventKey TEXT NOT NULL PRIMARY KEY,
    ProjectId TEXT NOT NULL,
    Endpoint TEXT NOT NULL,
    PayloadJson TEXT NOT NULL,
    CreatedAtUtc TEXT NOT NULL,
    ExpiresAtUtc TEXT NOT NULL,
    LeaseId TEXT NULL,
    LeaseUntilUtc TEXT NULL
);

CREATE INDEX IF NOT EXISTS IX_HubPostWebhookRetries_Expiry ON HubPostWebhookRetries (ExpiresAtUtc);
