// Statement execution on a leased connection: parameter binding, result fetching, logging.

#include <errmsg.h>
#include <mysqld_error.h>

#include <cctype>
#include <cstring>
#include <unordered_set>

#include "db/connection.h"
#include "db/time_convert.h"

namespace orv::db {

struct Conn::Outcome {
  ExecResult exec;
  Rows rows;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLoggedSQL = 4096;

std::string LoggedSQL(std::string_view sql) {
  if (sql.size() <= kMaxLoggedSQL) return std::string(sql);
  return std::string(sql.substr(0, kMaxLoggedSQL)) + "...";
}

// Server messages of these errors name only identifiers of the statement, never stored values, so
// they may go into the log. Others (1062 "Duplicate entry 'x'", 1366 "Incorrect integer value: 'x'")
// quote the data and are left out.
bool MessageIsSafeToLog(unsigned code) {
  static const std::unordered_set<unsigned> safe = {
      ER_BAD_FIELD_ERROR,  ER_PARSE_ERROR,     ER_NO_SUCH_TABLE,        ER_BAD_NULL_ERROR,
      ER_NO_DEFAULT_FOR_FIELD, ER_DATA_TOO_LONG, ER_WRONG_VALUE_COUNT_ON_ROW, ER_LOCK_DEADLOCK,
      ER_LOCK_WAIT_TIMEOUT, ER_NO_REFERENCED_ROW_2, ER_ROW_IS_REFERENCED_2, ER_BAD_DB_ERROR,
      ER_TABLE_EXISTS_ERROR, ER_DUP_FIELDNAME, ER_DUP_KEYNAME, ER_CANT_DROP_FIELD_OR_KEY,
      ER_NON_UNIQ_ERROR,   ER_WARN_DATA_OUT_OF_RANGE};
  return safe.count(code) > 0;
}

void LogFailure(const log::LoggerPtr& logger, std::string_view sql, const Error& e, Clock::duration elapsed) {
  if (!logger) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (e.code() != 0 && MessageIsSafeToLog(e.code())) {
    logger->Warn("sql failed", {{"sql", LoggedSQL(sql)},
                                {"errno", e.code()},
                                {"sqlstate", e.sqlstate()},
                                {"elapsed_ms", ms},
                                {"error", e.what()}});
  } else {
    logger->Warn("sql failed",
                 {{"sql", LoggedSQL(sql)}, {"errno", e.code()}, {"sqlstate", e.sqlstate()}, {"elapsed_ms", ms}});
  }
}

void LogSlow(const log::LoggerPtr& logger, std::string_view sql, Clock::duration elapsed, std::int64_t rows) {
  if (!logger) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  logger->Warn("slow sql", {{"sql", LoggedSQL(sql)}, {"elapsed_ms", ms}, {"rows", rows}});
}

MYSQL_TIME ToMysqlTime(Time t) {
  detail::Civil c = detail::ToCivil(t);
  if (c.year < 0 || c.year > 9999) throw Error("db: time outside the years 0000-9999 cannot be stored");
  MYSQL_TIME mt;
  std::memset(&mt, 0, sizeof mt);
  mt.year = static_cast<unsigned>(c.year);
  mt.month = c.month;
  mt.day = c.day;
  mt.hour = c.hour;
  mt.minute = c.minute;
  mt.second = c.second;
  mt.second_part = c.micros;
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

// A DATE/DATETIME/TIMESTAMP read back as UTC; the zero date reads as NULL.
Value FromMysqlTime(const MYSQL_TIME& mt) {
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return Value();
  detail::Civil c;
  c.year = static_cast<int>(mt.year);
  c.month = mt.month;
  c.day = mt.day;
  if (mt.time_type != MYSQL_TIMESTAMP_DATE) {
    c.hour = mt.hour;
    c.minute = mt.minute;
    c.second = mt.second;
    c.micros = mt.second_part;
  }
  try {
    return Value(detail::FromCivil(c));
  } catch (const Error&) {
    return Value();  // dates with a zero month or day
  }
}

// A TIME column as text, "-838:59:59.000000" style.
std::string FormatTimeOfDay(const MYSQL_TIME& mt) {
  char buf[48];
  unsigned long hours = mt.hour + 24ul * mt.day;
  int n = std::snprintf(buf, sizeof buf, "%s%02lu:%02u:%02u", mt.neg ? "-" : "", hours, mt.minute, mt.second);
  if (mt.second_part) n += std::snprintf(buf + n, sizeof buf - n, ".%06lu", mt.second_part);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::uint64_t BitsToUint(const std::string& bytes) {
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

// Parameter buffers; the strings point into the caller's Values, which outlive the execution.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<signed char> bools;

  // vector(n) zero-fills the C structs.
  ParamBinds(const Value* params, std::size_t n) : binds(n), times(n), bools(n) {
    for (std::size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      auto& st = const_cast<Value::Storage&>(params[i].storage());
      switch (params[i].kind()) {
        case Value::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Kind::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = std::get_if<std::int64_t>(&st);
          break;
        case Value::Kind::Uint:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = std::get_if<std::uint64_t>(&st);
          b.is_unsigned = 1;
          break;
        case Value::Kind::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = std::get_if<double>(&st);
          break;
        case Value::Kind::Bool:
          bools[i] = *std::get_if<bool>(&st) ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &bools[i];
          break;
        case Value::Kind::String: {
          auto* s = std::get_if<std::string>(&st);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = s->data();
          b.buffer_length = static_cast<unsigned long>(s->size());
          break;
        }
        case Value::Kind::Time:
          times[i] = ToMysqlTime(*std::get_if<Time>(&st));
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
      }
    }
  }
};

enum class ColKind { Int, Float, Double, DateTime, TimeOfDay, Bit, Bytes };

struct ColumnBuffer {
  ColKind kind = ColKind::Bytes;
  bool is_unsigned = false;
  long long i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> bytes;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

ColKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColKind::Int;
    case MYSQL_TYPE_FLOAT:
      return ColKind::Float;
    case MYSQL_TYPE_DOUBLE:
      return ColKind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColKind::DateTime;
    case MYSQL_TYPE_TIME:
      return ColKind::TimeOfDay;
    case MYSQL_TYPE_BIT:
      return ColKind::Bit;
    default:
      return ColKind::Bytes;  // text, blobs, DECIMAL (as text), JSON, ENUM, SET
  }
}

std::shared_ptr<const std::vector<std::string>> ColumnNames(MYSQL_FIELD* fields, unsigned n) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(n);
  for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

// Reads the whole buffered result of an executed statement.
Rows FetchStatementRows(MYSQL_STMT* stmt) {
  if (mysql_stmt_store_result(stmt) != 0) throw detail::StatementError(stmt);
  struct ResultGuard {
    MYSQL_STMT* s;
    MYSQL_RES* meta = nullptr;
    ~ResultGuard() {
      if (meta) mysql_free_result(meta);
      mysql_stmt_free_result(s);
    }
  } guard{stmt};
  guard.meta = mysql_stmt_result_metadata(stmt);  // after storing, so max_length is known
  if (!guard.meta) throw detail::StatementError(stmt);
  const unsigned n = mysql_num_fields(guard.meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(guard.meta);

  std::vector<ColumnBuffer> cols(n);
  std::vector<MYSQL_BIND> binds(n);  // zero-filled
  for (unsigned i = 0; i < n; ++i) {
    ColumnBuffer& c = cols[i];
    MYSQL_BIND& b = binds[i];
    c.kind = KindOf(fields[i]);
    c.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    b.is_null = &c.is_null;
    b.length = &c.length;
    b.error = &c.error;
    switch (c.kind) {
      case ColKind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.is_unsigned;
        break;
      case ColKind::Float:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
        break;
      case ColKind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case ColKind::DateTime:
      case ColKind::TimeOfDay:
        b.buffer_type = fields[i].type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : fields[i].type;
        b.buffer = &c.t;
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
      case ColKind::Bit:
      case ColKind::Bytes:
        c.bytes.resize(static_cast<std::size_t>(fields[i].max_length) + 1);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.bytes.data();
        b.buffer_length = static_cast<unsigned long>(c.bytes.size());
        break;
    }
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) throw detail::StatementError(stmt);

  auto names = ColumnNames(fields, n);
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(stmt)));
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) throw detail::StatementError(stmt);
    std::vector<Value> values;
    values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      ColumnBuffer& c = cols[i];
      if (c.is_null) {
        values.emplace_back();
        continue;
      }
      switch (c.kind) {
        case ColKind::Int:
          if (c.is_unsigned) values.emplace_back(static_cast<std::uint64_t>(c.i));
          else values.emplace_back(static_cast<std::int64_t>(c.i));
          break;
        case ColKind::Float:
          values.emplace_back(static_cast<double>(c.f));
          break;
        case ColKind::Double:
          values.emplace_back(c.d);
          break;
        case ColKind::DateTime:
          values.push_back(FromMysqlTime(c.t));
          break;
        case ColKind::TimeOfDay:
          values.emplace_back(FormatTimeOfDay(c.t));
          break;
        case ColKind::Bit:
        case ColKind::Bytes: {
          std::string s;
          if (c.length <= binds[i].buffer_length) {
            s.assign(c.bytes.data(), c.length);
          } else {
            // Longer than the stored maximum suggested: read the column again in full.
            s.resize(c.length);
            MYSQL_BIND full;
            std::memset(&full, 0, sizeof full);
            unsigned long len = 0;
            full.buffer_type = MYSQL_TYPE_STRING;
            full.buffer = s.data();
            full.buffer_length = c.length;
            full.length = &len;
            if (mysql_stmt_fetch_column(stmt, &full, i, 0) != 0) throw detail::StatementError(stmt);
            s.resize(len < c.length ? len : c.length);
          }
          if (c.kind == ColKind::Bit) values.emplace_back(BitsToUint(s));
          else values.emplace_back(std::move(s));
          break;
        }
      }
    }
    rows.emplace_back(names, std::move(values));
  }
  return Rows(std::move(names), std::move(rows));
}

