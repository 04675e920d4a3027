-- The storefront catalogue of the benchmarks: 20 categories, 200 groups (10 per category), 2,000
-- products (10 per group, every other one bound to a DCIM cloud server), 3 pricings per product.
SET SESSION max_recursive_iterations = 100000;
INSERT INTO cloud_servers (name, server_type, password_encrypted) VALUES ('bench-node', 'dcim_cloud', '');
INSERT INTO product_categories (slug, name, status, sort_order)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 20)
  SELECT CONCAT('cat', n), CONCAT('Category ', n), 'active', n FROM s;
INSERT INTO product_groups (category_id, slug, name, sort_order, area, os_options)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 200)
  SELECT (n - 1) DIV 10 + 1, CONCAT('group', n), CONCAT('Group ', n), n, 1, '["debian-12","ubuntu-22.04"]' FROM s;
INSERT INTO products (group_id, sku, name, status, base_price, stock, min_quantity, max_quantity, sort_order,
                      api_type, cloud_server_id, memory, disk, bandwidth)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2000)
  SELECT (n - 1) DIV 10 + 1, CONCAT('SKU-', n), CONCAT('Plan ', n), 'active', 9.90 + n, 100, 1, 10, n MOD 5,
         IF(n MOD 2 = 0, 'dcim_cloud_rid', ''), IF(n MOD 2 = 0, 1, NULL), '2 GB', '40 GB SSD', '100 Mbps' FROM s;
INSERT INTO product_pricings (product_id, cycle, price, setup_fee, is_enabled, sort_order)
  SELECT p.id, c.cycle, p.base_price * c.mult, 0, 1, c.ord FROM products p CROSS JOIN
    (SELECT 'monthly' AS cycle, 1 AS mult, 1 AS ord UNION ALL SELECT 'quarterly', 3, 2
     UNION ALL SELECT 'yearly', 12, 3) c;
-- Statistics now, as after any bulk load: until InnoDB's background recalculation reaches the new
-- rows (some 15 to 20 s later) the optimizer plans with the empty tables' figures and answers the page's
-- pricing statement by a full scan and a sort, which two sessions at once slow to a crawl.
ANALYZE TABLE product_categories, product_groups, products, product_pricings, cloud_servers;
