-- Accounts and identity: user accounts, impersonation audit, OAuth links,
-- real-name verification attempts and quotas, and the invite codes users have held.

CREATE TABLE IF NOT EXISTS `users` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `email` VARCHAR(255) NULL,
  `username` VARCHAR(128) NOT NULL,
  `hashed_password` VARCHAR(255) NULL,
  `phone` VARCHAR(32) NULL,
  `id_card_no` VARCHAR(512) NULL,
  `id_card_no_hash` VARCHAR(128) NULL,
  `real_name` VARCHAR(512) NULL,
  `id_card_verified` VARCHAR(32) NOT NULL DEFAULT 'unverified',
  `id_card_verified_at` DATETIME(3) NULL,
  `id_card_front_image` VARCHAR(512) NULL,
  `id_card_back_image` VARCHAR(512) NULL,
  `id_card_face_image` VARCHAR(512) NULL,
  `id_card_verify_remark` TEXT NULL,
  `role` VARCHAR(32) NOT NULL DEFAULT 'user',
  `status` VARCHAR(32) NOT NULL DEFAULT 'active',
  `is_email_verified` TINYINT(1) NOT NULL DEFAULT 0,
  `is_phone_verified` TINYINT(1) NOT NULL DEFAULT 0,
  `avatar` VARCHAR(512) NULL,
  `nickname` VARCHAR(128) NULL,
  `balance` BIGINT NOT NULL DEFAULT 0,
  `last_login_at` DATETIME(3) NULL,
  `full_refund_quota_extra` BIGINT NOT NULL DEFAULT 0,
  `full_refund_quota_reset_at` DATETIME(3) NULL,
  `invite_code_change_count` BIGINT NOT NULL DEFAULT 0,
  `invite_code_change_extra` BIGINT NOT NULL DEFAULT 0,
  `invite_code` VARCHAR(64) NULL,
  `bound_agent_id` BIGINT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- Registration and contact binding rely on these to refuse a taken address or name.
  UNIQUE KEY `uq_users_email` (`email`),
  UNIQUE KEY `uq_users_username` (`username`),
  UNIQUE KEY `uq_users_phone` (`phone`),
  -- One account per verified ID number (NULL for everyone not verified).
  UNIQUE KEY `uq_users_id_card_no_hash` (`id_card_no_hash`),
  -- One owner per invite code; the collation makes it hold ignoring letter case.
  UNIQUE KEY `uq_users_invite_code` (`invite_code`),
  KEY `idx_users_bound_agent_id` (`bound_agent_id`),
  KEY `idx_users_role` (`role`),
  KEY `idx_users_status` (`status`),
  KEY `idx_users_created_at` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `admin_impersonation_audits` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `operator_id` BIGINT NOT NULL,
  `target_user_id` BIGINT NOT NULL,
  `reason` VARCHAR(500) NOT NULL,
  `ip_address` VARCHAR(64) NULL,
  `user_agent` VARCHAR(512) NULL,
  `token_jti` VARCHAR(128) NOT NULL,
  `token_expires_at` DATETIME(3) NOT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_admin_impersonation_audits_operator_id` (`operator_id`),
  KEY `idx_admin_impersonation_audits_target_user_id` (`target_user_id`),
  KEY `idx_admin_impersonation_audits_token_jti` (`token_jti`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Same shape as the table the server creates at start when it is missing.
CREATE TABLE IF NOT EXISTS `user_oauth_connections` (
  `id` BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `plugin_id` VARCHAR(64) NOT NULL,
  `provider_uid` VARCHAR(256) NOT NULL,
  `access_token` TEXT NULL,
  `metadata` JSON NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  UNIQUE KEY `uq_uoc_plugin_provider` (`plugin_id`, `provider_uid`),
  KEY `idx_uoc_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `user_verification_records` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `real_name` VARCHAR(512) NULL,
  `id_card_no` VARCHAR(512) NULL,
  `id_card_no_hash` VARCHAR(128) NULL,
  `id_card_front_image` VARCHAR(512) NULL,
  `id_card_back_image` VARCHAR(512) NULL,
  `id_card_face_image` VARCHAR(512) NULL,
  `provider` VARCHAR(128) NOT NULL DEFAULT '',
  `mode` VARCHAR(32) NOT NULL DEFAULT '',
  `provider_task_id` VARCHAR(255) NULL,
  `status` VARCHAR(32) NOT NULL DEFAULT 'pending',
  `provider_response` JSON NULL,
  `material_expires_at` DATETIME(3) NULL,
  `material_cleaned` TINYINT(1) NOT NULL DEFAULT 0,
  `verified_at` DATETIME(3) NULL,
  `rejected_at` DATETIME(3) NULL,
  `reject_reason` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_user_verification_records_user_id` (`user_id`, `id`),
  KEY `idx_user_verification_records_status` (`status`),
  KEY `idx_user_verification_records_id_card_no_hash` (`id_card_no_hash`),
  KEY `idx_user_verification_records_provider_task` (`provider_task_id`),
  KEY `idx_user_verification_records_material` (`material_cleaned`, `material_expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `user_verification_quotas` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `free_used` BIGINT NOT NULL DEFAULT 0,
  `paid_remaining` BIGINT NOT NULL DEFAULT 0,
  `paid_purchased` BIGINT NOT NULL DEFAULT 0,
  `paid_used` BIGINT NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- One allowance row per user.
  UNIQUE KEY `uq_user_verification_quotas_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `user_invite_codes` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `code` VARCHAR(64) NOT NULL,
  `is_current` TINYINT(1) NOT NULL DEFAULT 0,
  `source` VARCHAR(32) NOT NULL DEFAULT '',
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_user_invite_codes_code` (`code`),
  KEY `idx_user_invite_codes_user_id` (`user_id`, `is_current`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Administrators' changes of a user's invite-code allowance, each with its reason.
CREATE TABLE IF NOT EXISTS `user_invite_code_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `action` VARCHAR(32) NOT NULL,
  `count` BIGINT NOT NULL DEFAULT 0,
  `before_used` BIGINT NOT NULL DEFAULT 0,
  `after_used` BIGINT NOT NULL DEFAULT 0,
  `before_extra` BIGINT NOT NULL DEFAULT 0,
  `after_extra` BIGINT NOT NULL DEFAULT 0,
  `reason` VARCHAR(255) NOT NULL DEFAULT '',
  `operator_id` BIGINT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_user_invite_code_logs_user_id` (`user_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Administrators' changes of a user's full-refund allowance, each with its reason.
CREATE TABLE IF NOT EXISTS `user_refund_quota_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `action` VARCHAR(32) NOT NULL,
  `count` BIGINT NOT NULL DEFAULT 0,
  `before_extra` BIGINT NOT NULL DEFAULT 0,
  `after_extra` BIGINT NOT NULL DEFAULT 0,
  `before_reset_at` DATETIME(3) NULL,
  `after_reset_at` DATETIME(3) NULL,
  `reason` VARCHAR(255) NOT NULL DEFAULT '',
  `operator_id` BIGINT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_user_refund_quota_logs_user_id` (`user_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
