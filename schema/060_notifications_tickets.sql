-- In-app messages (notifications, per-category preferences, announcements and read
-- marks) and support tickets (departments, tickets, messages, history, image
-- attachments, reply templates).
-- notifications, announcements and announcement_reads have exactly the shape the server
-- gives them when it creates or completes them at start, so start-up changes nothing.

CREATE TABLE IF NOT EXISTS `notifications` (
  `id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `user_id` BIGINT NOT NULL,
  `category` VARCHAR(24) NOT NULL DEFAULT 'system',
  `level` VARCHAR(24) NOT NULL DEFAULT 'info',
  `sender_id` BIGINT NULL,
  `sender_name` VARCHAR(128) NULL,
  `sender_type` VARCHAR(32) NOT NULL DEFAULT 'system',
  `title` VARCHAR(128) NOT NULL,
  `content` TEXT NOT NULL,
  `link` VARCHAR(256) NULL,
  `action_label` VARCHAR(64) NULL,
  `action_url` VARCHAR(256) NULL,
  `is_read` TINYINT(1) NOT NULL DEFAULT 0,
  `read_at` DATETIME NULL,
  `handled_at` DATETIME NULL,
  `archived_at` DATETIME NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  INDEX `idx_notifications_user_id` (`user_id`),
  INDEX `idx_notifications_category` (`category`),
  INDEX `idx_notifications_is_read` (`is_read`),
  INDEX `idx_notifications_user_read` (`user_id`, `is_read`),
  INDEX `idx_notifications_user_read_archived_category` (`user_id`, `is_read`, `archived_at`, `category`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `notification_preferences` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `category` VARCHAR(32) NOT NULL,
  `in_app_enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `email_enabled` TINYINT(1) NOT NULL DEFAULT 0,
  `sms_enabled` TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  -- One row per user and category.
  UNIQUE KEY `uq_notification_preferences_user_category` (`user_id`, `category`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `announcements` (
  `id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `title` VARCHAR(128) NOT NULL,
  `content` TEXT NOT NULL,
  `category` VARCHAR(24) NOT NULL DEFAULT 'announcement',
  `level` VARCHAR(24) NOT NULL DEFAULT 'info',
  `link` VARCHAR(256) NULL,
  `action_label` VARCHAR(64) NULL,
  `action_url` VARCHAR(256) NULL,
  `target_type` VARCHAR(16) NOT NULL DEFAULT 'all',
  `target_user_ids` JSON NULL,
  `is_published` TINYINT(1) NOT NULL DEFAULT 1,
  `is_pinned` TINYINT(1) NOT NULL DEFAULT 0,
  `published_at` DATETIME NULL,
  `expires_at` DATETIME NULL,
  `created_by` BIGINT NULL,
  `created_by_id` BIGINT NULL,
  `target_audience` VARCHAR(32) NOT NULL DEFAULT 'all',
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  INDEX `idx_announcements_is_published` (`is_published`),
  INDEX `idx_announcements_is_pinned` (`is_pinned`),
  INDEX `idx_announcements_visible_order` (`is_published`, `published_at`, `expires_at`, `is_pinned`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `announcement_reads` (
  `id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `announcement_id` BIGINT NOT NULL,
  `user_id` BIGINT NOT NULL,
  `read_at` DATETIME NOT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  -- One read mark per announcement and user.
  UNIQUE KEY `uq_announcement_user` (`announcement_id`, `user_id`),
  INDEX `idx_announcement_reads_announcement_id` (`announcement_id`),
  INDEX `idx_announcement_reads_user_id` (`user_id`),
  INDEX `idx_announcement_reads_user_announcement` (`user_id`, `announcement_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Saved by the generic admin save as a column map, so every column has a default.
CREATE TABLE IF NOT EXISTS `ticket_departments` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `code` VARCHAR(64) NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `description` TEXT NULL,
  `is_enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `sort_order` BIGINT NOT NULL DEFAULT 0,
  `min_member_level` BIGINT NULL,
  `auto_reply_enabled` TINYINT(1) NOT NULL DEFAULT 0,
  `auto_reply_content` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_ticket_departments_order` (`is_enabled`, `sort_order`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `tickets` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `ticket_no` VARCHAR(64) NOT NULL,
  `user_id` BIGINT NOT NULL,
  `department_id` BIGINT NULL,
  `department_name` VARCHAR(128) NULL,
  `instance_id` BIGINT NULL,
  `subject` VARCHAR(255) NOT NULL,
  `priority` VARCHAR(16) NOT NULL DEFAULT 'normal',
  `status` VARCHAR(32) NOT NULL DEFAULT 'open',
  `last_message_at` DATETIME(3) NULL,
  `last_reply_by` VARCHAR(32) NULL,
  `assignee_id` BIGINT NULL,
  `assigned_at` DATETIME(3) NULL,
  `user_unread_count` BIGINT NOT NULL DEFAULT 0,
  `admin_unread_count` BIGINT NOT NULL DEFAULT 0,
  `closed_at` DATETIME(3) NULL,
  `satisfaction_rating` BIGINT NULL,
  `satisfaction_comment` TEXT NULL,
  `satisfaction_rated_at` DATETIME(3) NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- Ticket numbers are drawn at random per day; a clash fails the creation instead of
  -- giving two tickets one number.
  UNIQUE KEY `uq_tickets_ticket_no` (`ticket_no`),
  KEY `idx_tickets_user_status` (`user_id`, `status`, `id`),
  KEY `idx_tickets_status_last_message` (`status`, `last_message_at`),
  KEY `idx_tickets_department_id` (`department_id`),
  KEY `idx_tickets_instance_id` (`instance_id`),
  KEY `idx_tickets_assignee_id` (`assignee_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `ticket_messages` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `ticket_id` BIGINT NOT NULL,
  `sender_type` VARCHAR(32) NOT NULL,
  `sender_id` BIGINT NULL,
  `content` MEDIUMTEXT NOT NULL,
  `attachments` JSON NULL,
  `is_internal` TINYINT(1) NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_ticket_messages_ticket_id` (`ticket_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `ticket_events` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `ticket_id` BIGINT NOT NULL,
  `actor_type` VARCHAR(32) NOT NULL,
  `actor_id` BIGINT NULL,
  `event_type` VARCHAR(64) NOT NULL,
  `from_value` TEXT NULL,
  `to_value` TEXT NULL,
  `message` TEXT NULL,
  `meta` JSON NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_ticket_events_ticket_id` (`ticket_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `ticket_attachments` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `token` VARCHAR(128) NOT NULL,
  `storage_path` VARCHAR(1024) NOT NULL,
  `original_name` VARCHAR(255) NULL,
  `content_type` VARCHAR(128) NOT NULL,
  `size` BIGINT NOT NULL DEFAULT 0,
  `uploaded_by_type` VARCHAR(32) NOT NULL,
  `uploaded_by_id` BIGINT NULL,
  `ticket_id` BIGINT NULL,
  `message_id` BIGINT NULL,
  `is_claimed` TINYINT(1) NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- Image links name an attachment by its token alone.
  UNIQUE KEY `uq_ticket_attachments_token` (`token`),
  KEY `idx_ticket_attachments_ticket_message` (`ticket_id`, `message_id`),
  KEY `idx_ticket_attachments_claimed_created` (`is_claimed`, `created_at`),
  -- Older image links find their row by the stored path.
  KEY `idx_ticket_attachments_storage_path` (`storage_path`(191))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `ticket_reply_templates` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `title` VARCHAR(255) NOT NULL,
  `content` TEXT NOT NULL,
  `department_id` BIGINT NULL,
  `is_enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `sort_order` BIGINT NOT NULL DEFAULT 0,
  `usage_count` BIGINT NOT NULL DEFAULT 0,
  `created_by_id` BIGINT NULL,
  `updated_by_id` BIGINT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_ticket_reply_templates_department` (`department_id`, `is_enabled`, `sort_order`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per one-off notice already sent (a coupon expiry reminder per user and claim); the
-- unique key makes a second send of the same notice a duplicate-key refusal.
CREATE TABLE IF NOT EXISTS `notification_events` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `event_key` VARCHAR(191) NOT NULL,
  `event_type` VARCHAR(64) NOT NULL DEFAULT '',
  `user_id` BIGINT NOT NULL,
  `resource_type` VARCHAR(64) NOT NULL DEFAULT '',
  `resource_id` BIGINT NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_notification_events_event_key` (`event_key`),
  KEY `idx_notification_events_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
