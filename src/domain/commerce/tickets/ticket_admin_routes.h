#pragma once
// The staff routes of /admin/tickets besides the image routes.

namespace orv::http {
class Router;
}

namespace orv::commerce {

struct TicketHandler;

// Adds the desk routes to the admin tree (whose guard the caller set), fixed segments before
// /{ticket_id}.
void addTicketDeskRoutes(const TicketHandler& h, http::Router& tree);

}  // namespace orv::commerce
