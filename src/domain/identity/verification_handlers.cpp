// Routes of real-name verification on the account tree:
//   GET  /me/verification-status           status reply
//   GET  /me/verification-options          options reply
//   POST /me/verification/two-factor       {real_name, id_card_no}
//   POST /me/verification/three-factor     {real_name, id_card_no, phone}
//   POST /me/verification/face-api         multipart (real_name, id_card_no, image|face_image|file) or JSON
//   POST /me/verification/redirect-session {real_name, id_card_no, return_url?, notify_url?}
//   POST /me/verification/redirect-result  {external_id?, record_id?}
//   POST /me/verification/quota/purchase   {count}
//   GET|POST /verification/notify/{provider_name}  public call-back: query, JSON or form payload
//   GET  /admin/verification-records       ?page&per_page&user_id&status
//   POST /admin/users/{user_id}/verification  {verified, reason}

#include <charconv>
#include <fstream>
#include <iterator>

#include "domain/identity/handler.h"
#include "domain/identity/handler_helpers.h"
#include "domain/identity/http_error.h"
#include "domain/identity/verification.h"
#include "domain/identity/verification_redirect.h"
#include "http/multipart.h"
#include "response/response.h"

namespace orv::identity {
namespace {

// Turns verification requests into calls on service_ and hands each result to respond. The account
// routes keep one order: currentUser first, then the body if there is one, then the service call
// inside the lambda given to respond; when currentUser or decode fails, the handler returns at
// once. The Read functions shape the body and check JSON types, while limits such as the purchase
// count are left to the service. The notify and admin handlers do not call currentUser and take
// what they need from the request.
constexpr std::uint64_t kFaceUploadMemory = 4u << 20;
// The extra 64 KiB leaves room for boundaries, part headers and text fields beside the file:
// 4,194,304 + 65,536 = 4,259,840 bytes.
constexpr std::uint64_t kFaceUploadBodyLimit = kFaceUploadMemory + (64u << 10);

// A decimal whole number of a query parameter; 0 when absent or unreadable.
template <class T>
T QueryNumber(const http::Request& req, std::string_view key) {
  std::string text = req.Query(key);
  std::string_view s = text;
  // std::from_chars takes a minus sign but no plus, so one leading '+' is dropped and "+7" reads
  // as 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12" gives 12, while "12abc", an empty value and a number too
  // large for T give 0.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::string ReadPrefix(const std::string& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("face upload is not readable");
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  // A file shorter than the limit ends the read early, but gcount still holds the bytes that
  // arrived: a 10-byte file gives 10 bytes, not a buffer padded with zeros up to the limit.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace

VerificationIdentityRequest VerificationIdentityRequest::Read(const BodyFields& f) {
  return {f.Text("real_name"), f.Text("id_card_no")};
}
VerificationThreeFactorRequest VerificationThreeFactorRequest::Read(const BodyFields& f) {
  return {f.Text("real_name"), f.Text("id_card_no"), f.Text("phone")};
}
VerificationQuotaPurchaseRequest VerificationQuotaPurchaseRequest::Read(const BodyFields& f) {
  VerificationQuotaPurchaseRequest r;
  if (const Json* v = f.Find("count"); v && !v->is_null()) {
    if (!v->is_number_integer()) throw BodyError("count is not a whole number");
    // A whole number above INT64_MAX is held as unsigned, and converting it would wrap:
    // 9223372036854775808 would turn into a negative count.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw BodyError("count out of range");
    }
    r.Count = v->get<std::int64_t>();
  }
  return r;
}
VerificationRedirectRequest VerificationRedirectRequest::Read(const BodyFields& f) {
  return {f.Text("real_name"), f.Text("id_card_no"), f.OptText("return_url"), f.OptText("notify_url")};
}
VerificationRedirectResultRequest VerificationRedirectResultRequest::Read(const BodyFields& f) {
  VerificationRedirectResultRequest r;
  r.ExternalID = f.OptText("external_id");
  if (const Json* v = f.Find("record_id"); v && !v->is_null()) {
    if (!v->is_number_integer()) throw BodyError("record_id is not a whole number");
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw BodyError("record_id out of range");
    }
    r.RecordID = v->get<std::int64_t>();
  }
  return r;
}
AdminManualVerifyRequest AdminManualVerifyRequest::Read(const BodyFields& f) {
  AdminManualVerifyRequest r;
  if (const Json* v = f.Find("verified"); v && !v->is_null()) {
    // A string "true" or the number 1 is refused, not converted; null and an absent field leave
    // Verified as it was initialised.
    if (!v->is_boolean()) throw BodyError("verified is not a boolean");
    r.Verified = v->get<bool>();
  }
  r.Reason = f.OptText("reason");
  return r;
}

http::BodyPolicy Handler::FaceUploadBodyPolicy() const {
  // RequireUser needs a handler to wrap; an empty one lets the body policy carry the user check
  // without running any of the route's work.
  http::Handler admitted = [](http::Request&, http::Response&) {};
  return http::BodyPolicy(kFaceUploadBodyLimit, false, auth_->RequireUser(admitted));
}

void Handler::verificationStatus(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  respond(res, logger_, [&] { return service_->GetVerificationStatus(*user); });
}

void Handler::verificationOptions(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  respond(res, logger_, [&] { return service_->GetVerificationOptions(); });
}

void Handler::submitTwoFactor(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  VerificationIdentityRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return service_->SubmitTwoFactorVerification(body.RealName, body.IDCardNo, *user); });
}

