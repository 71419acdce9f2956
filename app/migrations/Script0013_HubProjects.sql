CREATE TABLE IF NOT EXISTS HubProjects (
    ProjectId TEXT NOT NULL PRIMARY KEY,
    Name TEXT NOT NULL,
    Status INTEGER NOT NULL,
    DefaultUploadFolderId TEXT NULL,
    Revision INTEGER NOT NULL,
    CreatedAtUtc TEXT NOT NULL,
    UpdatedAtUtc TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS HubVirtualNodes (
    NodeId TEXT NOT NULL PRIMARY KEY,
    ProjectId TEXT NOT NULL,
    ParentNodeId TEXT NULL,
    Kind INTEGER NOT NULL,
    Name TEXT NOT NULL,
    SourcePath TEXT NULL,
    SortOrder INTEGER NOT NULL,
    UploadPolicy INTEGER NOT NULL,
    SourceLength INTEGER NULL,
    SourceLastWriteTimeUtc TEXT NULL,
    FOREIGN KEY (ProjectId) REFERENCES HubProjects (ProjectId) ON DELETE CASCADE,
    FOREIGN KEY (ParentNodeId) REFERENCES HubVirtualNodes (NodeId) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS IX_HubVirtualNodes_ProjectId ON HubVirtualNodes (ProjectId, SortOrder);

CREATE UNIQUE INDEX IF NOT EXISTS UX_HubVirtualNodes_SiblingName
    ON HubVirtualNodes (ProjectId, IFNULL(ParentNodeId, ''), Name COLLATE NOCASE);

CREATE TABLE IF NOT EXISTS HubInvitations (
    InvitationId TEXT NOT NULL PRIMARY KEY,
    ProjectId TEXT NOT NULL,
    Email TEXT NOT NULL,
    CreatedAtUtc TEXT NOT NULL,
    FOREIGN KEY (ProjectId) REFERENCES HubProjects (ProjectId) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS IX_HubInvitations_ProjectId ON HubInvitations (ProjectId);
