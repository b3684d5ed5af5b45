// The account mirror's rules, as plain functions over what the TWS client holds: IB contracts
// to system stock codes, the snapshot written to the status file, and the user-facing message
// for a failure. No I/O; any thread may call.
#pragma once

#include "account/tws_wire.h"
#include "core/clock.h"
#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra::account {

// The system stock code of a contract ("AAPL.US", "00700.HK", "ESM6"-style futures as
// "ES.ESM6"); nullopt for cash (forex) lines and contracts without a symbol.
std::optional<std::string> contract_to_stock_code(const tws::Contract& contract);

// The connected snapshot: asset from the summary tags, positions (and quotes) from the
// portfolio, or from the plain positions list when the portfolio gave none.
Json build_snapshot(const std::vector<tws::SummaryRow>& summary, const std::vector<tws::PortfolioItem>& portfolio,
                    const std::vector<tws::PositionItem>& positions, clock::SysTime now);

// The message a failure shows in the status file, from the error text (first matching rule).
std::string failure_message(const std::string& error_text);

}  // namespace kovra::account
