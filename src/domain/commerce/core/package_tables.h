#pragma once
// Fixed tables of the commerce code: word sets that validate input, small maps, ordered lists,
// the metadata of the business settings, one pattern and one error. They are built during static
// initialisation, before main, and only read afterwards, so every thread may read them without a
// lock. Words compare exactly (case-sensitive) unless the reader says otherwise.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::commerce {

using WordSet = std::set<std::string, std::less<>>;
using WordList = std::vector<std::string>;
using WordMap = std::map<std::string, std::string, std::less<>>;

// Activity administration: template_key, participation_mode, audience and a product's card_style.
extern const WordSet activityTemplateKeys;
extern const WordSet activityParticipationModes;
extern const WordSet activityAudiences;
extern const WordSet activityCardStyles;

// The list rule of a table served by the raw-table administration.
struct adminRawListSpec {
  std::vector<std::string> searchColumns;  // searched in this order
  std::string enabledColumn;               // filtered by the list's status word
  std::string order;                       // ORDER BY text
};
extern const std::map<std::string, adminRawListSpec, std::less<>> adminRawListSpecs;

// Three default slides of the public site branding, each an object of nav_title, kicker, title,
// description, action, href and background (in that order).
extern const nlohmann::ordered_json defaultHeroSlides;

// Power action -> path suffix sent to the upstream ("/clouds/<upstream id><suffix>").
extern const WordMap powerActionPaths;

// Keys copied from a provision plugin's manifest, and from its product page, into public views.
extern const WordSet publicPluginKeys;
extern const WordSet publicPageKeys;

// Security groups: list order fields, group types and rule protocols (the protocol is matched
// trimmed and lower-cased by its reader).
extern const WordSet securityGroupOrderFields;
extern const WordSet securityGroupTypes;
extern const WordSet securityGroupRuleProtocols;

// Metadata of one business setting for the settings editor. For "text" and "url" the bounds
// limit the length of the text.
struct BusinessSettingSpec {
  std::string Label;
  std::string Description;
  std::string ValueType;  // "boolean", "integer", "text" or "url"
  std::optional<std::int64_t> MinValue;
  std::optional<std::int64_t> MaxValue;
  std::string Unit;
  std::string Group;
};
// The 31 business rules (the typed entries of settings/setting_rules.h), by system_settings key.
extern const std::map<std::string, BusinessSettingSpec, std::less<>> businessSettingSpecs;

// Upload tokens of ticket images named in a text; the first group is the token.
extern const std::regex ticketImageTokenRE;

// Ticket statuses that count as still open.
extern const WordSet activeTicketStatuses;
// Plugin kinds reported by the diagnostics, in report order.
extern const WordList diagnosticCapabilities;
// Instance statuses hidden from their owner, and those a ticket may refer to.
extern const WordList publicHiddenInstanceStatuses;
extern const WordList ticketAttachableInstanceStatuses;
// Instance statuses after which an instance is released: it no longer reads its product and no
// longer holds its remote server. Every other status is a live one.
extern const WordList endedInstanceStatuses;
// Every instance status the code writes or reads, each spelled as the code compares it (byte for
// byte in C++, folded by the column's collation in SQL): a status an administrator writes must be
// one of these, exactly, so both read it alike.
extern const WordList instanceStatuses;
// The suspend types the code writes or compares: an administrator's, one by hand (a plugin or the
// admin default), the expiry's, the owner's and the upstream's.
extern const WordList instanceSuspendTypes;
// A product's stock policies: "tracked" counts and takes stock at checkout, "unlimited" and
// "finite" (stored for a product saved without one) take none.
extern const WordList productStockPolicies;
// The coupon types checkout prices (discountAmount): any other word discounts nothing. A coupon's
// scope and discount level as checkout compares them (matchedItemIDs, calculateCartCoupon): any
// other word matches no line.
extern const WordList couponTypes;
extern const WordList couponScopes;
extern const WordList couponDiscountLevels;
// Notification categories, in the order of the preference list.
extern const WordList notificationCategories;

// An automatic renewal for the same instance, expiry and cycles was already recorded. Callers
// catch it by type.
class AutoRenewalAlreadyProcessed : public std::runtime_error {
 public:
  AutoRenewalAlreadyProcessed() : std::runtime_error("auto renewal already processed") {}
};
inline AutoRenewalAlreadyProcessed ErrAutoRenewalAlreadyProcessed() { return AutoRenewalAlreadyProcessed(); }

}  // namespace orv::commerce
