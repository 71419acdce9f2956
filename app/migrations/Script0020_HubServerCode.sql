DROP INDEX IF EXISTS UX_HubProjects_Code;

ALTER TABLE HubProjects RENAME COLUMN Code TO ServerCode;

-- Codes issued before server codes stop working.
UPDATE HubProjects SET ServerCode = NULL;

CREATE UNIQUE INDEX IF NOT EXISTS UX_HubProjects_ServerCode ON HubProjects (ServerCode) WHERE ServerCode IS NOT NULL;
