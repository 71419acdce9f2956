CREATE TABLE IF NOT EXISTS WorkspaceLogoCache (
    CacheKey TEXT NOT NULL PRIMARY KEY CHECK (length(CacheKey) = 64 AND CacheKey NOT GLOB '*[^0-9a-f]*'),
    ContentHash TEXT NOT NULL,
    ETag TEXT NULL,
    LastModifiedUtcTicks INTEGER NULL,
    CacheLifetimeTicks INTEGER NULL,
    FreshUntilUtcTicks INTEGER NOT NULL,
    LastAccessUtcTicks INTEGER NOT NULL,
    ThumbnailBytes INTEGER NOT NULL CHECK (ThumbnailBytes >= 0)
);

CREATE INDEX IF NOT EXISTS IX_WorkspaceLogoCache_LastAccess ON WorkspaceLogoCache (LastAccessUtcTicks, CacheKey);
