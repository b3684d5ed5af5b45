/*
 * Keeps the user's per-stock cost-price overrides in the account database. The loader reads every
 * override into a code-to-price map and turns any failure into an empty map with a warning. The
 * saver normalises the code, checks the price, and then deletes or upserts one row inside a
 * transaction. The overloads without a path use paths::account_db_path().
 */
#include "account/cost_overrides.h"

#include "account/account_db.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/sqlite_db.h"
#include "core/text.h"

#include <cmath>

namespace kovra::account {

std::map<std::string, double> load_cost_overrides() { return load_cost_overrides(paths::account_db_path()); }

// Never creates the file or the table: a missing database or table gives an empty map. Rows whose
// code is not a string or whose price is not a number are skipped.
std::map<std::string, double> load_cost_overrides(const fs::path& db) {
  std::map<std::string, double> out;
  std::error_code ec;
  if (!fs::exists(db, ec)) return out;
  try {
    auto conn = sqlite::Connection::open(db, {.read_only = true});
    if (conn.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'position_cost_overrides'")
            .empty()) {
      return out;
    }
    for (const Json& row : conn.query("SELECT stock_code, cost_price FROM position_cost_overrides")) {
      if (row["stock_code"].is_string() && row["cost_price"].is_number()) {
        out[row["stock_code"].get<std::string>()] = row["cost_price"].get<double>();
      }
    }
  } catch (const std::exception& e) {
    log::get("ibkr")->warn("[cost_override] 读成本覆盖失败: {}", e.what());
    // Cleared so that rows read before the exception are not returned as if the read had been
    // complete.
    out.clear();
  }
  return out;
}

Status save_cost_override(std::string_view stock_code, std::optional<double> cost_price, std::string_view note) {
  return save_cost_override(paths::account_db_path(), stock_code, cost_price, note);
}

Status save_cost_override(const fs::path& db, std::string_view stock_code, std::optional<double> cost_price,
                          std::string_view note) {
  // Normalised before use, so " aapl.us " and "AAPL.US" address the same row; a code that is blank
  // after trimming is refused.
  std::string code = text::to_upper_ascii(text::trim(stock_code));
  if (code.empty()) return Error::invalid("stock_code 必填");
  // NaN and infinities are refused before the database is opened; nullopt passes and means
  // removal.
  if (cost_price && !std::isfinite(*cost_price)) {
    log::get("ibkr")->warn("[cost_override] 成本价不是数字: {}", code);
    return Error::invalid("cost_price 必须是数字");
  }
  try {
    std::error_code ec;
    fs::create_directories(db.parent_path(), ec);
    auto conn = sqlite::Connection::open(db);
    // The table creation and the write share this transaction, and nothing is committed unless
    // commit is reached.
    sqlite::Transaction tx(conn);
    ensure_cost_override_table(conn);
    // nullopt, 0 or a negative price deletes the override, for example 0 clears a stored 12.5.
    // Deleting a code that has no row is not an error.
    if (!cost_price || *cost_price <= 0) {
      conn.execute("DELETE FROM position_cost_overrides WHERE stock_code = ?", {code});
    } else {
      // The upsert keeps one row per code and refreshes its price, note and updated_at on every
      // save.
      conn.execute(
          "INSERT INTO position_cost_overrides (stock_code, cost_price, note, updated_at)"
          " VALUES (?, ?, ?, datetime('now', 'localtime'))"
          " ON CONFLICT(stock_code) DO UPDATE SET cost_price = excluded.cost_price, note = excluded.note,"
          " updated_at = excluded.updated_at",
          {code, *cost_price, std::string(note)});
    }
    tx.commit();
    return {};
  } catch (const std::exception& e) {
    log::get("ibkr")->warn("[cost_override] 保存 {} 失败: {}", code, e.what());
    return Error::io("保存成本覆盖失败", e.what());
  }
}

}  // namespace kovra::account
