ALTER TABLE HubVirtualNodes ADD COLUMN ParentRelativePath TEXT NOT NULL DEFAULT '';

DROP INDEX IF EXISTS UX_HubVirtualNodes_SiblingName;

CREATE UNIQUE INDEX UX_HubVirtualNodes_SiblingName
    ON HubVirtualNodes (ProjectId, IFNULL(ParentNodeId, ''), ParentRelativePath, Name COLLATE NOCASE);
