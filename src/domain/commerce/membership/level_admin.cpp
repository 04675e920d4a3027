/*
 * Checks and stores staff edits to member levels and spend event kinds, and recomputes membership
 * spend user by user. A level body is read into optionals, range-checked, and only then reaches
 * the table; the optionals keep an absent key apart from an explicit zero or false. Creating a
 * level fills absent keys with defaults, while updating turns the present ones into a column list.
 * Event kinds skip that struct and are checked key by key against a short list of columns.
 */
#include "domain/commerce/membership/level_admin.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/membership/membership.h"
#include "domain/commerce/orders/rewards.h"

namespace orv::commerce {

namespace {

// Bounds how many ids are held in memory at once; another positive size changes the number of
// queries, not which users are visited.
constexpr std::int64_t kRecalculateBatch = 500;

HTTPError badRequest() { return HTTPError(400, "请求参数不正确"); }

// The members of a level body; absent (or null) members stay empty.
struct LevelInput {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::int64_t> level, minTotalSpent, pointsCashbackRate, maxPointsDiscountRate, commissionRate;
  std::optional<bool> enabled;
};

// The initialisers follow the declaration order of LevelInput. Six of its members share one
// integer type, so two swapped entries would still compile and write one rate into another's
// column.
LevelInput levelInput(const Json& body) {
  if (!body.is_object()) throw badRequest();
  try {
    return {bodyInt(body, "id"),
            bodyText(body, "name"),
            bodyInt(body, "level"),
            bodyInt(body, "min_total_spent"),
            bodyInt(body, "points_cashback_rate"),
            bodyInt(body, "max_points_discount_rate"),
            bodyInt(body, "commission_rate"),
            bodyBool(body, "enabled")};
  } catch (const BadRequestBody&) {
    // Translating the helpers' exception gives a value of the wrong kind the same 400 as a body
    // that is not an object.
    throw badRequest();
  }
}

// Rates are basis points and a spend threshold is never negative; a level outside them would
// let a discount or commission exceed what was paid. 400 as the tier editor answers.
void checkLevelRanges(const LevelInput& in) {
  // The pairs refer to the optionals inside `in` rather than copying them, which holds because
  // `in` outlives the array.
  const std::pair<const std::optional<std::int64_t>&, IntRange> checks[] = {
      {in.minTotalSpent, kNonNegativeRange},
      {in.pointsCashbackRate, kRateBpsRange},
      {in.maxPointsDiscountRate, kRateBpsRange},
      {in.commissionRate, kRateBpsRange},
  };
  for (const auto& [value, range] : checks) {
    // An empty optional passes, so a partial update is not refused over rates it leaves out.
    if (value && !range.contains(*value)) throw badRequest();
  }
}

// The columns the body holds, zero values and false included.
db::Assignments levelAssignments(const LevelInput& in) {
  db::Assignments set;
  // `if (v)` asks whether the optional is set, not what it holds: {"level": 0, "enabled": false}
  // yields two assignments, {} yields none.
  auto put = [&](const char* column, const auto& v) {
    if (v) set.emplace_back(column, db::Value(*v));
  };
  // `in.id` has no entry here, so an id in the body cannot renumber an existing row.
  put("name", in.name);
  put("level", in.level);
  put("min_total_spent", in.minTotalSpent);
  put("points_cashback_rate", in.pointsCashbackRate);
  put("max_points_discount_rate", in.maxPointsDiscountRate);
  put("commission_rate", in.commissionRate);
  put("enabled", in.enabled);
  return set;
}

// Serves an update twice: first as the existence test, then to read back the row for the reply.
MemberLevel levelOrNotFound(const db::Handle& h, std::int64_t id) {
  auto level = db::FindByID<MemberLevel>(h, id);
  if (!level) throw HTTPError(404, "record not found");
  return *level;
}

}  // namespace

Json AdminListMemberLevels(const Service& s, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`member_levels`";
  q.order = "level ASC, id ASC";
  return adminPage<MemberLevel>(s.db, q, lq, memberLevelJSON);
}

Json AdminSaveMemberLevel(const Service& s, std::int64_t id, const Json& body) {
  s.requireDB();
  const LevelInput in = levelInput(body);
  checkLevelRanges(in);
  // True for an absent name as well as a blank one. Creation refuses both; an update must also
  // test `in.name`, or leaving the name out would be an error.
  const bool nameBlank = !in.name || TrimSpace(*in.name).empty();

  if (id <= 0) {
    if (nameBlank) throw HTTPError(400, "member level name is required");
    MemberLevel level;
    level.ID = in.id.value_or(0);
    level.Name = *in.name;
    level.Level = in.level.value_or(0);
    level.MinTotalSpent = in.minTotalSpent.value_or(0);
    level.PointsCashbackRate = in.pointsCashbackRate.value_or(0);
    level.MaxPointsDiscountRate = in.maxPointsDiscountRate.value_or(0);
    level.CommissionRate = in.commissionRate.value_or(0);
    level.Enabled = in.enabled.value_or(false);
    try {
      db::Insert(s.db, level);
    } catch (const db::Error& e) {
      // The body may name the new row's id; one already taken is a bad body, not a fault.
      if (e.IsDuplicateKey()) throw badRequest();
      throw;
    }
    return memberLevelJSON(level);
  }

  // An absent key keeps the stored value; a present one is written, zero and false included.
  if (in.name && nameBlank) throw HTTPError(400, "member level name is required");
  // Tested before the write because the result of UpdateColumns is not looked at, and so that a
  // missing row answers 404 even when the body holds nothing to set.
  levelOrNotFound(s.db, id);
  const db::Assignments set = levelAssignments(in);
  if (!set.empty()) db::UpdateColumns<MemberLevel>(s.db, id, set);
  return memberLevelJSON(levelOrNotFound(s.db, id));
}

Json AdminDeleteMemberLevel(const Service& s, std::int64_t id) {
  return deleteUnlessHeld(s, "member_levels", id,
                          "SELECT COUNT(*) FROM `user_memberships` WHERE `member_level_id` = ?", [](std::int64_t n) {
                            return "该会员等级仍有 " + std::to_string(n) +
                                   " 位会员，请先停用该等级，或把这些会员移到其他等级后再删除";
                          });
}

Json AdminUpdateSpendEventType(const Service& s, std::string_view code, const Json& body) {
  const std::string key(TrimSpace(code));
  if (key.empty()) throw HTTPError(400, "code is required");
  s.requireDB();
  if (!body.is_object()) throw badRequest();

  db::Assignments set;
  // The whole body is checked before the row is looked up or written, so one bad member refuses
  // the rest too, and a bad body for an unknown code answers 400 rather than 404.
  for (const auto& [rawName, value] : body.items()) {
    const std::string name(TrimSpace(rawName));
    if (name.empty()) continue;
    if (name == "label" && value.is_string()) {
      set.emplace_back(name, db::Value(value.get<std::string>()));
    } else if (name == "description" && (value.is_string() || value.is_null())) {
      // Null clears the description; the other columns refuse it, since their tests accept one
      // kind of value each.
      set.emplace_back(name, value.is_null() ? db::Value() : db::Value(value.get<std::string>()));
    } else if (name == "enabled" && value.is_boolean()) {
      // Only a JSON boolean passes: 1 or "true" falls through to the 400.
      set.emplace_back(name, db::Value(value.get<bool>()));
    } else if (name == "sort_order" && value.is_number_integer()) {
      set.emplace_back(name, db::Value(value.get<std::int64_t>()));
    } else {
      throw badRequest();  // `code`, another column or a value of the wrong kind
    }
  }

  auto row = db::FindOne<SpendEventTypeConfig>(s.db, "WHERE code = ?", {key});
  if (!row) throw HTTPError(404, "record not found");
  if (!set.empty()) db::UpdateColumns<SpendEventTypeConfig>(s.db, row->ID, set);
  return *mapFromJSON(*db::FindByID<SpendEventTypeConfig>(s.db, row->ID));
}

Json AdminRecalculateMembershipSpend(const Service& s) {
  s.requireDB();
  // Counted before the walk, so `updated` can differ from it when users are added or removed
  // meanwhile.
  const std::int64_t total = s.db.QueryRow("SELECT COUNT(*) FROM users")->Get<std::int64_t>(0);
  std::int64_t updated = 0;
  std::int64_t after = 0;
  for (;;) {
    std::vector<std::int64_t> ids;
    // Pages by last id instead of OFFSET, so rows deleted during the walk do not shift later ones
    // out of view. With ids 1 to 1200 the batches hold 500, 500 and 200, and a fourth, empty one
    // ends the loop.
    for (const db::Row& row :
         s.db.Query("SELECT id FROM users WHERE id > ? ORDER BY id LIMIT ?", {after, kRecalculateBatch})) {
      ids.push_back(row.Get<std::int64_t>(0));
    }
    if (ids.empty()) break;
    for (std::int64_t id : ids) {
      // An exception here ends the walk; users already done keep their new values, and another run
      // starts again from the lowest id.
      recalculateMembershipSpent(s, id);  // its own transaction per user
      ++updated;
    }
    // Relies on ORDER BY id: the last id is the largest, so the next batch neither repeats nor
    // skips a user.
    after = ids.back();
  }
  return Json{{"updated", updated}, {"total_users", total}};
}

}  // namespace orv::commerce
