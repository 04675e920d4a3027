// Matching the configuration the shop sold to a ZJMF product's configurable options.

#include <limits>

#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "jobs/provision_zjmf.h"

namespace orv::jobs {

using commerce::Instance;

namespace {

std::string lower(std::string_view s) { return commerce::ToLowerASCII(s); }

std::string trimmedTextForm(const Json& v) { return std::string(commerce::TrimSpace(commerce::plainText(v))); }

// The first of a, b that is not null (an empty value included).
const Json& firstPresent(const Json& obj, const char* a, const char* b) {
  const Json& first = jsonAt(obj, a);
  return first.is_null() ? jsonAt(obj, b) : first;
}

std::string configFieldKey(const Json& v) { return commerce::configFieldKeyCommerce(v); }

// Option keys that stand for several names in the shop's configuration.
std::vector<std::string_view> lookupNames(std::string_view key) {
  if (key == "cpu") return {"cpu", "vcpu"};
  if (key == "vcpu") return {"vcpu", "cpu"};
  if (key == "memory" || key == "mem" || key == "ram") return {"memory", "mem", "ram"};
  if (key == "bw") return {"bw", "out_bw", "bandwidth"};
  if (key == "out_bw") return {"out_bw", "bw", "bandwidth"};
  if (key == "system_disk" || key == "system_disk_size") return {"system_disk_size", "system_disk"};
  if (key == "data_disk" || key == "data_disk_size") return {"data_disk_size", "data_disk"};
  if (key == "ip_num") return {"ip_num", "ipv4", "ip"};
  if (key == "nat_acl_limit") return {"nat_acl_limit", "nat_acl"};
  return {key};
}

}  // namespace

Json snapshotConfigValues(const Json& snapshot, const Instance& inst) {
  Json values = Json::object();
  const Json& fields = jsonAt(snapshot, "provision_config");
  if (fields.is_array()) {
    for (const Json& field : fields) {
      if (!field.is_object()) continue;
      const std::string key = configFieldKey(jsonAt(field, "def"));
      if (key.empty() || values.contains(key)) continue;
      const Json& type = jsonAt(field, "type");
      if ((type.is_null() ? std::string("fixed") : trimmedTextForm(type)) != "fixed") continue;
      if (auto v = normalizeUpstreamValue(jsonAt(field, "value"))) values[key] = *v;
    }
  }
  const Json& slider = jsonAt(snapshot, "slider_values");
  if (slider.is_object()) {
    for (const auto& [key, value] : slider.items()) {
      if (values.contains(key)) continue;
      if (auto v = normalizeUpstreamValue(value)) values[key] = *v;
    }
  }
  for (const auto& [name, column] : instanceSizeColumns(inst)) {
    if (!values.contains(name) && column) values[name] = *column;
  }
  if (!values.contains("bw") && inst.OutBW) values["bw"] = *inst.OutBW;
  return values;
}

std::pair<std::string, std::string> selectedOS(const Instance& inst) {
  const std::string text(commerce::TrimSpace(inst.OSImage.value_or("")));
  const std::size_t bar = text.find('|');
  if (bar == std::string::npos) return {text, text};
  std::string value(commerce::TrimSpace(std::string_view(text).substr(0, bar)));
  std::string label(commerce::TrimSpace(std::string_view(text).substr(bar + 1)));
  if (label.empty()) label = value;
  return {value, label};
}

std::string zjmfOptionKey(const Json& option) {
  const Json& name = firstPresent(option, "option_name", "name");
  if (name.is_null()) return "";
  return lower(configFieldKey(name));
}

std::vector<Json> candidateConfigValues(std::string_view key, const Json& values) {
  std::vector<Json> out;
  for (std::string_view name : lookupNames(key)) {
    const Json& v = jsonAt(values, std::string(name).c_str());
    if (valuePresent(v)) out.push_back(v);
  }
  return out;
}

bool isZJMFQuantityOption(const Json& optionType) {
  const auto type = int64Value(optionType);
  if (!type) return false;
  for (std::int64_t q : {4, 7, 9, 11, 14, 15, 16, 17, 18, 19}) {
    if (*type == q) return true;
  }
  return false;
}

std::optional<std::int64_t> quantityValueForOption(const Json& option, const Json& wanted) {
  std::optional<std::int64_t> quantity = int64Value(wanted);
  if (!quantity) {
    if (const std::int64_t n = firstNumber(wanted); n > 0) quantity = n;
  }
  const std::optional<std::int64_t> minimum = int64Value(jsonAt(option, "qty_minimum"));
  const std::optional<std::int64_t> maximum = int64Value(jsonAt(option, "qty_maximum"));
  if (!quantity) {
    if (!minimum) return std::nullopt;
    quantity = minimum;
  }
  if (minimum && *quantity < *minimum) quantity = minimum;
  if (maximum && *maximum > 0 && *quantity > *maximum) quantity = maximum;
  return quantity;
}

Json visibleZJMFSubs(const Json& option) {
  const Json& subs = firstPresent(option, "sub", "subs");
  if (!subs.is_array()) return Json::array();
  Json visible = Json::array();
  for (const Json& sub : subs) {
    if (!sub.is_object()) continue;
    const std::string hidden = lower(stringValue(jsonAt(sub, "hidden")).value_or("0"));
    if (hidden != "1" && hidden != "true") visible.push_back(sub);
  }
  return visible.empty() ? subs : visible;
}

bool zjmfSubMatches(const Json& sub, std::string_view wantedText) {
  const Json& name = firstPresent(sub, "option_name", "name");
  for (const std::string& candidate : {stringValue(jsonAt(sub, "id")).value_or(""), trimmedTextForm(name),
                                       configFieldKey(name), displayZJMFLabel(name)}) {
    if (!candidate.empty() && lower(candidate) == wantedText) return true;
  }
  return false;
}

std::pair<std::string, std::string> matchZJMFSubID(const Json& option, const Json& wanted) {
  const Json subs = visibleZJMFSubs(option);
  if (subs.empty()) return {};
  const std::string wantedText = lower(trimmedTextForm(wanted));
  const std::int64_t wantedNumber = firstNumber(wanted);

  const Json* found = nullptr;
  if (!wantedText.empty() && wantedText != "<nil>") {
    for (const Json& sub : subs) {
      if (sub.is_object() && zjmfSubMatches(sub, wantedText)) {
        found = &sub;
        break;
      }
    }
  }
  if (!found && wantedNumber > 0) {
    for (const Json& sub : subs) {
      if (!sub.is_object()) continue;
      for (const char* key : {"option_name", "name", "qty_minimum", "qty_maximum"}) {
        if (firstNumber(jsonAt(sub, key)) == wantedNumber) {
          found = &sub;
          break;
        }
      }
      if (found) break;
    }
  }
  if (!found && subs.front().is_object()) found = &subs.front();
  if (!found) return {};
  return {stringValue(jsonAt(*found, "id")).value_or(""),
          displayZJMFLabel(firstPresent(*found, "option_name", "name"))};
}

ZJMFConfigChoice buildZJMFConfigOptions(const Json& config, const Instance& inst, const Json& snapshot) {
  ZJMFConfigChoice out;
  const Json values = snapshotConfigValues(snapshot, inst);
  const auto [systemValue, osLabel] = selectedOS(inst);
  const Json& groups = jsonAt(config, "config_groups");
  if (!groups.is_array()) return out;
  for (const Json& group : groups) {
    const Json& options = jsonAt(group, "options");
    if (!options.is_array()) continue;
    for (const Json& option : options) {
      if (!option.is_object()) continue;
      const std::optional<std::string> id = stringValue(jsonAt(option, "id"));
      if (!id) continue;
      const std::string key = zjmfOptionKey(option);
      Json wanted;
      if (key == "os") {
        wanted = systemValue;
      } else if (std::vector<Json> candidates = candidateConfigValues(key, values); !candidates.empty()) {
        wanted = candidates.front();
      }
      if (isZJMFQuantityOption(jsonAt(option, "option_type"))) {
        if (auto quantity = quantityValueForOption(option, wanted)) out.configoptions[*id] = *quantity;
        continue;
      }
      const auto [subID, label] = matchZJMFSubID(option, wanted);
      if (subID.empty()) continue;
      out.configoptions[*id] = subID;
      if (key == "os") out.os[subID] = !osLabel.empty() ? osLabel : !label.empty() ? label : subID;
    }
  }
  return out;
}

std::string displayZJMFLabel(const Json& value) {
  std::string text = trimmedTextForm(value);
  if (const std::size_t bar = text.find('|'); bar != std::string::npos) {
    text = std::string(commerce::TrimSpace(std::string_view(text).substr(bar + 1)));
  }
  if (text.find('^') != std::string::npos) {
    std::string last;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('^', start), text.size());
      std::string_view part = commerce::TrimSpace(std::string_view(text).substr(start, end - start));
      if (!part.empty()) last = std::string(part);
      start = end + 1;
    }
    if (!last.empty()) text = last;
  }
  return text == "<nil>" ? "" : text;
}

std::int64_t firstNumber(const Json& value) {
  const std::string text = trimmedTextForm(value);
  std::size_t i = 0;
  while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
  std::int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::numeric_limits<std::int64_t>::max();
    n = n * 10 + digit;
  }
  return n;
}

std::string zjmfBillingCycle(std::string_view cycle) {
  const std::string_view trimmed = commerce::TrimSpace(cycle);
  if (trimmed.empty()) return "monthly";
  const std::string word = lower(trimmed);
  static const std::pair<std::string_view, std::string_view> kCycles[] = {
      {"daily", "day"},           {"hourly", "hour"},         {"monthly", "monthly"},
      {"quarterly", "quarterly"}, {"semi_annually", "semiannually"}, {"yearly", "annually"},
      {"annually", "annually"},   {"biennially", "biennially"}, {"triennially", "triennially"},
      {"one_time", "onetime"}};
  for (const auto& [shop, upstream] : kCycles) {
    if (word == shop) return std::string(upstream);
  }
  return std::string(trimmed);
}

}  // namespace orv::jobs
