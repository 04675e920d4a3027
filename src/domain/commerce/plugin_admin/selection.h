#pragma once
// Which installed plugin serves which feature, as business settings (rows of system_settings):
//
//   notification.email.provider / .enabled   e-mail: "plugin:<id>", switch
//   notification.sms.provider / .enabled     SMS
//   verification.provider / .enabled         real-name verification
//   payment.enabled_plugins                  payment plugins offered to customers: "a,b,c"
//   auth.enabled_plugins                     OAuth sign-in plugins
//
// The generic settings editor can store any JSON value under these keys; the readers below say
// how each is taken. A missing row means no provider, feature off, empty list.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

struct AdminPluginSelection {
  // capability (email, sms, verification) -> plugin id named by its provider row
  std::map<std::string, std::string> featureProviders;
  // capability (email, sms, verification) -> its enabled row
  std::map<std::string, bool> featureEnabled;
  std::set<std::string> paymentEnabled;
  std::set<std::string> authEnabled;
};

// The selection rows, read in one query. Without a database: an empty selection. A failed query
// is thrown as it is.
AdminPluginSelection adminPluginSelection(const Service& s);

// The plugin id a provider value names for `capability`: "plugin:<id>" and the other host
// prefixes, else the older form "mode.<capability>.<id>[.more]" with a safe id; else "".
std::string configuredPluginID(std::string_view text, std::string_view capability);

// A list value split at ",": pieces trimmed, unsafe ids and repeats dropped, first order kept.
std::vector<std::string> splitPluginIDs(std::string_view text);

}  // namespace orv::commerce
