#include "jobs/task_executor.h"

#include <stdexcept>
#include <string>

namespace orv::jobs {

std::vector<commerce::TaskDefinition> DefaultTaskDefinitions() {
  return {
      {"provision", "开通队列", "资源", "处理自动开通、上游提交和开通结果回填。", true, "按系统设置"},
      {"settlement", "代理结算释放", "代理", "扫描到期冻结奖励并释放代理及会员推广结算。", true, "按系统设置"},
      {"upstream_actions", "上游任务同步", "资源", "同步上游动作结果并执行成功落地或失败补偿。", true, "按系统设置"},
      {"instance_lifecycle", "实例生命周期", "资源", "处理自动续费、到期提醒、暂停和释放。", true, "每 10 分钟"},
      {"agent_lifecycle_evaluate", "代理自动考核", "代理", "滚动考核代理并处理观察期、降档和风控状态。", true,
       "每 60 分钟"},
      {"zjmf_stock_sync", "魔方财务库存同步", "资源", "同步已绑定魔方财务产品的上游库存。", true, "每 10 分钟"},
      {"promotion_coupon_refund_expired", "过期会员券退积分", "优惠券", "退还过期未使用会员券的剩余积分成本。", true,
       "每 60 分钟"},
      {"promotion_coupon_notify_expiring", "优惠券到期提醒", "优惠券", "通知即将在 24 小时内过期的已领取优惠券。", true,
       "每 60 分钟"},
      {"verification_material_cleanup", "实名材料清理", "安全", "清理超过保留期限的实名图片和敏感材料。", true,
       "每 60 分钟"},
      {"instance_real_data_collect", "实例实时数据采集", "资源", "采集实例监控数据并清理过期历史快照。", true,
       "每 5 分钟"},
      {"recharge_maintenance", "充值订单维护", "财务", "过期未支付充值单；支付结果仅通过已验签回调确认，不伪造主动对账。",
       true, "每 5 分钟"},
      {"cloud_node_health", "云节点健康检查", "资源", "检查云节点连通性并更新最近检查状态。", true, "每 5 分钟"},
  };
}

TaskExecutor::TaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                           std::shared_ptr<identity::Service> identity)
    : app_(std::move(app)), logger_(std::move(logger)), identity_(std::move(identity)) {}

std::vector<commerce::TaskDefinition> TaskExecutor::Definitions() const { return DefaultTaskDefinitions(); }

nlohmann::ordered_json TaskExecutor::Execute(std::string_view taskKey) {
  if (!app_ || !app_->DB) throw std::runtime_error("database is not configured");
  for (const auto& d : DefaultTaskDefinitions()) {
    if (d.Key != taskKey) continue;
    // Each task belongs to the area that does its work; those areas plug in here as they land.
    throw std::runtime_error("task " + d.Key + " is not available yet");
  }
  throw std::runtime_error("unknown task: " + std::string(taskKey));
}

std::shared_ptr<TaskExecutor> NewTaskExecutor(std::shared_ptr<bootstrap::App> app, log::LoggerPtr logger,
                                              std::shared_ptr<identity::Service> identity) {
  return std::make_shared<TaskExecutor>(std::move(app), std::move(logger), std::move(identity));
}

}  // namespace orv::jobs
