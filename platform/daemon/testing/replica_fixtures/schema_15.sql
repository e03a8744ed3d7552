-- A replica at step 15 of the numbered schema, as a build of that step left it: the replica of
-- schema_14.sql with the rows it holds, then step 15 run over it, and the step in user_version.
BEGIN;
CREATE TABLE items(
 inode INTEGER PRIMARY KEY AUTOINCREMENT,
 parent INTEGER NOT NULL,
 name BLOB NOT NULL,
 identifier BLOB NOT NULL UNIQUE,
 parent_identifier BLOB NOT NULL,
 remote_name BLOB NOT NULL,
 folder INTEGER NOT NULL,
 size INTEGER NOT NULL,
 content_version BLOB NOT NULL,
 metadata_version BLOB NOT NULL,
 capabilities INTEGER NOT NULL,
 content_type BLOB NOT NULL,
 listed INTEGER NOT NULL DEFAULT 0,
 materialised_version BLOB,
 changed_ns INTEGER NOT NULL,
 used_ns INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX items_by_name ON items(parent, name);
CREATE INDEX folders_by_parent ON items(parent) WHERE folder = 1;
CREATE TABLE state(key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE pending(
 sequence INTEGER PRIMARY KEY AUTOINCREMENT,
 inode INTEGER NOT NULL UNIQUE,
 kinds INTEGER NOT NULL,
 identifier BLOB NOT NULL,
 base_content BLOB NOT NULL DEFAULT '',
 base_metadata BLOB NOT NULL DEFAULT '',
 generation INTEGER NOT NULL DEFAULT 0,
 not_before_ns INTEGER NOT NULL DEFAULT 0);
CREATE INDEX pending_by_identifier ON pending(identifier);
CREATE TABLE attempts(
 id INTEGER PRIMARY KEY AUTOINCREMENT,
 inode INTEGER NOT NULL,
 base BLOB NOT NULL,
 size INTEGER NOT NULL,
 modified_ns INTEGER NOT NULL,
 changed_ns INTEGER NOT NULL,
 sha256 TEXT,
 parent BLOB NOT NULL DEFAULT '',
 name BLOB NOT NULL DEFAULT '',
 searches INTEGER NOT NULL DEFAULT 0,
 move INTEGER NOT NULL DEFAULT 0);
CREATE INDEX attempts_by_inode ON attempts(inode);
CREATE TABLE held(
 identifier BLOB PRIMARY KEY,
 parent_identifier BLOB NOT NULL,
 name BLOB NOT NULL,
 size INTEGER NOT NULL,
 content_version BLOB NOT NULL,
 metadata_version BLOB NOT NULL,
 capabilities INTEGER NOT NULL,
 content_type BLOB NOT NULL);
CREATE TABLE pins(inode INTEGER PRIMARY KEY);
ALTER TABLE pending ADD COLUMN from_parent BLOB NOT NULL DEFAULT '';
ALTER TABLE items ADD COLUMN mode INTEGER;
ALTER TABLE pending ADD COLUMN bytes_boot BLOB;
ALTER TABLE items ADD COLUMN bytes_boot BLOB;
CREATE INDEX items_unsynced ON items(inode) WHERE bytes_boot IS NOT NULL;
CREATE TRIGGER items_materialised AFTER UPDATE OF materialised_version ON items WHEN NEW.materialised_version IS NOT NULL AND NEW.materialised_version IS NOT OLD.materialised_version BEGIN UPDATE items SET bytes_boot = (SELECT value FROM state WHERE key = 'boot') WHERE inode = NEW.inode; END;
-- The root, a listed folder "docs" with a.txt (cached), b.txt at the top; inodes 4 and 6 were
-- given to items gone since, and are never given again.
INSERT INTO items(inode, parent, name, identifier, parent_identifier, remote_name, folder, size, content_version, metadata_version, capabilities, content_type, listed, materialised_version, changed_ns, used_ns) VALUES(1, 0, '', CAST('NSFileProviderRootContainerItemIdentifier' AS BLOB), '', '', 1, 0, '', '', 1, CAST('public.folder' AS BLOB), 1, NULL, 1000, 0);
INSERT INTO items(inode, parent, name, identifier, parent_identifier, remote_name, folder, size, content_version, metadata_version, capabilities, content_type, listed, materialised_version, changed_ns, used_ns) VALUES(2, 1, CAST('docs' AS BLOB), CAST('d' AS BLOB), CAST('NSFileProviderRootContainerItemIdentifier' AS BLOB), CAST('docs' AS BLOB), 1, 0, CAST('fd' AS BLOB), CAST('md' AS BLOB), 31, CAST('public.folder' AS BLOB), 1, NULL, 1000, 0);
INSERT INTO items(inode, parent, name, identifier, parent_identifier, remote_name, folder, size, content_version, metadata_version, capabilities, content_type, listed, materialised_version, changed_ns, used_ns) VALUES(3, 2, CAST('a.txt' AS BLOB), CAST('a' AS BLOB), CAST('d' AS BLOB), CAST('a.txt' AS BLOB), 0, 5, CAST('r1' AS BLOB), CAST('m1' AS BLOB), 31, CAST('public.plain-text' AS BLOB), 0, CAST('r1' AS BLOB), 1000, 2000);
INSERT INTO items(inode, parent, name, identifier, parent_identifier, remote_name, folder, size, content_version, metadata_version, capabilities, content_type, listed, materialised_version, changed_ns, used_ns) VALUES(5, 1, CAST('b2.txt' AS BLOB), CAST('b' AS BLOB), CAST('NSFileProviderRootContainerItemIdentifier' AS BLOB), CAST('b.txt' AS BLOB), 0, 3, CAST('rb' AS BLOB), CAST('mb' AS BLOB), 31, CAST('public.plain-text' AS BLOB), 0, NULL, 1000, 0);
UPDATE sqlite_sequence SET seq = 7 WHERE name = 'items';
INSERT INTO state(key, value) VALUES('anchor', CAST('anchor-1' AS BLOB));
UPDATE items SET mode = 384 WHERE inode = 3;
-- a.txt changed here, b.txt renamed here, g deleted here (keyed below zero: no row holds it).
INSERT INTO pending(sequence, inode, kinds, identifier, base_content, base_metadata, generation) VALUES(4, 3, 2, CAST('a' AS BLOB), CAST('r1' AS BLOB), CAST('m1' AS BLOB), 3);
INSERT INTO pending(sequence, inode, kinds, identifier, base_content, base_metadata, generation) VALUES(5, 5, 4, CAST('b' AS BLOB), CAST('rb' AS BLOB), CAST('mb' AS BLOB), 1);
INSERT INTO pending(sequence, inode, kinds, identifier, base_content, base_metadata, generation) VALUES(6, -1, 8, CAST('g' AS BLOB), CAST('rg' AS BLOB), CAST('mg' AS BLOB), 0);
UPDATE pending SET from_parent = CAST('d' AS BLOB) WHERE inode = 5;
UPDATE pending SET bytes_boot = CAST('boot-0' AS BLOB) WHERE inode = 3;
-- A save of a.txt whose answer was lost.
INSERT INTO attempts(id, inode, base, size, modified_ns, changed_ns, sha256) VALUES(1, 3, CAST('r1' AS BLOB), 5, 10, 11, CAST('h1' AS BLOB));
-- A creation of a file removed since, whose answer was lost.
INSERT INTO attempts(id, inode, base, size, modified_ns, changed_ns, sha256, parent, name, searches) VALUES(2, 6, '', 2, 12, 13, CAST('h2' AS BLOB), CAST('d' AS BLOB), CAST('lost.txt' AS BLOB), 2);
-- The move of b.txt, under way.
INSERT INTO attempts(id, inode, base, size, modified_ns, changed_ns, sha256, parent, name, move) VALUES(3, 5, '', 0, 0, 0, NULL, CAST('NSFileProviderRootContainerItemIdentifier' AS BLOB), CAST('b2.txt' AS BLOB), 1);
INSERT INTO held VALUES(CAST('lost' AS BLOB), CAST('d' AS BLOB), CAST('lost.txt' AS BLOB), 2, CAST('rl' AS BLOB), CAST('ml' AS BLOB), 31, CAST('public.plain-text' AS BLOB));
INSERT INTO pins(inode) VALUES(2);
INSERT INTO state(key, value) VALUES('boot', CAST('boot-0' AS BLOB));
ALTER TABLE attempts ADD COLUMN kind INTEGER NOT NULL DEFAULT 0;
UPDATE attempts SET kind = CASE WHEN move != 0 THEN 3 WHEN length(base) > 0 THEN 1 ELSE 2 END;
ALTER TABLE attempts DROP COLUMN move;
ALTER TABLE items ADD COLUMN modified_ns INTEGER;
ALTER TABLE items ADD COLUMN sha256 TEXT;
UPDATE items SET modified_ns = 1700000000000000000, sha256 = '2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824' WHERE inode = 3;
ALTER TABLE items ADD COLUMN local_only INTEGER NOT NULL DEFAULT 0;
ALTER TABLE items ADD COLUMN file_type INTEGER;
ALTER TABLE items ADD COLUMN link_target BLOB;
ALTER TABLE items ADD COLUMN rdev INTEGER;
CREATE TABLE links(parent INTEGER NOT NULL, name BLOB NOT NULL, inode INTEGER NOT NULL, PRIMARY KEY(parent, name));
CREATE INDEX links_by_inode ON links(inode);
PRAGMA user_version = 15;
COMMIT;
