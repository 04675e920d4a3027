#pragma once
// The plugin administration rows of the settings tree (/admin/settings), over every plugin kind
// (the "notification" in the path is historic):
//
//   GET    /notification-plugins                              ?plugin_type= ; rescans first
//   POST   /notification-plugins/preview                      multipart, part "file"
//   POST   /notification-plugins/install                      multipart "file"; overwrite, replace, enable;
//                                                             409 when it would be served and may not
//                                                             (plugins::InstallRefusal)
//   POST   /notification-plugins/reload                       {"restart_backend"}; rescans
//   GET    /notification-plugins/{plugin_type}/{plugin_id}/config    effective configuration, masked
//   PUT    /notification-plugins/{plugin_type}/{plugin_id}/config    {"values"} | {"config"} | {...}
//   POST   /notification-plugins/{plugin_type}/{plugin_id}/enable    switch on at the host, select
//   POST   /notification-plugins/{plugin_type}/{plugin_id}/disable   unselect
//   POST   /notification-plugins/{plugin_type}/{plugin_id}/test      {"target", "mode", ..., "values", "config"}
//   DELETE /notification-plugins/{plugin_type}/{plugin_id}           ?version= ; refused while selected
//
// Preview, install, configuration save, enable, disable and removal need the role super_admin on
// top of the tree's check (a plugin runs as the server and reads its keys); plain administrators
// keep the list, configuration read, rescan and test.
// Installs, switches, configuration saves and removals are logged at info level with the operator.

#include "domain/commerce/core/handlers.h"
#include "http/router.h"
#include "http/server.h"
#include "plugins/admin_routes.h"

namespace orv::commerce {

// Adds the rows above to the settings tree (already behind the administrators' role check).
void addNotificationPluginRoutes(const AdminHandler& h, http::Router& tree);

// For the plugin host's own admin tree (plugins::Handler::SetSelectionCheck): the features a
// plugin is selected for, read from the selection rows at each call.
plugins::SelectionCheck PluginSelectionCheck(std::shared_ptr<const Service> service);
// For the same tree (plugins::Handler::SetRemovalCheck): a provision plugin that live instances act
// through is neither removed nor switched off (provisionPluginRemovalRefusal).
plugins::RemovalCheck PluginRemovalCheck(std::shared_ptr<const Service> service);
// For the same tree (plugins::Handler::SetReplacementCheck): an upload that would be served keeps
// what live servers act through (provisionPluginReplacementRefusal).
plugins::ReplacementCheck PluginReplacementCheck(std::shared_ptr<const Service> service);
// The three checks together, for the upload routes of both trees (plugins::InstallRefusal).
plugins::ServedVersionChecks PluginServedVersionChecks(const std::shared_ptr<const Service>& service);

// The body policy of preview and install: the package limit of the plugin host plus room for the
// form, spooled to a temporary file, read only after the super_admin role check admitted the
// caller (403 before any of the body is read; 413 beyond the limit).
http::BodyPolicy NotificationPluginUploadBodyPolicy(const AdminHandler& h);

}  // namespace orv::commerce
