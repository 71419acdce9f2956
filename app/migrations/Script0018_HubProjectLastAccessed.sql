ALTER TABLE HubProjects ADD COLUMN LastAccessedAtUtc TEXT NULL;

UPDATE HubProjects SET LastAccessedAtUtc = UpdatedAtUtc WHERE LastAccessedAtUtc IS NULL;
