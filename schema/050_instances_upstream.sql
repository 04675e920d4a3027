-- Sold servers and their upstream side: instances, the used host-sync rand_str values,
-- automatic renewals, upstream endpoints (ZJMF finance systems and DCIM nodes), the audited
-- log of upstream actions, and the saved configurations of provision plugins.

CREATE TABLE IF NOT EXISTS `instances` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `order_id` BIGINT NOT NULL,
  `product_id` BIGINT NOT NULL,
  `cloud_server_id` BIGINT NULL,
  `status` VARCHAR(32) NOT NULL DEFAULT 'provisioning',
  `suspend_type` VARCHAR(32) NULL,
  `is_locked` BIGINT NOT NULL DEFAULT 0,
  `internet` BIGINT NOT NULL DEFAULT 0,
  `cycle` VARCHAR(32) NOT NULL DEFAULT '',
  `unit_price` BIGINT NOT NULL DEFAULT 0,
  `auto_renew` BIGINT NOT NULL DEFAULT 0,
  `next_renew_amount` BIGINT NOT NULL DEFAULT 0,
  `alias` VARCHAR(255) NULL,
  `hostname` VARCHAR(255) NULL,
  `os_image` VARCHAR(255) NULL,
  `cpu` BIGINT NULL,
  `memory` BIGINT NULL,
  `system_disk_size` BIGINT NULL,
  `data_disk_size` BIGINT NULL,
  `in_bw` BIGINT NULL,
  `out_bw` BIGINT NULL,
  `ip_num` BIGINT NULL,
  `nat_acl_limit` BIGINT NULL,
  `traffic_quota` BIGINT NULL,
  `traffic_type` BIGINT NULL,
  `expires_at` DATETIME(3) NULL,
  `upstream_id` BIGINT NULL,
  `upstream_task_id` BIGINT NULL,
  `upstream_invoice_id` BIGINT NULL,
  `upstream_payload` JSON NULL,
  `main_ip` VARCHAR(64) NULL,
  `root_password` VARCHAR(512) NULL,
  `ssh_port` BIGINT NULL,
  `provision_attempts` BIGINT NOT NULL DEFAULT 0,
  `last_provision_at` DATETIME(3) NULL,
  `provision_log` TEXT NULL,
  `downstream_token` VARCHAR(255) NULL,
  `terminated_at` DATETIME(3) NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_instances_user_status` (`user_id`, `status`, `id`),
  KEY `idx_instances_order_id` (`order_id`),
  KEY `idx_instances_product_id` (`product_id`),
  KEY `idx_instances_status_id` (`status`, `id`),
  KEY `idx_instances_status_expires` (`status`, `expires_at`),
  KEY `idx_instances_cloud_server_upstream` (`cloud_server_id`, `upstream_id`),
  KEY `idx_instances_upstream_id` (`upstream_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The rand_str values of accepted host-sync pushes, per instance. A push's signature covers only
-- the instance id, the rand_str and the call-back token, so a push that was seen once must never
-- be accepted again; the unique key refuses a repeat. The text is kept as its SHA-256 in hex.
CREATE TABLE IF NOT EXISTS `downstream_sync_nonces` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `instance_id` BIGINT NOT NULL,
  `rand_str_sha256` CHAR(64) NOT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_downstream_sync_nonces_instance_rand` (`instance_id`, `rand_str_sha256`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `auto_renewal_events` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `event_key` VARCHAR(255) NOT NULL,
  `user_id` BIGINT NOT NULL,
  `instance_id` BIGINT NOT NULL,
  `order_id` BIGINT NULL,
  `status` VARCHAR(32) NOT NULL DEFAULT 'processing',
  `cycles` BIGINT NOT NULL DEFAULT 1,
  `amount_cents` BIGINT NOT NULL DEFAULT 0,
  `old_expires_at` DATETIME(3) NOT NULL,
  `new_expires_at` DATETIME(3) NULL,
  `error_code` VARCHAR(64) NULL,
  `message` TEXT NULL,
  `processed_at` DATETIME(3) NULL,
  -- Attempts made for this key: a refused attempt (its money given back) may be followed by
  -- another on the same row, a bounded number of times.
  `attempt_count` BIGINT NOT NULL DEFAULT 1,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- One renewal per instance, expected expiry and cycles: a repeated insert is refused
  -- and the renewal is then treated as already processed.
  UNIQUE KEY `uq_auto_renewal_events_event_key` (`event_key`),
  KEY `idx_auto_renewal_events_instance_id` (`instance_id`, `id`),
  -- The compensation of a refused renewal finds its row by order: only that row is locked.
  KEY `idx_auto_renewal_events_order_id` (`order_id`),
  KEY `idx_auto_renewal_events_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `cloud_servers` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL,
  `server_type` VARCHAR(32) NOT NULL DEFAULT '',
  `account_type` VARCHAR(32) NOT NULL DEFAULT '',
  `hostname` VARCHAR(255) NOT NULL DEFAULT '',
  `port` BIGINT NOT NULL DEFAULT 0,
  `secure` TINYINT(1) NOT NULL DEFAULT 0,
  `username` VARCHAR(255) NOT NULL DEFAULT '',
  `password_encrypted` TEXT NOT NULL,
  `user_prefix` VARCHAR(64) NULL,
  `disabled` TINYINT(1) NOT NULL DEFAULT 0,
  `status` VARCHAR(32) NOT NULL DEFAULT '',
  `last_check_at` DATETIME(3) NULL,
  `last_check_message` TEXT NULL,
  `client_id` BIGINT NULL,
  `remark` TEXT NULL,
  `sort_order` BIGINT NOT NULL DEFAULT 0,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_cloud_servers_type_disabled` (`server_type`, `disabled`),
  KEY `idx_cloud_servers_order` (`sort_order`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `upstream_action_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NULL,
  `order_id` BIGINT NULL,
  `order_refund_id` BIGINT NULL,
  `instance_id` BIGINT NULL,
  `cloud_server_id` BIGINT NULL,
  `upstream_id` BIGINT NULL,
  `action_type` VARCHAR(64) NOT NULL,
  `resource_type` VARCHAR(64) NOT NULL DEFAULT '',
  `resource_id` VARCHAR(128) NULL,
  `source` VARCHAR(32) NOT NULL DEFAULT '',
  `status` VARCHAR(32) NOT NULL DEFAULT '',
  `upstream_task_id` BIGINT NULL,
  `request_method` VARCHAR(16) NULL,
  `request_path` VARCHAR(1024) NULL,
  `request_payload` JSON NULL,
  `response_payload` JSON NULL,
  `task_payload` JSON NULL,
  `error_message` TEXT NULL,
  `remark` TEXT NULL,
  `attempt_count` BIGINT NOT NULL DEFAULT 0,
  `last_checked_at` DATETIME(3) NULL,
  `completed_at` DATETIME(3) NULL,
  -- When the row's task outcome was carried out locally (set once, in the row's transaction).
  `effects_applied_at` DATETIME(3) NULL,
  -- What the step changes at the upstream instance, and (added by the sender right before the
  -- call) what the node showed of it then: an unknown outcome is verified against both.
  `expected_state` JSON NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_upstream_action_logs_status_checked` (`status`, `last_checked_at`, `id`),
  KEY `idx_upstream_action_logs_instance_id` (`instance_id`, `id`),
  KEY `idx_upstream_action_logs_order_refund_id` (`order_refund_id`),
  KEY `idx_upstream_action_logs_order_id` (`order_id`),
  KEY `idx_upstream_action_logs_user_id` (`user_id`, `id`),
  KEY `idx_upstream_action_logs_action_type` (`action_type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Written as column maps by the generic admin save, so every column has a default.
