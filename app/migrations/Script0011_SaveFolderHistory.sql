CREATE TABLE IF NOT EXISTS SaveFolderHistory (
    Path TEXT NOT NULL PRIMARY KEY,
    SortOrder INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS IX_SaveFolderHistory_SortOrder ON SaveFolderHistory (SortOrder);
