#pragma once
// Monitoring snapshots of running instances: one row of `instance_real_data_snapshots` per
// "active" or "suspended" instance with an upstream id and a node, collected per node (one batch
// request per DCIM node; one login per ZJMF panel and four chart reads per instance). Rows older
// than 72 hours are deleted at the end of each run.
//
//   Json summary = CollectInstanceRealData(service, 500);
//   // {"checked", "collected", "failed", "cleaned", "failures": [{"instance_id", "error"}]}

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// One snapshot per instance handled (at most `limit`, 0 or less: 500), ordered by node then id;
// a failing node or instance is recorded in the summary and the run goes on. Only the two reads
// and the final deletion end the run with an error. `now` stamps the rows and the 72-hour cut.
Json CollectInstanceRealData(const Service& s, std::int64_t limit, std::optional<db::Time> now = std::nullopt);

// The item objects of a batch reply: an object's "data", then its "list" (the first non-empty),
// else the object itself when its "id" is not null; a list's object elements; otherwise none.
std::vector<Json> extractRealDataItems(const Json& value);

// The last number of each series of a chart reply ("data" object, or the body; its "list" of
// series; a point object stands for its "value"); none for a series without numbers.
std::vector<std::optional<double>> chartLastValues(const Json& body);

// The factor of a unit word by its first letter: k 1024, m 1024^2, g 1024^3, t 1024^4, else 1.
double unitScale(std::string_view unit);

// The number at the start of the value's trimmed text form ("45%" reads 45); none for null or
// text without a leading number.
std::optional<double> nullableFloatAny(const Json& value);

}  // namespace orv::commerce
