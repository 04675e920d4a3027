// Attempt records: writing a direct attempt with the marking of the user in one transaction, the
// public record view, the status reply, the administrators' list and manual verification.

#include <chrono>

#include "domain/identity/http_error.h"
#include "domain/identity/pii.h"
#include "domain/identity/service.h"
#include "domain/identity/validation.h"
#include "domain/identity/verification.h"
#include "http/json_body.h"

namespace orv::identity {
namespace {


// Stores the outcome of verification attempts and builds the replies that show them.
// completeVerificationAttempt inserts a finished attempt, applyVerificationResult updates an
// existing record under its row lock, and both call markUserVerified inside their own transaction
// so that record and user change together. If another account holds the ID number, both abandon
// that transaction through BoundElsewhere and write again with a rejected result. Records leave
// through verificationRecordPublic, which decrypts and then masks name and number. Manual
// verification stands apart: it changes only the user's row.
constexpr const char* kBoundElsewhere = "该身份证号已绑定其他账号";

Json OptText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json OptTime(const std::optional<Time>& t) { return t ? Json(FormatTime(*t)) : Json(nullptr); }

// The ID number is held by another account (seen by the re-check or by the unique hash index).
struct BoundElsewhere {};

// Used right after a write in the same transaction, so a missing row is a database error here and
// not a 404.
UserVerificationRecord FindRecord(db::Handle h, std::int64_t id) {
  auto row = h.QueryRow(std::string("SELECT ") + std::string(kVerificationRecordColumns) +
                            " FROM user_verification_records WHERE id = ?",
                        {id});
  if (!row) throw db::Error("verification record vanished");
  return VerificationRecordFromRow(*row);
}

}  // namespace

// VerificationRecordFromRow reads by column name, so the order here is free, but each name it
// reads has to stay in this list.
const std::string_view kVerificationRecordColumns =
    "id, user_id, real_name, id_card_no, id_card_no_hash, id_card_front_image, id_card_back_image, "
    "id_card_face_image, provider, mode, provider_task_id, status, provider_response, material_expires_at, "
    "material_cleaned, verified_at, rejected_at, reject_reason, created_at, updated_at";

// Name and ID number are copied as stored, still encrypted; whoever needs the plain text decrypts
// it.
UserVerificationRecord VerificationRecordFromRow(const db::Row& row) {
  UserVerificationRecord r;
  r.ID = row.Get<std::int64_t>("id");
  r.UserID = row.Get<std::int64_t>("user_id");
  r.RealName = row.GetOpt<std::string>("real_name");
  r.IDCardNo = row.GetOpt<std::string>("id_card_no");
  r.IDCardNoHash = row.GetOpt<std::string>("id_card_no_hash");
  r.IDCardFrontImage = row.GetOpt<std::string>("id_card_front_image");
  r.IDCardBackImage = row.GetOpt<std::string>("id_card_back_image");
  r.IDCardFaceImage = row.GetOpt<std::string>("id_card_face_image");
  r.Provider = row.Get<std::string>("provider");
  r.Mode = row.Get<std::string>("mode");
  r.ProviderTaskID = row.GetOpt<std::string>("provider_task_id");
  r.Status = row.Get<std::string>("status");
  r.ProviderResponse = SettingValue(row.GetOpt<std::string>("provider_response").value_or(""));
  r.MaterialExpiresAt = row.GetOpt<Time>("material_expires_at");
  r.MaterialCleaned = row.Get<bool>("material_cleaned");
  r.VerifiedAt = row.GetOpt<Time>("verified_at");
  r.RejectedAt = row.GetOpt<Time>("rejected_at");
  r.RejectReason = row.GetOpt<std::string>("reject_reason");
  r.CreatedAt = row.Get<Time>("created_at");
  r.UpdatedAt = row.Get<Time>("updated_at");
  return r;
}

Json verificationRecordPublic(std::string_view secret, const UserVerificationRecord& r) {
  Json response = nullptr;
  if (!r.ProviderResponse.empty()) {
    Json parsed = http::ParseJSONOrDiscarded<Json>(r.ProviderResponse.raw());
    // Stored text that is not valid JSON shows as null, so one bad row cannot fail a whole list
    // reply.
    if (!parsed.is_discarded()) response = std::move(parsed);
  }
  Json out;
  out["id"] = r.ID;
  out["user_id"] = r.UserID;
  // Decryption comes first because the mask has to work on the plain name; masking the stored form
  // would only cut up ciphertext.
  out["real_name"] = OptText(MaskName(DecryptOptional(r.RealName, secret)));
  out["id_card_no"] = OptText(MaskIDCard(DecryptOptional(r.IDCardNo, secret)));
  out["provider"] = r.Provider;
  out["mode"] = r.Mode;
  out["status"] = r.Status;
  out["provider_task_id"] = OptText(r.ProviderTaskID);
  out["verified_at"] = OptTime(r.VerifiedAt);
  out["rejected_at"] = OptTime(r.RejectedAt);
  out["reject_reason"] = OptText(r.RejectReason);
  out["provider_response"] = std::move(response);
  out["created_at"] = FormatTime(r.CreatedAt);
  return out;
}

void Service::markUserVerified(db::Handle h, std::int64_t userID, std::string_view realName,
                               std::string_view idCardNo, std::string_view remark, std::optional<Time> at) {
  auto name = EncryptSensitiveOptional(realName);
  auto id = EncryptSensitiveOptional(idCardNo);
  auto hash = SensitiveHash(idCardNo);
  h.Transaction([&](db::Handle tx) {
    // The hash finds numbers that are stored encrypted, the second test finds rows that hold the
    // plain number. The user's own row is left out, so verifying the same account again is not a
    // conflict.
    auto bound = tx.QueryRow("SELECT COUNT(*) FROM users WHERE (id_card_no_hash = ? OR id_card_no = ?) AND id <> ?",
                             {hash, trimSpace(idCardNo), userID});
    if (bound && bound->Get<std::int64_t>(0) > 0) throw HTTPError(400, kBoundElsewhere);
    try {
      // A caller may pass the time so that user and record carry the same moment, as
      // applyVerificationResult does; otherwise the current time is taken.
      tx.Exec("UPDATE users SET real_name = ?, id_card_no = ?, id_card_no_hash = ?, id_card_verified = 'verified', "
              "id_card_verified_at = ?, id_card_verify_remark = ?, updated_at = ? WHERE id = ?",
              {name, id, hash, at.value_or(NowMillis()), std::string(remark), NowMillis(), userID});
    } catch (const db::Error& e) {
      // Another account was verified with this number since the re-check.
      if (e.IsDuplicateKey()) throw HTTPError(400, kBoundElsewhere);
      throw;
    }
  });
}

Json Service::completeVerificationAttempt(std::int64_t userID, std::string_view realName, std::string_view idCardNo,
                                          Json result, std::string_view provider, std::string_view mode,
                                          const Json& quota, std::string_view remark) {
  requireDB();
  auto name = EncryptSensitiveOptional(realName);
  auto id = EncryptSensitiveOptional(idCardNo);
  auto hash = SensitiveHash(idCardNo);

  auto write = [&](const Json& res) {
    // Only a JSON true counts as passed; a missing field, "true" or 1 does not.
    const Json* passedValue = member(res, "passed");
    const bool passed = passedValue && passedValue->is_boolean() && passedValue->get<bool>();
    Json stored = scrubPersonalData(res, realName, idCardNo);
    // The quota goes into the stored copy only, so a second run with a changed result starts from
    // a clean scrub and adds it again.
    stored["quota"] = quota;
    std::string taskID = firstVerificationString({member(res, "external_id")});
    std::string status = printedVerificationValue(member(res, "status"));
    // An absent status becomes "pending" whatever its printed form is, and so does one that prints
    // as empty. The user is marked by passed, not by this text.
    if (!member(res, "status") || status.empty()) status = "pending";
    std::string reason = firstVerificationString({member(res, "reason")});
    if (reason.empty()) reason = "实名认证未通过";
    const Time now = NowMillis();
    return db::Handle(db_).Transaction([&](db::Handle tx) {
      // Exactly one of verified_at and rejected_at is set, and the reject reason is stored only
      // alongside rejected_at.
      auto ins = tx.Exec(
          "INSERT INTO user_verification_records (user_id, real_name, id_card_no, id_card_no_hash, provider, mode, "
          "provider_task_id, status, provider_response, material_cleaned, verified_at, rejected_at, reject_reason, "
          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)",
          {userID, name, id, hash, std::string(provider), std::string(mode),
           taskID.empty() ? db::Value() : db::Value(taskID), status, stored.dump(),
           passed ? db::Value(now) : db::Value(), passed ? db::Value() : db::Value(now),
           passed ? db::Value() : db::Value(reason), now, now});
      if (passed) {
        try {
          markUserVerified(tx, userID, realName, idCardNo, remark);
        } catch (const HTTPError& e) {
          // The conflict is recognised by status and message text, so markUserVerified must keep
          // throwing this same constant. Leaving by exception also undoes the record inserted
          // above, which would otherwise say the attempt had passed.
          if (e.Status == 400 && e.Detail == kBoundElsewhere) throw BoundElsewhere{};
          throw;
        }
      }
      return FindRecord(tx, ins.last_insert_id);
    });
  };

