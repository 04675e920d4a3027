#pragma once
// The /tickets tree mounted as the router mounts it, on a fresh database. The bearer token is the
// caller's user id ("imp-<id>": an impersonation session of that user; "admin-<id>": an
// administrator). Images are stored under a fresh temporary root per test.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_operations.h"
#include "http/router.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "../admin_fixture.h"

namespace orv::commerce::testing {

using testsupport::InsertRow;

// `unit` n times.
inline std::string Repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// One request of a table of cases and the answer it must get.
struct RequestCase {
  std::string method, path;
  Json body;
  int status;
  std::string detail;
};

// As IDAuthenticator, and "admin-<id>" signs in an administrator with that id.
class TicketAuthenticator : public IDAuthenticator {
 public:
  middleware::Principal Authenticate(const std::string& token) override {
    if (token.rfind("admin-", 0) != 0) return IDAuthenticator::Authenticate(token);
    middleware::Principal p;
    p.ID = std::stoll(token.substr(6));
    p.Role = "admin";
    return p;
  }
};

class TicketsTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    char dir[] = "/tmp/ticket-images-XXXXXX";
    root_ = ::mkdtemp(dir);
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    tree_ = TreeFor(service_);
    user_ = testsupport::SeedUser(pool());
    other_ = testsupport::SeedUser(pool());
    dept_ = Department();
  }

  std::shared_ptr<http::Router> TreeFor(std::shared_ptr<const Service> service) {
    auto auth = middleware::NewAuth(std::make_shared<TicketAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    auto handler = NewTicketHandler(std::move(service), auth, logger_);
    handler->attachmentRoot = root_;
    v1->Mount("/tickets", handler->Routes());
    v1->Mount("/admin/tickets", handler->AdminRoutes());
    auto tree = http::Router::New();
    tree->Mount("/api/v1", v1);
    return tree;
  }

  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr, std::string token = "") {
    return Serve(*tree_, method, "/api/v1/tickets" + path, body, token.empty() ? std::to_string(user_) : token);
  }

  static std::int64_t Department(const testsupport::Fields& extra = {}) {
    testsupport::Fields f = {{"name", "Support"}, {"is_enabled", true}};
    for (const auto& kv : extra) {
      std::erase_if(f, [&](const auto& have) { return have.first == kv.first; });
      f.push_back(kv);
    }
    return InsertRow(pool(), "ticket_departments", f);
  }

  // A ticket of `user` through the route (201 status words aside); its summary.
  Json Open(std::int64_t user = 0, const Json& extra = Json::object()) {
    Json body = {{"department_id", dept_}, {"subject", "Disk full"}, {"content", "My disk is full"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    Reply r = Do("POST", "/", body, std::to_string(user ? user : user_));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data();
  }

  // An unclaimed upload row of `user` (uploader type "user" unless given); its token.
  static std::string Upload(std::int64_t user, const std::string& token, const std::string& type = "user") {
    InsertRow(pool(), "ticket_attachments",
              {{"token", token}, {"storage_path", "ticket-images/2026/01/01/1_" + token.substr(0, 12) + ".png"},
               {"original_name", "a.png"}, {"content_type", "image/png"}, {"size", std::int64_t{10}},
               {"uploaded_by_type", type}, {"uploaded_by_id", user}, {"is_claimed", false}});
    return token;
  }

  // The answer of `request` while `table` is renamed away (every statement on it fails).
  static Reply WithoutTable(const std::string& table, const std::function<Reply()>& request) {
    db::Handle h(pool());
    h.Exec("RENAME TABLE `" + table + "` TO `" + table + "_away`");
    Reply r = request();
    h.Exec("RENAME TABLE `" + table + "_away` TO `" + table + "`");
    return r;
  }

  static Ticket Load(std::int64_t id) { return *db::FindByID<Ticket>(db::Handle(pool()), id); }
  static std::int64_t Count(const std::string& sql, std::int64_t id) {
    return db::Handle(pool()).QueryRow(sql, {id})->Get<std::int64_t>(0);
  }
  static std::string Path(const Json& ticket, const std::string& rest = "") {
    return "/" + std::to_string(ticket["id"].get<std::int64_t>()) + rest;
  }

  void TearDown() override {
    std::filesystem::remove_all(root_);
    DatabaseTest::TearDown();
  }

  std::string root_;
  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
  std::int64_t user_ = 0, other_ = 0, dept_ = 0;
};

// The staff side: `admin_` and `admin2_` are "admin" accounts; Staff() sends as one of them.
class TicketDeskTest : public TicketsTest {
 protected:
  void SetUp() override {
    TicketsTest::SetUp();
    admin_ = testsupport::SeedUser(pool(), {{"role", "admin"}});
    admin2_ = testsupport::SeedUser(pool(), {{"role", "super_admin"}});
  }

  Reply Staff(const std::string& method, const std::string& path, const Json& body = nullptr,
              std::int64_t admin = 0) {
    return Serve(*tree_, method, "/api/v1/admin/tickets" + path, body,
                 "admin-" + std::to_string(admin ? admin : admin_));
  }

  // A ticket row as the test wants it (owner user_, status "open", number "T<n>" unless given).
  std::int64_t NewTicket(const testsupport::Fields& extra = {}) {
    testsupport::Fields f = {{"ticket_no", "T" + std::to_string(++seq_)}, {"user_id", user_},
                             {"subject", "Subject " + std::to_string(seq_)}, {"status", "open"},
                             {"priority", "normal"}, {"department_id", dept_}, {"department_name", "Support"}};
    for (const auto& kv : extra) {
      std::erase_if(f, [&](const auto& have) { return have.first == kv.first; });
      f.push_back(kv);
    }
    return InsertRow(pool(), "tickets", f);
  }

  // The events of a ticket as "type from>to" texts, oldest first.
  static std::vector<std::string> Events(std::int64_t ticket) {
    std::vector<std::string> out;
    for (const auto& row : db::Handle(pool()).Query(
             "SELECT event_type, COALESCE(from_value, ''), COALESCE(to_value, '') FROM ticket_events "
             "WHERE ticket_id = ? ORDER BY id",
             {ticket})) {
      out.push_back(row.Get<std::string>(0) + " " + row.Get<std::string>(1) + ">" + row.Get<std::string>(2));
    }
    return out;
  }

  std::int64_t admin_ = 0, admin2_ = 0;
  int seq_ = 0;
};

}  // namespace orv::commerce::testing
