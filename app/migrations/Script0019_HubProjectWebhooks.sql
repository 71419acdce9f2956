ALTER TABLE HubProjects ADD COLUMN WebhookEnabled INTEGER NOT NULL DEFAULT 1 CHECK (WebhookEnabled IN (0, 1));

-- Off only where the settings document is valid JSON whose WebhookEnabled is false. The CASE keeps
-- json_type away from text that is not JSON.
UPDATE HubProjects
SET WebhookEnabled = CASE WHEN EXISTS (
        SELECT 1 FROM KeyValueStore
        WHERE Key = 'AppConfig'
          AND (CASE WHEN json_valid(Value) THEN json_type(Value, '$.WebhookEnabled') END) = 'false'
    ) THEN 0 ELSE 1 END;