  // The provider has answered (and the attempt is paid for): a database failure is written again
  // on a fresh link (db::RetryWrite; a failed run leaves nothing behind).
  auto written = [&](const Json& res) { return db::RetryWrite(db::Handle(db_), [&] { return write(res); }); };
  UserVerificationRecord record;
  try {
    record = written(result);
  } catch (const BoundElsewhere&) {
    // The provider confirmed the identity, but another account holds it: record the attempt as
    // refused and leave both users as they are.
    result["passed"] = false;
    result["status"] = "rejected";
    result["reason"] = kBoundElsewhere;
    // With passed now false this run skips markUserVerified, so BoundElsewhere cannot be thrown a
    // second time.
    record = written(result);
  }
  return verificationRecordPublic(cfg_.JWTSecretKey, record);
}

Service::AppliedResult Service::applyVerificationResult(std::int64_t userID, std::int64_t recordID, Json result) {
  requireDB();
  // Lock order: the record row, then (through markUserVerified) the user's row. Read committed,
  // so the re-check of the ID number sees an account verified by a transaction that just ended.
  auto write = [&](const Json& res) {
    return db::Handle(db_).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      auto row = tx.QueryRow(std::string("SELECT ") + std::string(kVerificationRecordColumns) +
                                 " FROM user_verification_records WHERE id = ? FOR UPDATE",
                             {recordID});
      if (!row) throw db::Error("verification record vanished");
      UserVerificationRecord record = VerificationRecordFromRow(*row);
      // A finished record is final. Of two results arriving together, the second waits for the row
      // lock, finds the status already settled and returns the record with false, so nothing is
      // written twice.
      if (record.Status == "verified" || record.Status == "rejected") return AppliedResult{std::move(record), false};

      std::string status = firstVerificationString({member(res, "status")});
      if (status.empty()) status = "processing";
      const Json* passedValue = member(res, "passed");
      // Either sign is enough: status "verified" without passed, or passed true beside a status
      // such as "processing".
      const bool passed = status == "verified" || (passedValue && passedValue->is_boolean() && passedValue->get<bool>());
      // Name and number come from the record, not from the result, so the user is marked with what
      // was submitted for this attempt. The plain text is also what scrubPersonalData needs to
      // find them in the reply.
      const std::string name = DecryptSensitiveOptional(record.RealName).value_or("");
      const std::string id = DecryptSensitiveOptional(record.IDCardNo).value_or("");
      const std::string stored = scrubPersonalData(res, name, id).dump();
      const Time now = NowMillis();
      if (passed) {
        try {
          markUserVerified(tx, userID, name, id, record.Provider + " " + record.Mode + " verified", now);
        } catch (const HTTPError& e) {
          if (e.Status == 400 && e.Detail == kBoundElsewhere) throw BoundElsewhere{};
          throw;
        }
        // The status is written as a fixed 'verified' because passed may have come with another
        // status text.
        tx.Exec("UPDATE user_verification_records SET status = 'verified', provider_response = ?, verified_at = ?, "
                "updated_at = ? WHERE id = ?",
                {stored, now, now, recordID});
      } else if (status == "rejected") {
        std::string reason = firstVerificationString({member(res, "reason")});
        if (reason.empty()) reason = "实名认证未通过";
        tx.Exec("UPDATE user_verification_records SET status = ?, provider_response = ?, rejected_at = ?, "
                "reject_reason = ?, updated_at = ? WHERE id = ?",
                {status, stored, now, reason, now, recordID});
      } else {
        // A result that is not final leaves both end times alone and the record open, so a later
        // result can still settle it.
        tx.Exec("UPDATE user_verification_records SET status = ?, provider_response = ?, updated_at = ? WHERE id = ?",
                {status, stored, now, recordID});
      }
      return AppliedResult{FindRecord(tx, recordID), true};
    });
  };
  try {
    return write(result);
  } catch (const BoundElsewhere&) {
    // Both fields must change: if status stayed "verified", passed would be true again on the next
    // run and the same exception would leave this method.
    result["passed"] = false;
    result["status"] = "rejected";
    result["reason"] = kBoundElsewhere;
    // The row is read and locked afresh; if another result settled it in between, that outcome is
    // returned unchanged.
    return write(result);
  }
}

