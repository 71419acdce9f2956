CREATE TABLE IF NOT EXISTS PendingTransfers_new (
    BatchId TEXT NOT NULL,
    Direction TEXT NOT NULL,
    Payload TEXT NOT NULL,
    PRIMARY KEY (BatchId, Direction)
);

INSERT OR IGNORE INTO PendingTransfers_new (BatchId, Direction, Payload)
SELECT BatchId, Direction, Payload FROM PendingTransfers;

DROP TABLE PendingTransfers;

ALTER TABLE PendingTransfers_new RENAME TO PendingTransfers;
