#pragma once
// The four business e-mails to a customer's own address: order placed, instance active, instance
// failed for good, and an instance lifecycle step. Each loads the customer and the e-mail settings,
// composes texts, detail rows and template data, and sends through business_email.h. Nothing is
// stored. A customer without an address (or blank), e-mail switched off, or an SMTP setup without
// host or sender: nothing is sent and nothing thrown. Every other failure (user or settings read,
// plugin, SMTP) is thrown; callers only log it.
//
//   try {
//     SendOrderPlacedEmail(s.db, userID, orderNo, paidCents, snapshot.dump(), s.plugins.get());
//   } catch (const std::exception& e) { logger->Warn("order placed email skipped", {...}); }

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::plugins {
class Service;
}

namespace orv::commerce {

// Template "commerce.order_placed"; extra template data order_no, total_amount (cents), items.
void SendOrderPlacedEmail(db::Handle db, std::int64_t userID, std::string_view orderNo, std::int64_t paidCents,
                          std::string_view itemsSnapshot, const plugins::Service* pluginService = nullptr);
// Template "commerce.instance_active"; extra instance_id. The root password is never included.
void SendInstanceActiveEmail(db::Handle db, const Instance& inst, const plugins::Service* pluginService = nullptr);
// Template "commerce.instance_failed"; extra instance_id, reason.
void SendInstanceFailedEmail(db::Handle db, const Instance& inst, std::string_view reason,
                             const plugins::Service* pluginService = nullptr);
// Template "commerce.instance_lifecycle"; extra instance_id, content. Subject "【Lumoranet】" + subject.
void SendInstanceLifecycleEmail(db::Handle db, const Instance& inst, std::string_view subject,
                                std::string_view content, const plugins::Service* pluginService = nullptr);

// "<name> x<qty> <cycle> ￥<unit yuan>/周期" per snapshot entry; ["云服务"] when none gives a text
// (empty, undecodable or not a list).
std::vector<std::string> orderEmailItems(std::string_view itemsSnapshot);

}  // namespace orv::commerce
