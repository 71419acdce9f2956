-- (a) Nodes that no root of an existing project reaches through parents of the same project.
--     Parent cycles are never reached from a root and go too.
WITH RECURSIVE Reachable (NodeId, ProjectId) AS (
    SELECT node.NodeId, node.ProjectId
    FROM HubVirtualNodes AS node
    JOIN HubProjects AS project ON project.ProjectId = node.ProjectId
    WHERE node.ParentNodeId IS NULL
    UNION
    SELECT child.NodeId, child.ProjectId
    FROM HubVirtualNodes AS child
    JOIN Reachable ON child.ParentNodeId = Reachable.NodeId AND child.ProjectId = Reachable.ProjectId
)
DELETE FROM HubVirtualNodes WHERE NodeId NOT IN (SELECT NodeId FROM Reachable);

-- (b) Overrides whose mount node is not a linked folder of the same project.
DELETE FROM HubMountOverrides
WHERE NOT EXISTS (
    SELECT 1 FROM HubVirtualNodes AS node
    WHERE node.NodeId = HubMountOverrides.MountNodeId
      AND node.ProjectId = HubMountOverrides.ProjectId
      AND node.Kind = 0
      AND node.SourcePath IS NOT NULL);

-- (c) Members of missing projects.
DELETE FROM HubMembers WHERE ProjectId NOT IN (SELECT ProjectId FROM HubProjects);

-- (d) Transfer sessions of missing projects or joined hubs, and of unknown sides.
DELETE FROM HubTransferSessions
WHERE (Side = 'Owner' AND NOT EXISTS (
           SELECT 1 FROM HubProjects AS project
           WHERE project.ProjectId = HubTransferSessions.ProjectRef COLLATE NOCASE))
   OR (Side = 'Client' AND NOT EXISTS (
           SELECT 1 FROM JoinedHubs AS hub
           WHERE hub.Code = HubTransferSessions.ProjectRef COLLATE NOCASE))
   OR Side NOT IN ('Owner', 'Client');

-- (e) Download folders of hubs that are no longer joined.
DELETE FROM HubDownloadFolders
WHERE NOT EXISTS (
    SELECT 1 FROM JoinedHubs AS hub WHERE hub.Code = HubDownloadFolders.ProjectRef COLLATE NOCASE);

-- (f) Overrides go with their mount node.
CREATE TABLE IF NOT EXISTS HubMountOverrides_new (
    ProjectId TEXT NOT NULL,
    MountNodeId TEXT NOT NULL,
    RelativePath TEXT NOT NULL,
    VirtualName TEXT NULL,
    UploadPolicy INTEGER NOT NULL DEFAULT 0,
    IsDefaultUpload INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (MountNodeId, RelativePath),
    FOREIGN KEY (ProjectId) REFERENCES HubProjects (ProjectId) ON DELETE CASCADE,
    FOREIGN KEY (MountNodeId) REFERENCES HubVirtualNodes (NodeId) ON DELETE CASCADE
);

INSERT OR IGNORE INTO HubMountOverrides_new (ProjectId, MountNodeId, RelativePath, VirtualName, UploadPolicy, IsDefaultUpload)
SELECT ProjectId, MountNodeId, RelativePath, VirtualName, UploadPolicy, IsDefaultUpload FROM HubMountOverrides;

DROP TABLE HubMountOverrides;

ALTER TABLE HubMountOverrides_new RENAME TO HubMountOverrides;

CREATE INDEX IF NOT EXISTS IX_HubMountOverrides_ProjectId ON HubMountOverrides (ProjectId);

-- (g) A remembered download folder goes with its joined hub. Rows take the code as JoinedHubs
--     stores it; where several spellings of one code exist, the exact spelling wins.
CREATE TABLE IF NOT EXISTS HubDownloadFolders_new (
    ProjectRef TEXT NOT NULL PRIMARY KEY,
    Path TEXT NOT NULL,
    FOREIGN KEY (ProjectRef) REFERENCES JoinedHubs (Code) ON DELETE CASCADE
);

INSERT OR IGNORE INTO HubDownloadFolders_new (ProjectRef, Path)
SELECT hub.Code, folder.Path
FROM HubDownloadFolders AS folder
JOIN JoinedHubs AS hub ON hub.Code = folder.ProjectRef COLLATE NOCASE
ORDER BY (hub.Code = folder.ProjectRef) DESC;

DROP TABLE HubDownloadFolders;

ALTER TABLE HubDownloadFolders_new RENAME TO HubDownloadFolders;
