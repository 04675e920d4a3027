#pragma once
// Brings the tables that start-up owns up to the shape the code needs: creates notifications,
// announcements, announcement_reads, activities, activity_products, user_oauth_connections,
// stored_files and stored_file_chunks when they are missing, adds the columns and indexes older
// databases lack, and adds the finance indexes of recharge_orders and balance_logs, and makes
// product SKUs unique (unless duplicates already exist, which is logged), and widens
// recharge_orders.trade_no to 255 characters when an older release left it narrower, and makes
// system_settings.key compare by bytes (utf8mb4_bin), renaming a stored key written in another
// letter case or with surrounding blanks to the spelling the code reads
// (settings::settingKeyAsRead) when that key has no row yet and logging every other key not in
// its one spelling, and lower-cases the ASCII letters of stored user e-mail addresses (sign-in
// compares the canonical address by bytes). Never drops, renames or narrows existing columns.
// A current database gets only catalogue queries, the read of the setting keys and one query for
// e-mails holding capitals: no CREATE, no ALTER, no UPDATE.

#include "db/handle.h"
#include "log/logger.h"

namespace orv::db {

// Runs every step in order and stops at the first failure, which it throws unchanged (db::Error;
// e.g. 1146 when recharge_orders or balance_logs does not exist). Steps already done stay done.
// An absent handle (database switched off) does nothing. Each change made is logged at info level.
void EnsureCompatibility(const Handle& db, const log::LoggerPtr& logger);

}  // namespace orv::db