-- `config` holds {"values": {...}, "secret_keys": [...]} with secret values encrypted.
CREATE TABLE IF NOT EXISTS `provision_interfaces` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `plugin_id` VARCHAR(64) NOT NULL DEFAULT '',
  `enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `config` JSON NULL,
  `remark` TEXT NULL,
  `sort_order` BIGINT NOT NULL DEFAULT 0,
  `last_test_ok` TINYINT(1) NULL,
  `last_test_message` VARCHAR(255) NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_provision_interfaces_plugin_enabled` (`plugin_id`, `enabled`),
  KEY `idx_provision_interfaces_order` (`sort_order`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Monitoring snapshots of instances, written by the real-data collection task and read by the
-- instance history; rows older than 72 hours are deleted by the same task.
CREATE TABLE IF NOT EXISTS `instance_real_data_snapshots` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `instance_id` BIGINT NOT NULL,
  `upstream_id` BIGINT NULL,
  `kvm` VARCHAR(255) NULL,
  `cpu_usage` DOUBLE NULL,
  `memory_usage` DOUBLE NULL,
  `memory_total` VARCHAR(64) NULL,
  `memory_usable` VARCHAR(64) NULL,
  `current_in_bw` VARCHAR(64) NULL,
  `current_out_bw` VARCHAR(64) NULL,
  `current_read_byte` DOUBLE NULL,
  `current_write_byte` DOUBLE NULL,
  `collected_at` DATETIME(3) NOT NULL,
  `raw_json` LONGTEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_instance_real_data_instance_collected` (`instance_id`, `collected_at`),
  KEY `idx_instance_real_data_collected_at` (`collected_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `instance_disk_addons` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `instance_id` BIGINT NOT NULL,
  `order_id` BIGINT NOT NULL,
  `kind` VARCHAR(32) NOT NULL DEFAULT '',
  `size_gb` BIGINT NOT NULL DEFAULT 0,
  `source_size_gb` BIGINT NULL,
  `target_size_gb` BIGINT NULL,
  `delta_size_gb` BIGINT NULL,
  `store_id` BIGINT NOT NULL DEFAULT 0,
  `driver` VARCHAR(64) NULL,
  `cache` VARCHAR(64) NULL,
  `io` VARCHAR(64) NULL,
  `iops_min` BIGINT NOT NULL DEFAULT 0,
  `iops_max` BIGINT NOT NULL DEFAULT 0,
  `cycle` VARCHAR(32) NOT NULL DEFAULT 'month',
  `current_charge_amount` BIGINT NOT NULL DEFAULT 0,
  `recurring_amount` BIGINT NOT NULL DEFAULT 0,
  `status` VARCHAR(32) NOT NULL DEFAULT 'pending',
  `payload_snapshot` JSON NULL,
  `upstream_task_id` BIGINT NULL,
  `upstream_disk_id` BIGINT NULL,
  `charged_until` DATETIME(3) NULL,
  `activated_at` DATETIME(3) NULL,
  `refunded_at` DATETIME(3) NULL,
  `remark` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_instance_disk_addons_order_status` (`order_id`, `status`),
  KEY `idx_instance_disk_addons_instance_status` (`instance_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
