-- The statements the server's start-up compatibility step runs on an empty database
-- (create statements, then every column and index it adds when missing), written out
-- independently so that the check can compare their result with schema/.
CREATE TABLE IF NOT EXISTS notifications (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  category VARCHAR(24) NOT NULL DEFAULT 'system',
  level VARCHAR(24) NOT NULL DEFAULT 'info',
  sender_id BIGINT NULL,
  sender_name VARCHAR(128) NULL,
  sender_type VARCHAR(32) NOT NULL DEFAULT 'system',
  title VARCHAR(128) NOT NULL,
  content TEXT NOT NULL,
  link VARCHAR(256) NULL,
  action_label VARCHAR(64) NULL,
  action_url VARCHAR(256) NULL,
  is_read TINYINT(1) NOT NULL DEFAULT 0,
  read_at DATETIME NULL,
  handled_at DATETIME NULL,
  archived_at DATETIME NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  INDEX idx_notifications_user_id (user_id),
  INDEX idx_notifications_category (category),
  INDEX idx_notifications_is_read (is_read),
  INDEX idx_notifications_user_read (user_id, is_read)
);
CREATE INDEX idx_notifications_user_read_archived_category ON notifications (user_id, is_read, archived_at, category);

CREATE TABLE IF NOT EXISTS announcements (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  title VARCHAR(128) NOT NULL,
  content TEXT NOT NULL,
  category VARCHAR(24) NOT NULL DEFAULT 'announcement',
  level VARCHAR(24) NOT NULL DEFAULT 'info',
  link VARCHAR(256) NULL,
  action_label VARCHAR(64) NULL,
  action_url VARCHAR(256) NULL,
  target_type VARCHAR(16) NOT NULL DEFAULT 'all',
  target_user_ids JSON NULL,
  is_published TINYINT(1) NOT NULL DEFAULT 1,
  is_pinned TINYINT(1) NOT NULL DEFAULT 0,
  published_at DATETIME NULL,
  expires_at DATETIME NULL,
  created_by BIGINT NULL,
  created_by_id BIGINT NULL,
  target_audience VARCHAR(32) NOT NULL DEFAULT 'all',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  INDEX idx_announcements_is_published (is_published),
  INDEX idx_announcements_is_pinned (is_pinned)
);
CREATE INDEX idx_announcements_visible_order ON announcements (is_published, published_at, expires_at, is_pinned, id);

CREATE TABLE IF NOT EXISTS announcement_reads (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  announcement_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  read_at DATETIME NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  UNIQUE KEY uq_announcement_user (announcement_id, user_id),
  INDEX idx_announcement_reads_announcement_id (announcement_id),
  INDEX idx_announcement_reads_user_id (user_id)
);
CREATE INDEX idx_announcement_reads_user_announcement ON announcement_reads (user_id, announcement_id);

CREATE TABLE IF NOT EXISTS activities (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  title VARCHAR(128) NOT NULL,
  description TEXT NOT NULL,
  subtitle VARCHAR(255) NULL,
  content LONGTEXT NULL,
  image_url VARCHAR(500) NULL,
  banner_url VARCHAR(500) NULL,
  target_url VARCHAR(500) NULL,
  label VARCHAR(32) NULL,
  template_key VARCHAR(32) NOT NULL DEFAULT 'standard',
  button_text VARCHAR(32) NOT NULL DEFAULT '立即参与',
  participation_mode VARCHAR(32) NOT NULL DEFAULT 'direct',
  promo_code_id BIGINT NULL,
  audience VARCHAR(32) NOT NULL DEFAULT 'all',
  rules LONGTEXT NULL,
  per_user_limit INT NOT NULL DEFAULT 0,
  total_limit INT NOT NULL DEFAULT 0,
  limited_time TINYINT(1) NOT NULL DEFAULT 1,
  starts_at DATETIME NULL,
  ends_at DATETIME NULL,
  is_published TINYINT(1) NOT NULL DEFAULT 1,
  is_featured TINYINT(1) NOT NULL DEFAULT 0,
  show_on_home TINYINT(1) NOT NULL DEFAULT 1,
  sort_order INT NOT NULL DEFAULT 0,
  created_by BIGINT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  INDEX idx_activities_starts_at (starts_at),
  INDEX idx_activities_ends_at (ends_at),
  INDEX idx_activities_is_published (is_published),
  INDEX idx_activities_sort_order (sort_order)
);
CREATE INDEX idx_activities_visible_order ON activities (is_published, sort_order, starts_at, ends_at, id);

CREATE TABLE IF NOT EXISTS activity_products (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  activity_id BIGINT NOT NULL,
  product_id BIGINT NOT NULL,
  section_name VARCHAR(128) NOT NULL DEFAULT '精选产品',
  section_description VARCHAR(500) NULL,
  card_style VARCHAR(16) NOT NULL DEFAULT 'a',
  custom_label VARCHAR(32) NULL,
  product_description VARCHAR(500) NULL,
  billing_cycle VARCHAR(32) NULL,
  activity_price DECIMAL(12,2) NULL,
  discount_percent DECIMAL(6,2) NULL,
  stock_limit INT NOT NULL DEFAULT 0,
  per_user_limit INT NOT NULL DEFAULT 0,
  sort_order INT NOT NULL DEFAULT 0,
  UNIQUE KEY uq_activity_product (activity_id, product_id),
  INDEX idx_activity_products_activity (activity_id, sort_order, id),
  INDEX idx_activity_products_product (product_id)
);
CREATE INDEX idx_activity_products_activity_product ON activity_products (activity_id, product_id);

CREATE TABLE IF NOT EXISTS user_oauth_connections (
  id BIGINT NOT NULL PRIMARY KEY AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  plugin_id VARCHAR(64) NOT NULL,
  provider_uid VARCHAR(256) NOT NULL,
  access_token TEXT NULL,
  metadata JSON NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  UNIQUE KEY uq_uoc_plugin_provider (plugin_id, provider_uid),
  INDEX idx_uoc_user_id (user_id)
);

CREATE TABLE IF NOT EXISTS stored_files (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  content_type VARCHAR(128) NOT NULL,
  size BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (id),
  UNIQUE KEY uq_stored_files_name (name)
);

CREATE TABLE IF NOT EXISTS stored_file_chunks (
  file_id BIGINT NOT NULL,
  seq INT NOT NULL,
  bytes MEDIUMBLOB NOT NULL,
  PRIMARY KEY (file_id, seq)
);