// Text-protocol result (statements the server cannot prepare), typed by the column types.
Value FromText(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  if (!data) return Value();
  std::string s(data, len);
  switch (KindOf(f)) {
    case ColKind::Int: {
      Value v(s);
      try {
        if (f.flags & UNSIGNED_FLAG) return Value(detail::AsUint64(v, f.name));
        return Value(detail::AsInt64(v, f.name));
      } catch (const Error&) {
        return v;
      }
    }
    case ColKind::Float:
    case ColKind::Double: {
      Value v(s);
      try {
        return Value(detail::AsDouble(v, f.name));
      } catch (const Error&) {
        return v;
      }
    }
    case ColKind::DateTime: {
      if (auto t = detail::ParseDateTime(s)) return Value(*t);
      return Value();
    }
    case ColKind::Bit:
      return Value(BitsToUint(s));
    default:
      return Value(std::move(s));
  }
}

Rows FetchTextRows(MYSQL* m, MYSQL_RES* res) {
  struct ResGuard {
    MYSQL_RES* r;
    ~ResGuard() { mysql_free_result(r); }
  } guard{res};
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  auto names = ColumnNames(fields, n);
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(mysql_num_rows(res)));
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<Value> values;
    values.reserve(n);
    for (unsigned i = 0; i < n; ++i) values.push_back(FromText(fields[i], r[i], lengths[i]));
    rows.emplace_back(names, std::move(values));
  }
  if (mysql_errno(m) != 0) throw detail::ConnectionError(m);
  return Rows(std::move(names), std::move(rows));
}

