#pragma once
// The MySQL data source name in the form operators already write for the Go MySQL driver:
//
//   user:password@tcp(host:port)/dbname?charset=utf8mb4&parseTime=True&loc=Local
//   user:password@unix(/run/mysqld/mysqld.sock)/dbname
//
// The parts reach the connector as separate values; the DSN text itself is never logged.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orv::db {

struct DSNParts {
  std::string user;
  std::string password;
  std::string net = "tcp";         // "tcp" or "unix"
  std::string host = "127.0.0.1";  // tcp: host name or address (IPv6 without brackets)
  std::uint16_t port = 3306;       // tcp
  std::string socket;              // unix: path of the socket
  std::string database;
  std::map<std::string, std::string> params;  // query parameters, percent-decoded
};

// Splits a DSN. The credentials end at the last '@' that is followed by an address part
// ("tcp(...)/", "unix(...)/" or "/"), and the user ends at the first ':', so a password may hold
// '@', '/', ':' and '?'. A tcp address without a port gets 3306; "tcp" or nothing at all means
// 127.0.0.1:3306. Throws db::Error on a malformed DSN; the message never repeats the DSN.
DSNParts ParseDSN(std::string_view dsn);

}  // namespace orv::db
