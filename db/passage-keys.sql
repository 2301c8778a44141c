-- The key of every passage, written in the passage's own transaction: after a commit whose
-- answer was lost with the connection, the server looks the key up to learn whether the
-- passage committed, and answers the terminal with what was committed instead of running it
-- a second time. Keys older than a day are deleted by the server.
-- An isql-fb script; run it once on a site's own database (scripts/create-db.sh runs it for
-- the sample database).
-- Without the table the server still runs; a commit whose outcome it cannot learn is then
-- answered "M" and never run again.
CREATE TABLE kvt_passage_key (
    incarnation VARCHAR(32) CHARACTER SET ASCII NOT NULL,  -- the server process, random
    link        BIGINT NOT NULL,                           -- the terminal's link within it
    seq         BIGINT NOT NULL,                           -- the passage within the link
    device_id   INTEGER NOT NULL,
    answered    SMALLINT NOT NULL,                         -- 1: f_prechod returned a row
    cmd         VARCHAR(255),
    data        BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
    stav        BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
    written     TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
    PRIMARY KEY (incarnation, link, seq)
);
CREATE INDEX kvt_passage_key_written ON kvt_passage_key (written);

COMMIT;
