-- Hub data of earlier versions is discarded: children first, then the projects.
DROP TABLE IF EXISTS HubMountOverrides;
DROP TABLE IF EXISTS HubMembers;
DROP TABLE IF EXISTS HubVirtualNodes;
DROP TABLE IF EXISTS HubInvitations;
DROP TABLE IF EXISTS HubProjects;

CREATE TABLE HubProjects (
    ProjectId TEXT NOT NULL PRIMARY KEY,
    Name TEXT NOT NULL,
    ServerCode TEXT NOT NULL UNIQUE,
    Status INTEGER NOT NULL,
    DefaultUploadFolderId TEXT NULL,
    Revision INTEGER NOT NULL,
    CreatedAtUtc TEXT NOT NULL,
    UpdatedAtUtc TEXT NOT NULL,
    LastAccessedAtUtc TEXT NULL,
    WebhookEnabled INTEGER NOT NULL DEFAULT 1 CHECK (WebhookEnabled IN (0, 1))
);

CREATE TABLE HubVirtualNodes (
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

CREATE INDEX IX_HubVirtualNodes_ProjectId ON HubVirtualNodes (ProjectId, SortOrder);

CREATE UNIQUE INDEX UX_HubVirtualNodes_SiblingName
    ON HubVirtualNodes (ProjectId, IFNULL(ParentNodeId, ''), Name COLLATE NOCASE);

CREATE TABLE HubMountOverrides (
    ProjectId TEXT NOT NULL,
    MountNodeId TEXT NOT NULL,
    RelativePath TEXT NOT NULL,
    VirtualName TEXT NULL,
    UploadPolicy INTEGER NOT NULL DEFAULT 0,
    IsDefaultUpload INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (MountNodeId, RelativePath),
    FOREIGN KEY (ProjectId) REFERENCES HubProjects (ProjectId) ON DELETE CASCADE
);

CREATE INDEX IX_HubMountOverrides_ProjectId ON HubMountOverrides (ProjectId);

CREATE TABLE HubMembers (
    ProjectId TEXT NOT NULL,
    EnteredEmail TEXT NOT NULL,
    NormalizedEmail TEXT NOT NULL COLLATE NOCASE,
    CreatedAtUtc TEXT NOT NULL,
    PRIMARY KEY (ProjectId, NormalizedEmail),
    FOREIGN KEY (ProjectId) REFERENCES HubProjects (ProjectId) ON DELETE CASCADE
);

CREATE INDEX IX_HubMembers_ProjectId ON HubMembers (ProjectId, CreatedAtUtc DESC);

CREATE TABLE IF NOT EXISTS JoinedHubs (
    Code TEXT NOT NULL PRIMARY KEY,
    DisplayName TEXT NULL,
    AddedAtUtc TEXT NOT NULL,
    LastAccessedAtUtc TEXT NULL,
    LastSuccessfulConnectionAtUtc TEXT NULL
);
