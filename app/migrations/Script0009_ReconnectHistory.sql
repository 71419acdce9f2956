CREATE TABLE IF NOT EXISTS ReconnectHistory (
    ReconnectCode TEXT NOT NULL PRIMARY KEY,
    OriginalRole INTEGER NOT NULL,
    PeerThumbprint TEXT NOT NULL,
    RemoteEmail TEXT NULL,
    SessionId TEXT NULL,
    RemotePublicKeyBase64 TEXT NULL,
    RemoteAuditEnabled INTEGER NOT NULL DEFAULT 0,
    LocalAuditEnabled INTEGER NOT NULL DEFAULT 0,
    CreatedAtUtc TEXT NOT NULL,
    ExpiresAtUtc TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS IX_ReconnectHistory_ExpiresAtUtc ON ReconnectHistory (ExpiresAtUtc);