// Plain text query; drains every result so the connection stays in sync.
void RunText(MYSQL* m, std::string_view sql, bool want_rows, ExecResult& exec, Rows* rows) {
  if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    throw detail::ConnectionError(m);
  }
  bool first = true;
  for (;;) {
    MYSQL_RES* res = mysql_store_result(m);
    if (res) {
      if (first && want_rows && rows) {
        *rows = FetchTextRows(m, res);
        exec.affected_rows = static_cast<std::int64_t>(rows->size());
      } else {
        mysql_free_result(res);
      }
    } else if (mysql_field_count(m) != 0) {
      throw detail::ConnectionError(m);
    } else if (first) {
      exec.affected_rows = static_cast<std::int64_t>(mysql_affected_rows(m));
      exec.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m));
    }
    first = false;
    int next = mysql_next_result(m);
    if (next == -1) break;
    if (next > 0) throw detail::ConnectionError(m);
  }
}

}  // namespace

namespace {

MYSQL_STMT* PrepareNew(MYSQL* m, std::string_view sql, std::optional<Error>& failure) {
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  if (!stmt) throw detail::ConnectionError(m);
  my_bool update_max = 1;  // so that buffers can be sized from the stored result
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) == 0) return stmt;
  failure = detail::StatementError(stmt);
  mysql_stmt_close(stmt);
  return nullptr;
}