Json Service::GetVerificationStatus(const User& caller) {
  // This creates the quota row when the user has none, so even a status request may write. It
  // stands outside the try: a failure here fails the reply, unlike one in reading the latest
  // record.
  Json quota = verificationQuotaSummary(caller);
  Json latest = Json::object();
  try {
    auto row = db_.QueryRow(std::string("SELECT ") + std::string(kVerificationRecordColumns) +
                                " FROM user_verification_records WHERE user_id = ? ORDER BY id DESC LIMIT 1",
                            {caller.ID});
    if (row) latest = verificationRecordPublic(cfg_.JWTSecretKey, VerificationRecordFromRow(*row));
  } catch (const db::Error&) {
    // the newest record is optional in this reply
  }
  // A blank state reads as "unverified". The conditional yields a temporary string, and the const
  // reference keeps it alive to the end of the method.
  const std::string& state = trimSpace(caller.IDCardVerified).empty() ? std::string("unverified") : caller.IDCardVerified;
  Json out;
  out["id_card_verified"] = state;
  out["id_card_verified_at"] = OptTime(caller.IDCardVerifiedAt);
  out["real_name"] = OptText(MaskName(DecryptSensitiveOptional(caller.RealName)));
  out["id_card_no"] = OptText(MaskIDCard(DecryptSensitiveOptional(caller.IDCardNo)));
  out["remark"] = OptText(caller.IDCardVerifyRemark);
  out["quota"] = std::move(quota);
  out["latest_record"] = std::move(latest);
  return out;
}

