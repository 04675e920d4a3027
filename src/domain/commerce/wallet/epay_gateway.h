#pragma once
// The built-in payer: a client of an outside gateway that speaks the Epay merchant interface,
// configured only by environment keys read at every call:
//
//   EPAY_API_URL     base address of the gateway
//   EPAY_PID         merchant id
//   EPAY_KEY         merchant key; only signs, never sent
//   EPAY_NOTIFY_URL  call-back address given to the gateway
//   EPAY_RETURN_URL  where the payer's browser returns
//
// A payment is created by a signed form POST to <EPAY_API_URL>/xpay/epay/mapi.php; call-backs
// carry the same MD5 signature: the non-empty parameters but sign and sign_type, sorted by
// name, joined as k=v&k=v, the key appended directly, MD5 in lower-case hex.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"

namespace orv::commerce {

using EpayParams = std::map<std::string, std::string>;

// Time limits of the payment request; a request that runs out gives no pay link.
inline constexpr std::chrono::milliseconds kEpayConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kEpayRequestTimeout{10000};

// The value of one of the keys above as it stands (untrimmed); "" when unset.
std::string epayEnv(const char* key);

// EPAY_API_URL, EPAY_PID and EPAY_KEY all non-empty (as they stand).
bool epayConfigured();

// Asks the gateway for a payment of `order`. Never throws for the gateway's sake: a transport
// failure gives {"error": text}; a reply that is a JSON object is returned as it is, JSON null
// gives null (no map), anything else {"raw": body}.
Json createEpayPayment(const RechargeOrder& order, std::string_view method, std::string_view clientIP);

// The signature of `params` under `key`: 32 lower-case hex digits.
std::string epaySign(const EpayParams& params, std::string_view key);
// The `sign` parameter equals epaySign (any letter case, compared in constant time); false for
// a key that is blank.
bool verifyEpaySign(const EpayParams& params, std::string_view key);

// A gateway money text ("10", "10.5", "10.05") in cents; throws std::invalid_argument for
// anything else (sign, three decimals, non-digits, zero, too large).
std::int64_t parseDecimalCents(std::string_view text);

}  // namespace orv::commerce