void Handler::submitThreeFactor(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  VerificationThreeFactorRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] {
    return service_->SubmitThreeFactorVerification(body.RealName, body.IDCardNo, body.Phone, *user);
  });
}

void Handler::submitFaceAPI(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  std::optional<http::MultipartForm> form;
  try {
    http::MultipartLimits limits;
    limits.max_value_bytes = kFaceUploadMemory;
    // A MultipartError of any cause leaves form empty, and the request is then decoded as a plain
    // body below. That branch passes an empty image to the service.
    form = http::ParseMultipartForm(req, limits);
  } catch (const http::MultipartError&) {
  }
  if (!form) {
    VerificationIdentityRequest body;
    if (!decode(res, req, body)) return;
    respond(res, logger_, [&] { return service_->SubmitFaceAPIVerification(body.RealName, body.IDCardNo, "", *user); });
    return;
  }
  auto field = [&](std::string_view name) {
    // The form part wins; the query parameter is read only when the form has no such part.
    if (auto v = form->Value(name)) return *v;
    return req.Query(name);
  };
  const http::FormFile* file = nullptr;
  for (const char* name : {"image", "face_image", "file"}) {
    // The first name present wins, in the order listed. With none present, file ends as null and
    // the image stays empty.
    if ((file = form->File(name))) break;
  }
  respond(res, logger_, [&] {
    std::string image;
    if (file) {
      // Refused before the attempt is taken, rather than cut and wasted.
      if (file->size > kMaxFaceImageBytes) throw HTTPError(400, "人脸图片不能超过 2MB");
      // After the size check the prefix is the whole file. Reading it here, ahead of the service
      // call, means an unreadable upload fails before an attempt is taken.
      image = base64Encode(ReadPrefix(file->path, kMaxFaceImageBytes));
    }
    return service_->SubmitFaceAPIVerification(field("real_name"), field("id_card_no"), image, *user);
  });
}

bool Handler::IsVerificationNotifyPath(std::string_view path) {
  // The closing slash is part of the test, so the path has to go on to a provider name segment;
  // ".../notify" alone does not match.
  return path.starts_with("/api/v1/verification/notify/");
}

http::BodyPolicy Handler::NotifyBodyPolicy() { return http::BodyPolicy(kVerificationNotifyBodyLimit); }

void Handler::createRedirectSession(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  VerificationRedirectRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] {
    return service_->CreateRedirectVerificationSession(*user, body.RealName, body.IDCardNo, body.ReturnURL);
  });
}

void Handler::queryRedirectResult(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  VerificationRedirectResultRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_,
          [&] { return service_->QueryRedirectVerificationResult(*user, body.ExternalID, body.RecordID); });
}

void Handler::redirectNotify(http::Request& req, http::Response& res) {
  respond(res, logger_, [&] {
    VerificationNotifyRequest notify;
    // The payload is parsed inside the lambda, so an exception from it reaches respond like one
    // from the service. The body also goes along as received, because the parsed payload does not
    // preserve its exact bytes.
    notify.Payload = verificationNotifyPayload(req);
    notify.Method = req.method;
    notify.Headers = http::CanonicalHeaderMap(req.headers);
    notify.Body = req.body;
    notify.CallerAddress = req.RemoteIP();
    return service_->HandleRedirectVerificationNotify(req.PathParam("provider_name"), notify);
  });
}

void Handler::purchaseVerificationQuota(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  VerificationQuotaPurchaseRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return service_->PurchaseVerificationQuota(body.Count, *user); });
}

void Handler::listVerificationRecords(http::Request& req, http::Response& res) {
  respond(res, logger_, [&] {
    // Unreadable numbers arrive as 0, which the service reads as "not given": user_id 0 means no
    // filter, page 0 becomes 1 and per_page 0 becomes 20.
    return service_->ListVerificationRecords(req.Query("status"), QueryNumber<std::int64_t>(req, "user_id"),
                                             QueryNumber<int>(req, "page"), QueryNumber<int>(req, "per_page"));
  });
}

void Handler::manualVerifyUser(http::Request& req, http::Response& res) {
  auto userID = parseUserID(req.PathParam("user_id"));
  if (!userID) {
    badRequest(res);
    return;
  }
  AdminManualVerifyRequest body;
  if (!decode(res, req, body)) return;
  const middleware::Principal* caller = middleware::PrincipalFromContext(req);
  // Without a principal the role is empty, and the service still puts it through its permission
  // check against the target account.
  const std::string role = caller ? caller->Role : std::string();
  respond(res, logger_, [&] { return service_->ManualVerifyUser(role, *userID, body.Verified, body.Reason); });
}

}  // namespace orv::identity
