-- Only Active (1) and Inactive (2) remain; every other status becomes Active.
UPDATE HubProjects SET Status = 1 WHERE Status IS NULL OR Status NOT IN (1, 2);
