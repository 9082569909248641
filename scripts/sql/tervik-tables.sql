-- Tables that stand for a Kovira shop database in tervik's tests and demo: a few of the tables the
-- replication set-up lists, and m_tovar, the commodity movements the history check compares.
-- Text columns are WIN1251 because tervik attaches with lc_ctype WIN1251.
-- Run on a database created with DEFAULT CHARACTER SET WIN1251, on the sender and every receiver alike,
-- then tervik-sender.sql or tervik-receiver.sql.

CREATE TABLE r_groups (
  id INTEGER NOT NULL PRIMARY KEY,
  name VARCHAR(100)
);

CREATE TABLE r_tovar (
  id INTEGER NOT NULL PRIMARY KEY,
  code VARCHAR(30),
  name VARCHAR(200),
  group_id INTEGER,
  price NUMERIC(15, 2),
  created DATE
);

CREATE TABLE out_check (
  id INTEGER NOT NULL PRIMARY KEY,
  doc_date TIMESTAMP,
  total NUMERIC(15, 2),
  note VARCHAR(200)
);

-- A listed table without a primary key: its changes are matched on every column.
CREATE TABLE tag_names (
  tag VARCHAR(40),
  caption VARCHAR(100)
);

CREATE TABLE m_tovar (
  id INTEGER NOT NULL PRIMARY KEY,
  tovar_id INTEGER NOT NULL,
  tovar_code VARCHAR(30),
  date_op DATE NOT NULL,
  amount NUMERIC(15, 3),
  pos_id INTEGER,
  doc_id INTEGER,
  doc_type VARCHAR(20),
  snd_storage VARCHAR(30),
  rcv_storage VARCHAR(30)
);

CREATE INDEX m_tovar_tovar ON m_tovar (tovar_id, date_op);

COMMIT;
