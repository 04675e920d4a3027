#pragma once
// The admin view of one user account: the 16 keys every admin screen that shows a user answers
// (the user list, the user detail, the per-user instance views, the ticket staff list). No
// real-name, ID-card or password column is part of it.

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_accounts.h"

namespace orv::commerce {

// Pure: builds the object from the record alone.
Json adminUserMap(const UserAccount& u);

}  // namespace orv::commerce
