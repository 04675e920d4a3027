/*
 * Declares the request handlers that turn a console call on one instance into a service operation.
 * They share one signature: ids are taken from the request, then a query or body where the
 * operation needs one, and InstanceHandler answers with the result. Operations that return an
 * InstanceActionResponse have it passed through a customer view first, while readings go out as
 * they are. The power handler is a single template, instantiated in the source file for four
 * words.
 */
#pragma once
// The console rows of the /instances tree (instance_routes.cpp lists them in kInstanceRoutes).

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/instances/instance_actions.h"

namespace orv::commerce::instance_routes {

using H = InstanceHandler;

// The query keys the console readings pass on, with every value given.
URLQuery consoleURLQuery(const http::Request& req);

void vnc(const H& h, http::Request& req, http::Response& res);  // /vnc and /vnc-ticket
void listActions(const H& h, http::Request& req, http::Response& res);
void resetPassword(const H& h, http::Request& req, http::Response& res);
void reinstall(const H& h, http::Request& req, http::Response& res);  // PUT and POST
void listNatACL(const H& h, http::Request& req, http::Response& res);
void createNatACL(const H& h, http::Request& req, http::Response& res);
void deleteNatACL(const H& h, http::Request& req, http::Response& res);
void listSnapshots(const H& h, http::Request& req, http::Response& res);
// Takes the disk's id from the request beside the user and instance ids, and the snapshot's fields
// from the body.
void createSnapshot(const H& h, http::Request& req, http::Response& res);
void deleteSnapshot(const H& h, http::Request& req, http::Response& res);
void restoreSnapshot(const H& h, http::Request& req, http::Response& res);
void cronSnapshots(const H& h, http::Request& req, http::Response& res);
void createCronSnapshot(const H& h, http::Request& req, http::Response& res);
void deleteCronSnapshot(const H& h, http::Request& req, http::Response& res);
void tasks(const H& h, http::Request& req, http::Response& res);
void monitor(const H& h, http::Request& req, http::Response& res);  // with and without {chart_type}
void financeFirewall(const H& h, http::Request& req, http::Response& res);
void realDataHistory(const H& h, http::Request& req, http::Response& res);
void claimPoints(const H& h, http::Request& req, http::Response& res);
void suspend(const H& h, http::Request& req, http::Response& res);
void unsuspend(const H& h, http::Request& req, http::Response& res);

// One handler per power action word.
template <const char* Word>
void powerAction(const H& h, http::Request& req, http::Response& res);
// Named arrays because a string literal cannot be a template argument. They are inline so that the
// array has one address in the whole program; with internal linkage each unit would name its own
// powerAction and not find the instantiated one.
inline constexpr char kPowerOn[] = "power-on";
inline constexpr char kShutdown[] = "shutdown";
inline constexpr char kHardShutdown[] = "hard-shutdown";
inline constexpr char kReboot[] = "reboot";
// Tells including units not to instantiate these themselves; the definitions come from
// instance_action_routes.cpp.
extern template void powerAction<kPowerOn>(const H&, http::Request&, http::Response&);
extern template void powerAction<kShutdown>(const H&, http::Request&, http::Response&);
extern template void powerAction<kHardShutdown>(const H&, http::Request&, http::Response&);
extern template void powerAction<kReboot>(const H&, http::Request&, http::Response&);

}  // namespace orv::commerce::instance_routes
