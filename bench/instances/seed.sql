-- One customer with 50 visible instances (and 10 hidden ones) over 10 products in 5 groups.
SET SESSION max_recursive_iterations = 100000;
INSERT INTO users (username, email, role, status) VALUES ('bench', 'bench@example.com', 'user', 'active');
INSERT INTO product_categories (slug, name, status, sort_order) VALUES ('cat1', 'Category 1', 'active', 1);
INSERT INTO product_groups (category_id, slug, name, sort_order, area, node, network_type)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 5)
  SELECT 1, CONCAT('group', n), CONCAT('Group ', n), n, n, n, 'nat' FROM s;
INSERT INTO products (group_id, sku, name, status, base_price, stock, min_quantity, max_quantity, sort_order,
                      api_type, vcpu, memory)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 10)
  SELECT (n - 1) DIV 2 + 1, CONCAT('SKU-', n), CONCAT('Plan ', n), 'active', 9.90 + n, 100, 1, 10, n,
         'dcim_cloud_rid', 2, '2 GB' FROM s;
INSERT INTO instances (user_id, order_id, product_id, status, cycle, unit_price, hostname, os_image, main_ip,
                       expires_at, upstream_payload)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 60)
  SELECT 1, n, (n - 1) MOD 10 + 1, IF(n > 50, 'terminated', 'active'), 'monthly', 1000 + n, CONCAT('host-', n),
         '12|Debian 12', CONCAT('10.0.0.', n), NOW() + INTERVAL n DAY, '{"local_billing":{"paid":true}}' FROM s;
