DROP INDEX IF EXISTS IX_ReconnectHistory_ExpiresAtUtc;

ALTER TABLE ReconnectHistory RENAME TO ReconnectHistory_Old;

CREATE TABLE ReconnectHistory (
    ReconnectCode TEXT NOT NULL,
    OriginalRole INTEGER NOT NULL,
    PeerThumbprint TEXT NOT NULL,
    RemoteEmail TEXT NULL,
    SessionId TEXT NULL,
    RemotePublicKeyBase64 TEXT NULL,
    RemoteAuditEnabled INTEGER NOT NULL DEFAULT 0,
    LocalAuditEnabled INTEGER NOT NULL DEFAULT 0,
    CreatedAtUtc TEXT NOT NULL,
    ExpiresAtUtc TEXT NOT NULL,
    PRIMARY KEY (ReconnectCode, OriginalRole)
);

INSERT INTO ReconnectHistory (
    ReconnectCode, OriginalRole, PeerThumbprint, RemoteEmail, SessionId, RemotePublicKeyBase64,
    RemoteAuditEnabled, LocalAuditEnabled, CreatedAtUtc, ExpiresAtUtc)
SELECT
    ReconnectCode, OriginalRole, PeerThumbprint, RemoteEmail, SessionId, RemotePublicKeyBase64,
    RemoteAuditEnabled, LocalAuditEnabled, CreatedAtUtc, ExpiresAtUtc
FROM ReconnectHistory_Old;

DROP TABLE ReconnectHistory_Old;

CREATE INDEX IF NOT EXISTS IX_ReconnectHistory_ExpiresAtUtc ON ReconnectHistory (ExpiresAtUtc);
