#pragma once
// Base of the tests of jobs that talk to upstream nodes: a fresh database, the stored-secret key,
// a service on the pool and cloud_servers rows pointing at a fake on 127.0.0.1.

#include <string>

#include "domain/commerce/core/service.h"
#include "domain/commerce/core/stored_secret.h"
#include "support/db_fixture.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"

namespace orv::commerce::testing {

class UpstreamJobTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    SetStoredSecretKey("test-secret");
  }

  static Service service() { return NewService(db::Handle(pool()), {}, nullptr); }

  // A node of `type` at 127.0.0.1:`port` with the password "pw"; `extra` columns override.
  static std::int64_t Node(const std::string& type, int port, const testsupport::Fields& extra = {}) {
    testsupport::Fields f = {{"name", "node"},          {"server_type", type},           {"account_type", ""},
                             {"hostname", "127.0.0.1"}, {"port", std::int64_t{port}},    {"username", "shop"},
                             {"password_encrypted", EncryptStoredSecret("pw")}};
    f.insert(f.end(), extra.begin(), extra.end());
    return testsupport::InsertRow(pool(), "cloud_servers", f);
  }
};

}  // namespace orv::commerce::testing
