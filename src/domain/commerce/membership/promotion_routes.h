#pragma once
// The public affiliate handlers of the promotion tree, which the agent portal mounts in its own
// tree as well:
//
//   tree->Get("/aff-info", h.route(affInfo));
//   tree->Post("/aff-click", h.route(affClick));

#include "domain/commerce/core/handlers.h"
#include "http/message.h"

namespace orv::commerce {

// GET: query `code` (first value, "" when absent); data is the owner's info or null.
void affInfo(const UserOpsHandler& h, http::Request& req, http::Response& res);
// POST: body {aff_code, landing_url?, utm_source?, utm_medium?, utm_campaign?, utm_content?,
// utm_term?}; records one click and answers {"ok": true}.
void affClick(const UserOpsHandler& h, http::Request& req, http::Response& res);

}  // namespace orv::commerce
