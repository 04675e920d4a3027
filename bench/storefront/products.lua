-- Rotates over the product pages of the seeded catalogue: group g lives in category ceil(g / 10).
local paths = {}
for g = 1, 200 do
  local c = math.floor((g - 1) / 10) + 1
  paths[g] = string.format("/api/v1/store/categories/cat%d/groups/group%d/products", c, g)
end
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
