#pragma once
// Display labels of upstream action rows (exact, case-sensitive words; anything else is shown as
// the word itself).
//
//   upstreamActionTypeLabel("plugin_restart")   // "插件动作：restart"

#include <string>
#include <string_view>

namespace orv::commerce {

// submitted 已提交, running 执行中, success 成功, failed 失败, no_task 无异步任务,
// manual_handled 已人工处理, ignored 已忽略.
std::string upstreamActionStatusLabel(std::string_view status);
// Power words, instance_renew 实例续费, instance_delete/instance_refund 资源释放, suspend and
// unsuspend; "plugin_<action>" reads "插件动作：<action>".
std::string upstreamActionTypeLabel(std::string_view actionType);

}  // namespace orv::commerce
