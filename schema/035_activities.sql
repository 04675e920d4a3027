-- Marketing activities and the products shown in them.
-- Both tables have exactly the shape the server gives them when it creates or completes
-- them at start (server defaults for engine and character set are the same as here), so a
-- database built from these files needs no change at start.

CREATE TABLE IF NOT EXISTS `activities` (
  `id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `title` VARCHAR(128) NOT NULL,
  `description` TEXT NOT NULL,
  `subtitle` VARCHAR(255) NULL,
  `content` LONGTEXT NULL,
  `image_url` VARCHAR(500) NULL,
  `banner_url` VARCHAR(500) NULL,
  `target_url` VARCHAR(500) NULL,
  `label` VARCHAR(32) NULL,
  `template_key` VARCHAR(32) NOT NULL DEFAULT 'standard',
  `button_text` VARCHAR(32) NOT NULL DEFAULT '立即参与',
  `participation_mode` VARCHAR(32) NOT NULL DEFAULT 'direct',
  `promo_code_id` BIGINT NULL,
  `audience` VARCHAR(32) NOT NULL DEFAULT 'all',
  `rules` LONGTEXT NULL,
  `per_user_limit` INT NOT NULL DEFAULT 0,
  `total_limit` INT NOT NULL DEFAULT 0,
  `limited_time` TINYINT(1) NOT NULL DEFAULT 1,
  `starts_at` DATETIME NULL,
  `ends_at` DATETIME NULL,
  `is_published` TINYINT(1) NOT NULL DEFAULT 1,
  `is_featured` TINYINT(1) NOT NULL DEFAULT 0,
  `show_on_home` TINYINT(1) NOT NULL DEFAULT 1,
  `sort_order` INT NOT NULL DEFAULT 0,
  `created_by` BIGINT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  INDEX `idx_activities_starts_at` (`starts_at`),
  INDEX `idx_activities_ends_at` (`ends_at`),
  INDEX `idx_activities_is_published` (`is_published`),
  INDEX `idx_activities_sort_order` (`sort_order`),
  INDEX `idx_activities_visible_order` (`is_published`, `sort_order`, `starts_at`, `ends_at`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `activity_products` (
  `id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  `activity_id` BIGINT NOT NULL,
  `product_id` BIGINT NOT NULL,
  `section_name` VARCHAR(128) NOT NULL DEFAULT '精选产品',
  `section_description` VARCHAR(500) NULL,
  `card_style` VARCHAR(16) NOT NULL DEFAULT 'a',
  `custom_label` VARCHAR(32) NULL,
  `product_description` VARCHAR(500) NULL,
  `billing_cycle` VARCHAR(32) NULL,
  `activity_price` DECIMAL(12,2) NULL,
  `discount_percent` DECIMAL(6,2) NULL,
  `stock_limit` INT NOT NULL DEFAULT 0,
  `per_user_limit` INT NOT NULL DEFAULT 0,
  `sort_order` INT NOT NULL DEFAULT 0,
  -- One row per activity and product.
  UNIQUE KEY `uq_activity_product` (`activity_id`, `product_id`),
  INDEX `idx_activity_products_activity` (`activity_id`, `sort_order`, `id`),
  INDEX `idx_activity_products_product` (`product_id`),
  INDEX `idx_activity_products_activity_product` (`activity_id`, `product_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
