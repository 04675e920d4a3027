-- Run-time settings store and the run log of named maintenance tasks.

-- `value` holds the setting as JSON text. It is LONGTEXT without a JSON check on purpose:
-- values written by older releases may be bare text, and the readers accept those.
CREATE TABLE IF NOT EXISTS `system_settings` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  -- Keys compare by bytes: a look-alike spelling never reaches or shadows a row.
  `key` VARCHAR(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `value` LONGTEXT NULL,
  `label` VARCHAR(255) NOT NULL DEFAULT '',
  `description` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- One row per setting key.
  UNIQUE KEY `uq_system_settings_key` (`key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `task_run_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `task_key` VARCHAR(64) NOT NULL,
  `task_name` VARCHAR(255) NOT NULL DEFAULT '',
  `trigger_type` VARCHAR(32) NOT NULL DEFAULT 'manual',
  `status` VARCHAR(32) NOT NULL DEFAULT 'running',
  `operator_id` BIGINT NULL,
  `started_at` DATETIME(3) NOT NULL,
  `finished_at` DATETIME(3) NULL,
  `duration_ms` BIGINT NULL,
  `summary` JSON NULL,
  `error_message` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_task_run_logs_task_key` (`task_key`, `id`),
  KEY `idx_task_run_logs_status` (`status`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
