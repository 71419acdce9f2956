ALTER TABLE HubProjects ADD COLUMN AccessMode INTEGER NOT NULL DEFAULT 0 CHECK (AccessMode IN (0, 1));

ALTER TABLE HubMembers ADD COLUMN MemberId TEXT NULL;

UPDATE HubMembers SET MemberId = lower(hex(randomblob(16))) WHERE MemberId IS NULL;

CREATE UNIQUE INDEX IF NOT EXISTS UX_HubMembers_ProjectMember ON HubMembers (ProjectId, MemberId);

CREATE UNIQUE INDEX IF NOT EXISTS UX_HubVirtualNodes_ProjectNode ON HubVirtualNodes (ProjectId, NodeId);

CREATE TABLE IF NOT EXISTS HubGroups (
    ProjectId TEXT NOT NULL,
    GroupId TEXT NOT NULL,
    Name TEXT NOT NULL,
    PRIMARY KEY (ProjectId, GroupId),
    FOREIGN KEY (ProjectId) REFERENCES HubProjects (ProjectId) ON DELETE CASCADE
);

CREATE UNIQUE INDEX IF NOT EXISTS UX_HubGroups_ProjectName ON HubGroups (ProjectId, Name COLLATE NOCASE);

CREATE TABLE IF NOT EXISTS HubGroupMembers (
    ProjectId TEXT NOT NULL,
    GroupId TEXT NOT NULL,
    MemberId TEXT NOT NULL,
    PRIMARY KEY (ProjectId, GroupId, MemberId),
    FOREIGN KEY (ProjectId, GroupId) REFERENCES HubGroups (ProjectId, GroupId) ON DELETE CASCADE,
    FOREIGN KEY (ProjectId, MemberId) REFERENCES HubMembers (ProjectId, MemberId) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS IX_HubGroupMembers_Member ON HubGroupMembers (ProjectId, MemberId);

CREATE TABLE IF NOT EXISTS HubAclRules (
    ProjectId TEXT NOT NULL,
    RuleId TEXT NOT NULL,
    TargetKind INTEGER NOT NULL CHECK (TargetKind IN (0, 1, 2)),
    NodeId TEXT NULL,
    MountNodeId TEXT NULL,
    RelativePath TEXT NULL,
    Permission INTEGER NOT NULL CHECK (Permission IN (0, 1, 2)),
    Scope INTEGER NOT NULL CHECK (Scope IN (0, 1)),
    Audience INTEGER NOT NULL CHECK (Audience IN (0, 1, 2)),
    PRIMARY KEY (ProjectId, RuleId),
    FOREIGN KEY (ProjectId) REFERENCES HubProjects (ProjectId) ON DELETE CASCADE,
    FOREIGN KEY (ProjectId, NodeId) REFERENCES HubVirtualNodes (ProjectId, NodeId) ON DELETE CASCADE,
    FOREIGN KEY (ProjectId, MountNodeId) REFERENCES HubVirtualNodes (ProjectId, NodeId) ON DELETE CASCADE,
    CHECK (
        (TargetKind = 0 AND NodeId IS NULL AND MountNodeId IS NULL AND RelativePath IS NULL)
        OR (TargetKind = 1 AND NodeId IS NOT NULL AND MountNodeId IS NULL AND RelativePath IS NULL)
        OR (TargetKind = 2 AND NodeId IS NULL AND MountNodeId IS NOT NULL AND RelativePath IS NOT NULL
            AND length(RelativePath) >= 1))
);

CREATE UNIQUE INDEX IF NOT EXISTS UX_HubAclRules_RootPermission
    ON HubAclRules (ProjectId, Permission) WHERE TargetKind = 0;

CREATE UNIQUE INDEX IF NOT EXISTS UX_HubAclRules_NodePermission
    ON HubAclRules (ProjectId, NodeId, Permission) WHERE TargetKind = 1;

CREATE UNIQUE INDEX IF NOT EXISTS UX_HubAclRules_LivePermission
    ON HubAclRules (ProjectId, MountNodeId, RelativePath, Permission) WHERE TargetKind = 2;

CREATE TABLE IF NOT EXISTS HubAclUserSubjects (
    ProjectId TEXT NOT NULL,
    RuleId TEXT NOT NULL,
    MemberId TEXT NOT NULL,
    PRIMARY KEY (ProjectId, RuleId, MemberId),
    FOREIGN KEY (ProjectId, RuleId) REFERENCES HubAclRules (ProjectId, RuleId) ON DELETE CASCADE,
    FOREIGN KEY (ProjectId, MemberId) REFERENCES HubMembers (ProjectId, MemberId) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS IX_HubAclUserSubjects_Member ON HubAclUserSubjects (ProjectId, MemberId);

CREATE TABLE IF NOT EXISTS HubAclGroupSubjects (
    ProjectId TEXT NOT NULL,
    RuleId TEXT NOT NULL,
    GroupId TEXT NOT NULL,
    PRIMARY KEY (ProjectId, RuleId, GroupId),
    FOREIGN KEY (ProjectId, RuleId) REFERENCES HubAclRules (ProjectId, RuleId) ON DELETE CASCADE,
    FOREIGN KEY (ProjectId, GroupId) REFERENCES HubGroups (ProjectId, GroupId) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS IX_HubAclGroupSubjects_Group ON HubAclGroupSubjects (ProjectId, GroupId);

-- Legacy upload flags become Upload rules (item only, everyone).
INSERT OR IGNORE INTO HubAclRules (ProjectId, RuleId, TargetKind, NodeId, MountNodeId, RelativePath, Permission, Scope, Audience)
SELECT ProjectId, lower(hex(randomblob(16))), 1, NodeId, NULL, NULL, 2, 0, 0
FROM HubVirtualNodes
WHERE Kind = 0 AND SourcePath IS NOT NULL AND UploadPolicy = 1;

-- An override without a relative path, or whose mount node is not a node of its project, cannot
-- name a live path and gets no rule.
INSERT OR IGNORE INTO HubAclRules (ProjectId, RuleId, TargetKind, NodeId, MountNodeId, RelativePath, Permission, Scope, Audience)
SELECT override.ProjectId, lower(hex(randomblob(16))), 2, NULL, override.MountNodeId, override.RelativePath, 2, 0, 0
FROM HubMountOverrides AS override
WHERE override.UploadPolicy = 1
  AND length(override.RelativePath) >= 1
  AND EXISTS (SELECT 1 FROM HubVirtualNodes AS node
              WHERE node.ProjectId = override.ProjectId AND node.NodeId = override.MountNodeId);
