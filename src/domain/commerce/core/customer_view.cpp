// The customer's view of upstream data: one allow-list for every customer route.
#include "domain/commerce/core/customer_view.h"

#include <algorithm>
#include <iterator>

#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

// Lower-case.
constexpr std::string_view kCustomerUpstreamKeys[] = {
    // blocks that describe the host or a task
    "cloud", "data", "detail", "host", "host_data", "plugin_actions", "task", "zjmf_downstream_host_sync", "zjmf_host",
    // state
    "domainstatus", "power", "power_status", "state", "status",
    // addresses and ports
    "assignedips", "dedicatedip", "domain", "ext_port", "hostname", "int_port", "ip", "ips", "ipv6", "main_ip", "mainip",
    "port", "protocol", "ssh_port",
    // operating system
    "image", "image_name", "os", "os_image", "os_name",
    // task progress, messages and their times
    "action", "completed_at", "created_at", "message", "msg", "progress", "received_at", "task_id", "taskid",
    "updated_at",
};

bool heldSomething(const Json& v) { return !v.is_structured() || !v.empty(); }

Json filterValue(const Json& value);

Json filterObject(const Json& object) {
  Json out = Json::object();
  for (const auto& [key, member] : object.items()) {
    if (!isCustomerUpstreamKey(key)) continue;
    Json kept = filterValue(member);
    if (heldSomething(member) && !heldSomething(kept)) continue;
    out[key] = std::move(kept);
  }
  return out;
}

Json filterList(const Json& list) {
  Json out = Json::array();
  for (const Json& item : list) {
    if (!item.is_structured()) {
      out.push_back(item);
      continue;
    }
    Json kept = filterValue(item);
    if (!heldSomething(item) || heldSomething(kept)) out.push_back(std::move(kept));
  }
  return out;
}

Json filterValue(const Json& value) {
  if (value.is_object()) return filterObject(value);
  if (value.is_array()) return filterList(value);
  return value;
}

}  // namespace

bool actionRowStillOpen(const Json& row) {
  const Json status = jsonMember(row, "status");
  if (!status.is_string()) return false;
  const std::string& word = status.get_ref<const std::string&>();
  return word == "queued" || word == "submitted" || word == "running";
}

Json withoutBlocksHeldForStaff(Json payload) {
  if (payload.is_object()) {
    for (std::string_view held : kBlocksHeldForStaff) payload.erase(std::string(held));
  }
  return payload;
}

std::optional<std::string> customerProvisionLog(const Instance& instance) {
  if (const std::optional<Json> payload = jsonObject(instance.UpstreamPayload)) {
    for (std::string_view held : kBlocksHeldForStaff) {
      if (payload->contains(held)) return std::string(kHeldForStaffLog);
    }
  }
  return instance.ProvisionLog;
}

bool isCustomerUpstreamKey(std::string_view key) {
  const std::string lower = ToLowerASCII(TrimSpace(key));
  return std::find(std::begin(kCustomerUpstreamKeys), std::end(kCustomerUpstreamKeys), lower) !=
         std::end(kCustomerUpstreamKeys);
}

Json customerUpstreamView(const Json& value) {
  if (!value.is_structured()) return nullptr;
  return filterValue(value);
}

Json customerActionLogView(const Json& row) {
  if (!row.is_object()) return row;
  Json out = row;
  for (const char* key : {"request_payload", "response_payload", "task_payload"}) {
    if (auto it = out.find(key); it != out.end()) *it = customerUpstreamView(*it);
  }
  if (auto it = out.find("error_message"); it != out.end() && it->is_string() && !TrimSpace(it->get<std::string>()).empty()) {
    // An open row's note says what it waits for (an answer that said nothing, a reading to come),
    // not that it failed: it is shown pending, without the note, which can hold a reply body.
    *it = actionRowStillOpen(row) ? Json(nullptr) : Json(kCustomerActionFailure);
  }
  return out;
}

Json customerActionReplyView(const Json& reply) {
  if (!reply.is_object()) return reply;
  auto it = reply.find("action");
  if (it == reply.end() || !it->is_object()) return reply;
  Json out = reply;
  out["action"] = customerActionLogView(*it);
  return out;
}

std::string customerErrorText(const std::exception_ptr& err) {
  if (auto h = FindHTTPError(err); h && h->Status != 502) return h->Error();
  return std::string(kCustomerUpstreamFailure);
}

}  // namespace orv::commerce
