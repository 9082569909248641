-- The objects a receiving database needs besides the tables of tervik-tables.sql.

SET TERM ^ ;

-- Marks the current transaction as one that replays replicated changes, so that triggers of a
-- database that also logs its own changes do not log them a second time.
CREATE OR ALTER PROCEDURE set_replicating_now (val VARCHAR(10))
AS
  DECLARE done INTEGER;
BEGIN
  done = RDB$SET_CONTEXT('USER_TRANSACTION', 'REPLICATING_NOW', :val);
END^

SET TERM ; ^

COMMIT;
