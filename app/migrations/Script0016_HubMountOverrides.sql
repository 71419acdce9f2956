CREATE TABLE IF NOT EXISTS HubMountOverrides (
    ProjectId TEXT NOT NULL,
    MountNodeId TEXT NOT NULL,
    RelativePath TEXT NOT NULL,
    VirtualName TEXT NULL,
    PRIMARY KEY (MountNodeId, RelativePath),
    FOREIGN KEY (ProjectId) REFERENCES HubProjects (ProjectId) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS IX_HubMountOverrides_ProjectId ON HubMountOverrides (ProjectId);

-- A linked folder (kind 0 with a source path) shows its contents live; stored nodes below one,
-- at any depth and linked or not, are dropped.
WITH RECURSIVE Below (NodeId) AS (
    SELECT child.NodeId
    FROM HubVirtualNodes AS child
    JOIN HubVirtualNodes AS parent ON parent.NodeId = child.ParentNodeId
    WHERE parent.Kind = 0 AND parent.SourcePath IS NOT NULL
    UNION
    SELECT child.NodeId
    FROM HubVirtualNodes AS child
    JOIN Below ON child.ParentNodeId = Below.NodeId
)
DELETE FROM HubVirtualNodes WHERE NodeId IN (SELECT NodeId FROM Below);