Json Service::ListVerificationRecords(std::string_view status, std::int64_t userID, std::int64_t page,
                                      std::int64_t perPage) {
  requireDB();
  // The always-true test lets each filter simply append " AND ...". Only fixed text enters the
  // SQL; the values travel as parameters, in the order their filters are added.
  std::string where = " WHERE 1 = 1";
  std::vector<db::Value> params;
  std::string wanted = trimSpace(status);
  if (!wanted.empty()) {
    where += " AND status = ?";
    params.emplace_back(wanted);
  }
  if (userID > 0) {
    where += " AND user_id = ?";
    params.emplace_back(userID);
  }
  // An out-of-range size falls back to 20 and is not cut to the limit: 101 gives 20, not 100.
  if (perPage < 1 || perPage > 100) perPage = 20;
  if (page <= 0) page = 1;
  auto count = db_.QueryRow("SELECT COUNT(*) FROM user_verification_records" + where, params);
  const std::int64_t total = count ? count->Get<std::int64_t>(0) : 0;
  std::vector<db::Value> pageParams = params;
  pageParams.emplace_back(perPage);
  // Page 3 with 20 per page skips (3 - 1) * 20 = 40 rows. Page must be at least 1 by now, or the
  // offset would be negative.
  pageParams.emplace_back((page - 1) * perPage);
  auto rows = db_.Query(std::string("SELECT ") + std::string(kVerificationRecordColumns) +
                            " FROM user_verification_records" + where + " ORDER BY id DESC LIMIT ? OFFSET ?",
                        pageParams);
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(verificationRecordPublic(cfg_.JWTSecretKey, VerificationRecordFromRow(row)));
  Json meta;
  meta["total"] = total;
  meta["page"] = page;
  meta["per_page"] = perPage;
  Json out;
  out["list"] = std::move(list);
  out["meta"] = std::move(meta);
  return out;
}

Json Service::ManualVerifyUser(std::string_view callerRole, std::int64_t userID, bool verified,
                               const std::optional<std::string>& reason) {
  requireDB();
  // False stores "rejected"; it does not return the account to "unverified".
  const std::string state = verified ? "verified" : "rejected";
  db::Handle(db_).Transaction([&](db::Handle tx) {
    // The role is read under the row lock, so it cannot change between the check and the write.
    auto target = tx.QueryRow("SELECT role FROM users WHERE id = ? FOR UPDATE", {userID});
    if (!target) throw HTTPError(404, "user not found");
    // The check weighs the caller's role against the target's. Throwing here ends the transaction
    // before anything is written.
    if (!mayAdministerAccount(callerRole, target->Get<std::string>(0))) {
      throw HTTPError(403, "Insufficient permissions");
    }
    const Time now = NowMillis();
    if (verified) {
      tx.Exec("UPDATE users SET id_card_verified = ?, id_card_verify_remark = ?, id_card_verified_at = ?, "
              "updated_at = ? WHERE id = ?",
              {state, reason, now, now, userID});
    } else {
      // Only the state, remark and update time change, so an id_card_verified_at from an earlier
      // verification stays in place.
      tx.Exec("UPDATE users SET id_card_verified = ?, id_card_verify_remark = ?, updated_at = ? WHERE id = ?",
              {state, reason, now, userID});
    }
  });
  Json out;
  out["user_id"] = userID;
  out["id_card_verified"] = state;
  return out;
}

}  // namespace orv::identity
