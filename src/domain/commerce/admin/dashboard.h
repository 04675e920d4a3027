#pragma once
// The administrators' dashboard: totals, today's top-up income, three health percentages, the
// work waiting and the latest events, all computed on request from the commerce tables. The
// overview's awaiting_person_steps and awaiting_person_instances count what waits for a person
// (upstream/person_queue.h): the failed upstream steps no answer or reading can decide, and the
// servers left in provisioning for a person.
//
//   Json d = AdminDashboard(service);   // {"stats": {...}, "overview": {...}, "recent_events": [...]}

#include <cstdint>
#include <string>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

// 503 without a database; the first failing query's error otherwise.
Json AdminDashboard(const Service& s);
// The 5 newest rows (highest ids) of users, top-ups, orders and upstream actions as events, newest
// first by event time (equal times keep that order), at most 8.
Json adminRecentEvents(const Service& s);

// part of total in whole percent, half raised, 0..100; 0 when total is 0 or less.
std::int64_t dashboardPercent(std::int64_t part, std::int64_t total);
// "¥12.34" from integer cents ("¥-0.05" below zero).
std::string yuanFromCents(std::int64_t cents);

}  // namespace orv::commerce
