#pragma once
// The test database reached through a TcpProxy, for tests that cut links at COMMIT or at a chosen
// statement:
//
//   testsupport::ProxiedDatabase db(logger);
//   auto service = NewService(db::Handle(db.pool), ...);
//   db.CutNextCommit(/*deliver=*/true);   // the next COMMIT reaches the server, its answer is lost
//   ... call the route ...
//   db.proxy.Forward();                   // the database answers again
//   db.CutNextStatement("START TRANSACTION");  // the next transaction loses its link at its start
//
// The pool looks a lost COMMIT up, and writes a known answer again (db::RetryWrite), for
// `lookup_window` (short, so an unreachable database is given up quickly).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.h"
#include "log/logger.h"
#include "support/db_fixture.h"
#include "support/tcp_proxy.h"

namespace orv::testsupport {

struct ProxiedDatabase {
  explicit ProxiedDatabase(log::LoggerPtr logger = nullptr,
                           std::chrono::milliseconds lookup_window = std::chrono::milliseconds(1200),
                           int max_open = 40)
      : proxy(TestServerDSN().host, TestServerDSN().port) {
    db::DSNParts via = TestDatabase::Get().dsn_parts();
    via.host = "127.0.0.1";
    via.port = static_cast<std::uint16_t>(proxy.port());
    via.params["timeout"] = "2s";
    db::PoolOptions opts;
    opts.max_open = max_open;
    opts.commit_lookup_window = lookup_window;
    pool = db::Pool::Open(via, opts, std::move(logger));
  }
  ~ProxiedDatabase() {
    proxy.Forward();
    pool.Close();
  }
  ProxiedDatabase(const ProxiedDatabase&) = delete;
  ProxiedDatabase& operator=(const ProxiedDatabase&) = delete;

  // The next COMMIT through the proxy loses its answer: passed on to the server first or not;
  // with `then_refuse` the database is unreachable afterwards (until proxy.Forward()).
  void CutNextCommit(bool deliver, bool then_refuse = false) {
    proxy.CutAtCommits(1, [=](int) { return TcpProxy::CommitCut{deliver, then_refuse}; });
  }

  // The next statement sent through the proxy whose text holds `text` (one sent as text, or a
  // statement being prepared) never reaches the server: its link is cut.
  void CutNextStatement(std::string text) {
    proxy.CutWhen(1, [text = std::move(text)](std::string_view sent) { return sent.find(text) != sent.npos; });
  }

  TcpProxy proxy;
  db::Pool pool;
};

}  // namespace orv::testsupport
