#pragma once
// Provision interfaces (stored configurations of provision plugins) as the admin sees them:
// secret configuration values are stored with the stored-secret cipher and shown as "***".

#include <cstdint>

#include "domain/commerce/admin/frame.h"

namespace orv::commerce {

// The payload with its `config` turned into {"values", "secret_keys"}, secrets encrypted and a
// "***" value keeping the stored secret. Writes nothing.
Json prepareProvisionInterfacePayload(const Service& s, std::int64_t id, const Json& payload);
// Replaces row["config"] by its values with every non-empty secret shown as "***".
void redactProvisionInterfaceRow(const Service& s, Json& row);
Json AdminListProvisionInterfaces(const Service& s, std::string_view pluginID, const AdminListQuery& lq);

}  // namespace orv::commerce
