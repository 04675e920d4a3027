#pragma once
// The agent routes of the administrators' /admin tree, added by AdminHandler::TaskRoutes beside
// the named-task routes (the tree's role check covers them).

#include "domain/commerce/core/handlers.h"

namespace orv::http {
class Router;
}

namespace orv::commerce {

void addAgentAdminRoutes(const AdminHandler& h, http::Router& tree);

}  // namespace orv::commerce
