#pragma once
// Start-up settings store of the application record. Business settings live in the
// `system_settings` table; this store only reports its mode.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

namespace orv::settings {

class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<nlohmann::json> Get(const std::string& key) const = 0;
  virtual std::string Mode() const = 0;
  virtual void Set(const std::string& key, nlohmann::json value) = 0;
};

class MemoryStore : public Store {
 public:
  std::optional<nlohmann::json> Get(const std::string& key) const override {
    std::shared_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::string Mode() const override { return "memory-bootstrap"; }
  void Set(const std::string& key, nlohmann::json value) override {
    std::unique_lock lock(mu_);
    values_[key] = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, nlohmann::json> values_;
};

}  // namespace orv::settings
