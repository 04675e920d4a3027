-- Money and standing of users: balance changes and recharges, member levels and
-- memberships, agents (tiers, settlements, balances, customers), tracked invite visits,
-- the points ledger with rewards, tasks and withdrawals, and counted spend events.
-- Amounts are integer cents, rates are basis points, points are whole numbers.

CREATE TABLE IF NOT EXISTS `balance_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `change_type` VARCHAR(32) NOT NULL,
  `delta` BIGINT NOT NULL,
  `balance_after` BIGINT NOT NULL,
  `ref_no` VARCHAR(128) NULL,
  `operator_id` BIGINT NULL,
  `remark` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- The two indexes the server adds at start when missing.
  KEY `idx_balance_logs_user_id_id` (`user_id`, `id`),
  KEY `idx_balance_logs_change_type_id` (`change_type`, `id`),
  KEY `idx_balance_logs_ref_no` (`ref_no`),
  KEY `idx_balance_logs_created_at` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `recharge_orders` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `out_trade_no` VARCHAR(64) NOT NULL,
  `trade_no` VARCHAR(255) NULL,
  `payment_plugin` VARCHAR(64) NULL,
  `payment_method` VARCHAR(64) NULL,
  `notify_token` VARCHAR(255) NULL,
  `channel` VARCHAR(64) NOT NULL DEFAULT '',
  `amount` DECIMAL(12,2) NOT NULL DEFAULT 0.00,
  `amount_cents` BIGINT NOT NULL DEFAULT 0,
  `status` VARCHAR(32) NOT NULL DEFAULT '',
  `callback_raw` MEDIUMTEXT NULL,
  `client_ip` VARCHAR(64) NULL,
  `remark` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- Payment call-backs find the order by this number; it must name one order.
  UNIQUE KEY `uq_recharge_orders_out_trade_no` (`out_trade_no`),
  KEY `idx_recharge_orders_user_id` (`user_id`, `id`),
  KEY `idx_recharge_orders_trade_no` (`trade_no`),
  -- The four indexes the server adds at start when missing.
  KEY `idx_recharge_orders_status_id` (`status`, `id`),
  KEY `idx_recharge_orders_channel_id` (`channel`, `id`),
  KEY `idx_recharge_orders_status_channel_id` (`status`, `channel`, `id`),
  KEY `idx_recharge_orders_updated_status` (`updated_at`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `member_levels` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(128) NOT NULL,
  `level` BIGINT NOT NULL DEFAULT 0,
  `min_total_spent` BIGINT NOT NULL DEFAULT 0,
  `points_cashback_rate` BIGINT NOT NULL DEFAULT 0,
  `max_points_discount_rate` BIGINT NOT NULL DEFAULT 0,
  `commission_rate` BIGINT NOT NULL DEFAULT 0,
  `enabled` TINYINT(1) NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_member_levels_level` (`level`, `id`),
  KEY `idx_member_levels_enabled_spent` (`enabled`, `min_total_spent`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `user_memberships` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `member_level_id` BIGINT NULL,
  `member_level_locked` TINYINT(1) NOT NULL DEFAULT 0,
  `agent_tier` VARCHAR(64) NULL,
  `total_spent` BIGINT NOT NULL DEFAULT 0,
  `total_points` BIGINT NOT NULL DEFAULT 0,
  `available_points` BIGINT NOT NULL DEFAULT 0,
  `upgraded_at` DATETIME(3) NULL,
  PRIMARY KEY (`id`),
  -- One membership row per user: a second would split the user's points.
  UNIQUE KEY `uq_user_memberships_user_id` (`user_id`),
  KEY `idx_user_memberships_member_level_id` (`member_level_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `user_agents` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `agent_tier_id` BIGINT NULL,
  `status` VARCHAR(32) NOT NULL DEFAULT '',
  `invite_code` VARCHAR(64) NULL,
  `total_sales` BIGINT NOT NULL DEFAULT 0,
  `total_profit` BIGINT NOT NULL DEFAULT 0,
  `total_subsidy` BIGINT NOT NULL DEFAULT 0,
  `agent_balance` BIGINT NOT NULL DEFAULT 0,
  `agent_frozen_balance` BIGINT NOT NULL DEFAULT 0,
  `approved_at` DATETIME(3) NULL,
  `approved_by` BIGINT NULL,
  `reject_reason` TEXT NULL,
  `remark` TEXT NULL,
  `review_message` TEXT NULL,
  `apply_tier` VARCHAR(64) NULL,
  `apply_reason` TEXT NULL,
  `apply_channels` TEXT NULL,
  `observe_started_at` DATETIME(3) NULL,
  `observe_until` DATETIME(3) NULL,
  `risk_locked_at` DATETIME(3) NULL,
  `risk_reason` TEXT NULL,
  `last_evaluated_at` DATETIME(3) NULL,
  `last_evaluation_snapshot` JSON NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- One agent record per user.
  UNIQUE KEY `uq_user_agents_user_id` (`user_id`),
  KEY `idx_user_agents_status` (`status`),
  KEY `idx_user_agents_invite_code` (`invite_code`),
  KEY `idx_user_agents_agent_tier_id` (`agent_tier_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The record has no time columns, but the generic admin save stamps created_at and
-- updated_at on every insert and update, so the table carries both.
CREATE TABLE IF NOT EXISTS `agent_tiers` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `code` VARCHAR(64) NOT NULL DEFAULT '',
  `cost_rate` BIGINT NOT NULL DEFAULT 0,
  `min_member_level` BIGINT NOT NULL DEFAULT 0,
  `min_total_spend` BIGINT NOT NULL DEFAULT 0,
  `monthly_sales_required` BIGINT NOT NULL DEFAULT 0,
  `monthly_active_customers_required` BIGINT NOT NULL DEFAULT 0,
  `max_refund_rate_bps` BIGINT NOT NULL DEFAULT 0,
  `max_monthly_subsidy_cents` BIGINT NOT NULL DEFAULT 0,
  `min_balance_for_subsidy_cents` BIGINT NOT NULL DEFAULT 0,
  `observe_days` BIGINT NOT NULL DEFAULT 0,
  `freeze_days` BIGINT NOT NULL DEFAULT 0,
  `auto_downgrade_enabled` TINYINT(1) NOT NULL DEFAULT 0,
  `max_coupon_discount_rate` BIGINT NOT NULL DEFAULT 0,
  `max_monthly_coupon_count` BIGINT NOT NULL DEFAULT 0,
  `sort_order` BIGINT NOT NULL DEFAULT 0,
  `enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `description` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_agent_tiers_code` (`code`),
  KEY `idx_agent_tiers_enabled_order` (`enabled`, `sort_order`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `agent_settlements` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `order_id` BIGINT NOT NULL,
  `order_no` VARCHAR(64) NOT NULL,
  `settlement_type` VARCHAR(32) NOT NULL,
  `user_id` BIGINT NOT NULL,
  `customer_user_id` BIGINT NULL,
  `agent_tier_id` BIGINT NULL,
  `standard_amount` BIGINT NOT NULL DEFAULT 0,
  `customer_pay_amount` BIGINT NOT NULL DEFAULT 0,
  `agent_cost_rate` BIGINT NULL,
  `agent_cost_amount` BIGINT NULL,
  `delta_amount` BIGINT NOT NULL DEFAULT 0,
  `commission_rate` BIGINT NULL,
  `status` VARCHAR(32) NOT NULL DEFAULT 'pending',
  `frozen_until` DATETIME(3) NULL,
  `points_amount` BIGINT NOT NULL DEFAULT 0,
  `point_log_id` BIGINT NULL,
  `settled_at` DATETIME(3) NULL,
  `reversed_at` DATETIME(3) NULL,
  `remark` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- One earning of each kind per order: a repeated commission or profit row is refused.
  UNIQUE KEY `uq_agent_settlements_order_type` (`order_id`, `settlement_type`),
  KEY `idx_agent_settlements_user_type` (`user_id`, `settlement_type`, `created_at`),
  KEY `idx_agent_settlements_status_frozen` (`status`, `frozen_until`),
  KEY `idx_agent_settlements_customer_user_id` (`customer_user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `agent_balance_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `change_type` VARCHAR(32) NOT NULL,
  `delta` BIGINT NOT NULL,
  `balance_after` BIGINT NOT NULL,
  `frozen_balance_after` BIGINT NOT NULL,
  `order_id` BIGINT NULL,
  `ref_no` VARCHAR(128) NULL,
  `remark` TEXT NULL,
  `operator_id` BIGINT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_agent_balance_logs_user_id` (`user_id`, `id`),
  KEY `idx_agent_balance_logs_order_id` (`order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `agent_customers` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `agent_user_id` BIGINT NOT NULL,
  `customer_user_id` BIGINT NOT NULL,
  `bind_source` VARCHAR(32) NOT NULL DEFAULT '',
  `bound_at` DATETIME(3) NOT NULL,
  `first_order_id` BIGINT NULL,
  `status` VARCHAR(32) NOT NULL DEFAULT 'active',
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- A customer keeps the first agent it was bound to.
  UNIQUE KEY `uq_agent_customers_customer_user_id` (`customer_user_id`),
  KEY `idx_agent_customers_agent_status` (`agent_user_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Every change of an agent's status or tier: by the evaluation (source "system", no operator) or
-- by an administrator (source "admin", operator_id set).
CREATE TABLE IF NOT EXISTS `agent_status_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `agent_id` BIGINT NOT NULL,
  `user_id` BIGINT NOT NULL,
  `source` VARCHAR(32) NOT NULL,
  `operator_id` BIGINT NULL,
  `action` VARCHAR(64) NOT NULL,
  `before_status` VARCHAR(32) NULL,
  `after_status` VARCHAR(32) NULL,
  `before_tier_id` BIGINT NULL,
  `after_tier_id` BIGINT NULL,
  `reason` TEXT NULL,
  `snapshot` JSON NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_agent_status_logs_agent_id` (`agent_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per evaluated agent and run.
CREATE TABLE IF NOT EXISTS `agent_evaluation_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `agent_id` BIGINT NOT NULL,
  `user_id` BIGINT NOT NULL,
  `tier_id` BIGINT NULL,
  `period_start` DATETIME(3) NOT NULL,
  `period_end` DATETIME(3) NOT NULL,
  `net_sales` BIGINT NOT NULL DEFAULT 0,
  `gross_sales` BIGINT NOT NULL DEFAULT 0,
  `refund_amount` BIGINT NOT NULL DEFAULT 0,
  `refund_rate_bps` BIGINT NOT NULL DEFAULT 0,
  `active_customers` BIGINT NOT NULL DEFAULT 0,
  `subsidy_loss` BIGINT NOT NULL DEFAULT 0,
  `agent_balance` BIGINT NOT NULL DEFAULT 0,
  `passed` TINYINT NOT NULL DEFAULT 0,
  `risk_locked` TINYINT NOT NULL DEFAULT 0,
  `action` VARCHAR(64) NOT NULL,
  `reason` TEXT NULL,
  `snapshot` JSON NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_agent_evaluation_logs_agent_id` (`agent_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `agent_risk_events` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `agent_id` BIGINT NOT NULL,
  `user_id` BIGINT NOT NULL,
  `event_type` VARCHAR(64) NOT NULL,
  `severity` VARCHAR(32) NOT NULL,
  `status` VARCHAR(32) NOT NULL,
  `reason` TEXT NULL,
  `snapshot` JSON NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_agent_risk_events_agent_id` (`agent_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `affiliate_clicks` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `aff_code` VARCHAR(512) NOT NULL,
  `agent_id` BIGINT NULL,
  `landing_url` TEXT NULL,
  `ip` VARCHAR(64) NULL,
  `user_agent` TEXT NULL,
  `referer` TEXT NULL,
  `utm_source` TEXT NULL,
  `utm_medium` TEXT NULL,
  `utm_campaign` TEXT NULL,
  `utm_content` TEXT NULL,
  `utm_term` TEXT NULL,
  `registered_user_id` BIGINT NULL,
  `converted_at` DATETIME(3) NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_affiliate_clicks_code_registered` (`aff_code`, `registered_user_id`, `id`),
  KEY `idx_affiliate_clicks_agent_id` (`agent_id`),
  KEY `idx_affiliate_clicks_registered_user_id` (`registered_user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `point_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `change_type` VARCHAR(32) NOT NULL,
  `delta` BIGINT NOT NULL,
  `balance_after` BIGINT NOT NULL,
  `order_id` BIGINT NULL,
  `ref_no` VARCHAR(128) NULL,
  `remark` TEXT NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_point_logs_user_id` (`user_id`, `id`),
  KEY `idx_point_logs_order_type` (`order_id`, `change_type`),
  KEY `idx_point_logs_ref_no` (`ref_no`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `point_rewards` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `order_id` BIGINT NOT NULL,
  `instance_id` BIGINT NULL,
  `source_type` VARCHAR(32) NOT NULL,
  `status` VARCHAR(32) NOT NULL DEFAULT 'pending',
  `amount_cents` BIGINT NOT NULL DEFAULT 0,
  `reward_rate` BIGINT NOT NULL DEFAULT 0,
  `points` BIGINT NOT NULL DEFAULT 0,
  `ref_no` VARCHAR(128) NULL,
  `point_log_id` BIGINT NULL,
  `reverse_point_log_id` BIGINT NULL,
  `claimed_at` DATETIME(3) NULL,
  `cancelled_at` DATETIME(3) NULL,
  `reversed_at` DATETIME(3) NULL,
  `remark` TEXT NULL,
  `payload_snapshot` JSON NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- One reward per order, instance and source; a repeated creation is refused.
  UNIQUE KEY `uq_point_rewards_order_instance_source` (`order_id`, `instance_id`, `source_type`),
  KEY `idx_point_rewards_instance_status` (`instance_id`, `status`),
  KEY `idx_point_rewards_user_status` (`user_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `point_tasks` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `task_type` VARCHAR(32) NOT NULL,
  `reward_points` BIGINT NOT NULL DEFAULT 0,
  `submitted_value` TEXT NULL,
  -- The Asia/Shanghai calendar day of a check-in, as a plain date.
  `checkin_date` DATE NULL,
  `checkin_points` BIGINT NULL,
  `completed_at` DATETIME(3) NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- A second check-in of the same user and day fails with a duplicate key; one-time
  -- tasks have no date (NULL) and are not constrained by it.
  UNIQUE KEY `uq_point_tasks_user_type_date` (`user_id`, `task_type`, `checkin_date`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `point_withdrawals` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `points_amount` BIGINT NOT NULL DEFAULT 0,
  `fee_points` BIGINT NOT NULL DEFAULT 0,
  `credited_cents` BIGINT NOT NULL DEFAULT 0,
  `status` VARCHAR(32) NOT NULL DEFAULT '',
  `remark` TEXT NULL,
  `processed_at` DATETIME(3) NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `idx_point_withdrawals_user_id` (`user_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `spend_event_type_configs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `code` VARCHAR(64) NOT NULL,
  `label` VARCHAR(128) NOT NULL DEFAULT '',
  `description` TEXT NULL,
  `enabled` TINYINT(1) NOT NULL DEFAULT 1,
  `sort_order` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  -- Spend totals join on the code; two rows of one code would count events twice.
  UNIQUE KEY `uq_spend_event_type_configs_code` (`code`),
  KEY `idx_spend_event_type_configs_order` (`sort_order`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `user_spend_events` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL,
  `event_type` VARCHAR(64) NOT NULL,
  `event_key` VARCHAR(255) NOT NULL,
  `amount_cents` BIGINT NOT NULL DEFAULT 0,
  `order_id` BIGINT NULL,
  `ref_no` VARCHAR(128) NULL,
  `remark` TEXT NULL,
  `payload_snapshot` JSON NULL,
  `created_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- Each spend or reversal is counted once.
  UNIQUE KEY `uq_user_spend_events_event_key` (`event_key`),
  KEY `idx_user_spend_events_user_type_created` (`user_id`, `event_type`, `created_at`),
  KEY `idx_user_spend_events_order_id` (`order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
