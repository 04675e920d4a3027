#pragma once
// The plugin administration rows of the settings tree (/admin/settings), over every plugin kind
// (the "notification" in the path is historic):
//
//   GET    /notification-plugins                              ?plugin_type= ; rescans first
//   POST   /notification-plugins/preview                      multipart, part "file"
//   POST   /notification-plugins/install                      multipart "file"; overwrite, replace, enable
//   POST   /notification-plugins/reload                       {"restart_backend"}; rescans
//   GET    /notification-plugins/{plugin_type}/{plugin_id}/config    effective configuration, masked
//   PUT    /notification-plugins/{plugin_type}/{plugin_id}/config    {"values"} | {"config"} | {...}
//   POST   /notification-plugins/{plugin_type}/{plugin_id}/enable    switch on at the host, select
//   POST   /notification-plugins/{plugin_type}/{plugin_id}/disable   unselect
//   POST   /notification-plugins/{plugin_type}/{plugin_id}/test      {"target", "mode", ..., "values", "config"}
//   DELETE /notification-plugins/{plugin_type}/{plugin_id}           ?version= ; refused while selected
//
// Installs, switches, configuration saves and removals are logged at info level with the operator.

#include "domain/commerce/core/handlers.h"
#include "http/router.h"
#include "http/server.h"

namespace orv::commerce {

// Adds the rows above to the settings tree (already behind the administrators' role check).
void addNotificationPluginRoutes(const AdminHandler& h, http::Router& tree);

// The body policy of preview and install: the package limit of the plugin host plus room for the
// form, spooled to a temporary file, read only after the administrators' role check admitted the
// caller (413 beyond the limit).
http::BodyPolicy NotificationPluginUploadBodyPolicy(const AdminHandler& h);

}  // namespace orv::commerce
