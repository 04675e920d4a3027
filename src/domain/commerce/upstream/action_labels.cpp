/*
 * Turns the status and action-type words of upstream action rows into Chinese display text. Each
 * function scans a small constant table through one shared lookup, which falls back to the word
 * itself, so an unknown word is still shown. Action types starting with the plugin prefix are
 * handled before the table is consulted.
 */
#include "domain/commerce/upstream/action_labels.h"

#include <array>
#include <utility>

#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

namespace {

using Label = std::pair<std::string_view, std::string_view>;

// Returns a new string in both cases, so the result does not depend on the lifetime of word. Keys
// are compared in full: "Running" does not match "running".
template <std::size_t N>
std::string lookup(const std::array<Label, N>& table, std::string_view word) {
  for (const auto& [key, label] : table) {
    if (key == word) return std::string(label);
  }
  return std::string(word);
}

// The size is written by hand and must grow with the entries, since more entries than slots do not
// compile.
constexpr std::array<Label, 7> kStatusLabels{{{"submitted", "已提交"},
                                               {"running", "执行中"},
                                               {"success", "成功"},
                                               {"failed", "失败"},
                                               {"no_task", "无异步任务"},
                                               {"manual_handled", "已人工处理"},
                                               {"ignored", "已忽略"}}};

constexpr std::array<Label, 10> kTypeLabels{{{"reboot", "重启"},
                                             {"power-on", "开机"},
                                             {"shutdown", "关机"},
                                             {"hard-shutdown", "强制关机"},
                                             {"instance_renew", "实例续费"},
                                             {"instance_delete", "资源释放"},
                                             {"instance_refund", "资源释放"},
                                             {"instance_suspend", "实例暂停"},
                                             {"instance_unsuspend", "实例恢复"},
                                             {"zjmf_unbound_host", "魔方财务未绑定主机"}}};

}  // namespace

std::string upstreamActionStatusLabel(std::string_view status) { return lookup(kStatusLabels, status); }

std::string upstreamActionTypeLabel(std::string_view actionType) {
  // "plugin_reboot" therefore reads "插件动作：reboot": the part after the prefix is shown as it is and
  // not looked up in kTypeLabels.
  if (actionType.starts_with(kActionTypePluginPrefix)) {
    return "插件动作：" + std::string(actionType.substr(kActionTypePluginPrefix.size()));
  }
  return lookup(kTypeLabels, actionType);
}

}  // namespace orv::commerce
