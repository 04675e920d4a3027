-- Files every server process serves (ticket images and thumbnails, the brand logo and assets),
-- kept in the database so that any process serves what another stored and a dump keeps them.

-- One row per file. Names are made by the shop ("ticket-images/2026/01/02/<n>_<token>.png",
-- "branding/logo", "branding/assets/<n>.mp4") and compare by bytes.
CREATE TABLE IF NOT EXISTS `stored_files` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `content_type` VARCHAR(128) NOT NULL,
  `size` BIGINT NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_stored_files_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- A file's bytes in pieces of 512 KiB, numbered from 0: each piece fits the default
-- max_allowed_packet of client and server, in a statement and in a dump line.
CREATE TABLE IF NOT EXISTS `stored_file_chunks` (
  `file_id` BIGINT NOT NULL,
  `seq` INT NOT NULL,
  `bytes` MEDIUMBLOB NOT NULL,
  PRIMARY KEY (`file_id`, `seq`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
