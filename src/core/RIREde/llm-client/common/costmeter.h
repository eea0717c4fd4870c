// The cost meter: while tests or demo recordings run against paid model providers, every request to a paid host is
// checked against a daily budget kept in an append-only ledger, and every answer is read on its way to the provider
// client for the model name and token counts, priced, appended to the ledger and reported on standard error.
//
// Switches (read at every request): QUILLOMAR_COST_LEDGER exactly "1", or any variable whose name begins with
// QUILLOMAR_LIVE_ whose environment entry ends neither with "=" nor with "=0". QUILLOMAR_COST_LEDGER_FILE names the
// ledger (default ~/.quillomar-dev/cost-ledger.jsonl, or quillomar-cost-ledger.jsonl in the temporary directory
// without a home); QUILLOMAR_MODEL_BUDGET_USD is the daily budget (20 when it is not a number above 0).
//
// Ledger: one JSON object per line, appended with one O_APPEND write so that processes sharing the file keep whole
// lines: {"at":RFC 3339 local time,"kind":"model","model"?,"input"?,"cached"?,"output"?,"usd":n,"priced":b,
// "command"?}. Today's spend is the sum of "usd" of the "model" lines whose "at" falls on today's local date.
//
// One process-wide lock serialises the budget checks and the recordings (append, today's total, report line).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/UtilsLib/http-client/transport.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"

namespace quillomar::llmclient {

using NextStep = std::function<Result<httpclient::Response>(const Context&, httpclient::Request)>;

bool costMeterEnabled();
std::string CostLedgerPath();
double ModelBudgetUSD();

// Checks the budget (refusing without sending once today's spend reached it), sends the request through next and
// wraps the answer's body so that the answer is recorded when its body ends or is closed. Requests to hosts that are
// not paid (empty, "localhost", "127.*", "::1") pass through untouched.
Result<httpclient::Response> meteredNetworkCall(const Context& ctx, httpclient::Request request, const NextStep& next);

// ---- pieces, exposed for tests and benchmarks ----

bool IsPaidHost(std::string_view url);

struct CostLedgerEntry {
  Time at;
  std::string kind = "model";
  std::string model;
  int64_t input = 0;
  int64_t cached = 0;
  int64_t output = 0;
  double usd = 0;
  bool priced = false;
  std::string command;
};
std::string LedgerLine(const CostLedgerEntry& e);  // with the final newline
// Appends one line; failures are silent (the entry is dropped).
void AppendLedgerEntry(const std::string& path, const CostLedgerEntry& e);
// The "usd" of today's "model" lines (0 for a missing or unreadable file).
double TodaySpend(const std::string& path, const Time& now);
// The same over the ledger's text; lines that do not decode are skipped.
double LedgerSpend(std::string_view ledger, const Time& now);

struct UsageCounts {
  int64_t input = 0;
  int64_t cached = 0;
  int64_t output = 0;
  std::string model;
};
// Scans the head and tail of an answer: the largest count of each kind in either buffer; the model from the head.
UsageCounts ScanUsage(std::string_view head, std::string_view tail);

struct Price {
  double usd = 0;
  bool priced = false;
};
Price PriceCall(std::string_view model, int64_t input, int64_t cached, int64_t output);

// Test seams: where the report line goes (standard error when empty) and the clock (Time::Now when empty).
struct CostMeterHooks {
  std::function<void(std::string_view line)> report;
  std::function<Time()> now;
};
CostMeterHooks& costMeterHooks();

}  // namespace quillomar::llmclient