// The prepared statement of `sql`, from the connection's cache or newly prepared (and cached when
// the cache is enabled; `cached` tells). nullptr only when the server cannot prepare this kind of
// statement; every other failure throws.
MYSQL_STMT* Prepare(detail::Connection& c, std::string_view sql, std::size_t cache_cap, bool& cached) {
  auto it = c.stmts.find(sql);
  if (it != c.stmts.end()) {
    it->second.last_use = ++c.use_clock;
    cached = true;
    return it->second.stmt;
  }
  std::optional<Error> failure;
  MYSQL_STMT* stmt = PrepareNew(c.mysql, sql, failure);
  if (!stmt && failure->code() == ER_MAX_PREPARED_STMT_COUNT_REACHED && !c.stmts.empty()) {
    // The server-wide statement limit is shared by every connection: give ours back, try again.
    for (auto& [cached_sql, entry] : c.stmts) mysql_stmt_close(entry.stmt);
    c.stmts.clear();
    failure.reset();
    stmt = PrepareNew(c.mysql, sql, failure);
  }
  if (!stmt) {
    if (failure->code() == ER_UNSUPPORTED_PS) return nullptr;
    throw *failure;
  }
  cached = cache_cap > 0;
  if (cached) {
    if (c.stmts.size() >= cache_cap) {
      auto oldest = c.stmts.begin();
      for (auto j = c.stmts.begin(); j != c.stmts.end(); ++j) {
        if (j->second.last_use < oldest->second.last_use) oldest = j;
      }
      mysql_stmt_close(oldest->second.stmt);
      c.stmts.erase(oldest);
    }
    c.stmts.emplace(std::string(sql), detail::Connection::CachedStmt{stmt, ++c.use_clock});
  }
  return stmt;
}

void Execute(MYSQL_STMT* stmt, const Value* params, std::size_t n, ExecResult& exec, Rows& rows) {
  if (mysql_stmt_param_count(stmt) != n) {
    throw Error("db: the statement takes " + std::to_string(mysql_stmt_param_count(stmt)) + " parameters, " +
                std::to_string(n) + " given");
  }
  ParamBinds binds(params, n);
  if (n > 0 && mysql_stmt_bind_param(stmt, binds.binds.data()) != 0) throw detail::StatementError(stmt);
  if (mysql_stmt_execute(stmt) != 0) throw detail::StatementError(stmt);
  if (mysql_stmt_field_count(stmt) > 0) {
    rows = FetchStatementRows(stmt);
    exec.affected_rows = static_cast<std::int64_t>(rows.size());
  } else {
    exec.affected_rows = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt));
    exec.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(stmt));
  }
}

}  // namespace

namespace {

// Statements that leave nothing behind when a new session runs them again: their first run on a
// link that died may or may not have reached the server.
bool RepeatsWithoutEffect(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) ++i;
  auto starts_with = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if ((sql[i + k] & ~0x20) != word[k]) return false;
    }
    return sql.size() - i == word.size() || !(std::isalnum(static_cast<unsigned char>(sql[i + word.size()])) ||
                                              sql[i + word.size()] == '_');
  };
  return starts_with("SELECT") || starts_with("SHOW") || starts_with("START");
}

// Whether a failed statement may run once more. A statement whose prepared form went stale never
// ran: prepare it again. A lost link may be replaced only at the start of a lease outside a
// transaction (the session holds nothing yet), and only when running the statement again cannot
// repeat an effect: it never reached the server, or it changes nothing.
bool MayRetry(const detail::Connection& c, unsigned code, bool sent, std::string_view sql) {
  if (detail::NeedsReprepare(code)) return true;
  if (!detail::IsConnectionLost(code)) return false;
  if (c.session_used || c.tx_open || (c.mysql->server_status & SERVER_STATUS_IN_TRANS)) return false;
  return !sent || code == CR_SERVER_GONE_ERROR || RepeatsWithoutEffect(sql);
}

// One try of a statement. `sent` tells whether the statement itself, not only its preparation,
// went to the server.
void RunStatement(detail::Connection& c, std::size_t cache_cap, std::string_view sql, const Value* params,
                  std::size_t n, bool want_rows, ExecResult& exec, Rows& rows, bool& sent) {
  if (n == 0 && !want_rows) {
    sent = true;
    RunText(c.mysql, sql, false, exec, nullptr);
    return;
  }
  bool cached = false;
  MYSQL_STMT* stmt = Prepare(c, sql, cache_cap, cached);
  sent = true;
  if (!stmt) {
    if (n > 0) throw Error("db: the server cannot run this statement with parameters");
    RunText(c.mysql, sql, true, exec, &rows);
    return;
  }
  try {
    Execute(stmt, params, n, exec, rows);
  } catch (...) {
    // A statement that failed is not trusted for reuse.
    if (cached) c.stmts.erase(c.stmts.find(sql));
    mysql_stmt_close(stmt);
    throw;
  }
  if (!cached) mysql_stmt_close(stmt);
}

}  // namespace

