// The authenticated-call rule lives with the session (session/authed_call.hpp); the commands use
// it under their own names.
#pragma once

#include "session/authed_call.hpp"

namespace krvn::commands {

using session::AccountServices;
using session::account_services;
using session::authed_call;

}  // namespace krvn::commands