// A lost link is never reused: the connection is closed with every statement prepared on it. The
// first statement of a lease that finds its link dead runs again on a new connection when that
// cannot repeat an effect; a statement whose prepared form a schema change invalidated is
// prepared afresh and run once more (see MayRetry).
Conn::Outcome Conn::Run(std::string_view sql, const Value* params, std::size_t n, bool want_rows) {
  const auto start = Clock::now();
  if (Live().tx_lost) throw detail::TransactionLostError(Live().tx_lost);
  if (detail::statementFaultSet().load(std::memory_order_relaxed)) detail::RunStatementFault(sql, Live().tx_open);
  for (int attempt = 0;; ++attempt) {
    detail::Connection& c = Live();
    Outcome out;
    bool sent = false;  // the statement itself, not only its preparation, went to the server
    const auto try_start = Clock::now();
    try {
      RunStatement(c, static_cast<std::size_t>(pool_->options.statement_cache_size), sql, params, n, want_rows,
                   out.exec, out.rows, sent);
    } catch (const Error& e) {
      const bool lost = detail::IsConnectionLost(e.code());
      if (lost) c.broken = true;
      // A link lost after a second or more ran into its read or write timeout: the server does
      // not answer, and a new link would only wait as long again.
      const bool timed_out = lost && Clock::now() - try_start >= std::chrono::seconds(1);
      if (attempt == 0 && !timed_out && MayRetry(c, e.code(), sent, sql)) {
        if (pool_->logger) {
          pool_->logger->Warn("sql retried", {{"sql", LoggedSQL(sql)}, {"errno", e.code()}, {"sqlstate", e.sqlstate()}});
        }
        if (lost) {
          // The pool's count of open connections is unchanged by the swap; on failure the
          // broken connection stays and is closed on return.
          std::unique_ptr<detail::Connection> link = pool_->Connect();
          c_.swap(link);  // `link` now holds the dead connection and closes it with its statements
        }
        continue;
      }
      c.session_used = true;
      if (c.tx_open && (e.IsDeadlock() || e.IsLockWaitTimeout())) c.tx_lost = e.code();
      LogFailure(pool_->logger, sql, e, Clock::now() - start);
      throw;
    } catch (...) {
      c.broken = true;  // stopped halfway through the protocol: the link's state is unknown
      throw;
    }
    c.session_used = true;
    const auto elapsed = Clock::now() - start;
    if (elapsed >= pool_->options.slow_threshold) LogSlow(pool_->logger, sql, elapsed, out.exec.affected_rows);
    return out;
  }
}

ExecResult Conn::Exec(std::string_view sql, std::initializer_list<Value> params) {
  return Run(sql, params.begin(), params.size(), false).exec;
}

ExecResult Conn::Exec(std::string_view sql, const std::vector<Value>& params) {
  return Run(sql, params.data(), params.size(), false).exec;
}

Rows Conn::Query(std::string_view sql, std::initializer_list<Value> params) {
  return std::move(Run(sql, params.begin(), params.size(), true).rows);
}

Rows Conn::Query(std::string_view sql, const std::vector<Value>& params) {
  return std::move(Run(sql, params.data(), params.size(), true).rows);
}

std::optional<Row> Conn::QueryRow(std::string_view sql, std::initializer_list<Value> params) {
  Rows rows = Query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.rows().front());
}

std::optional<Row> Conn::QueryRow(std::string_view sql, const std::vector<Value>& params) {
  Rows rows = Query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.rows().front());
}

void Conn::ExecScript(std::string_view script) {
  detail::Connection& c = Live();
  const auto start = Clock::now();
  if (mysql_set_server_option(c.mysql, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
    Error e = detail::ConnectionError(c.mysql);
    if (detail::IsConnectionLost(e.code())) c.broken = true;
    throw e;
  }
  try {
    ExecResult ignored;
    RunText(c.mysql, script, false, ignored, nullptr);
  } catch (const Error& e) {
    // The rest of a failed script is skipped by the server; the connection is not reused.
    c.discard = true;
    if (detail::IsConnectionLost(e.code())) c.broken = true;
    LogFailure(pool_->logger, script, e, Clock::now() - start);
    throw;
  }
  if (mysql_set_server_option(c.mysql, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) c.discard = true;
  const auto elapsed = Clock::now() - start;
  if (elapsed >= pool_->options.slow_threshold) LogSlow(pool_->logger, script, elapsed, 0);
}

}  // namespace orv::db
