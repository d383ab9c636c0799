// The usage-metrics log: one structured journal record per event, with a domain and text
// key/value pairs, which an analysis reads back by its message id
// (`journalctl MESSAGE_ID=<kUsageMetricsMessageId> -o json`).
//
// A record's fields: MESSAGE_ID, MESSAGE ("usage metrics <domain>"), PRIORITY (info),
// QB_METRICS_DOMAIN, QB_METRICS_LEVEL and one QB_METRIC field per pair, "key=value" (a journal
// field may repeat, and keys are not field names the journal would accept).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::platform {

inline constexpr std::string_view kUsageMetricsMessageId = "6f1c2a9e4b7d4f0e9a3c5d8b1e2f4a60";

using UsageMetricValues = std::vector<std::pair<std::string, std::string>>;

struct UsageRecord {
  std::string domain;
  int level = 0;
  UsageMetricValues values;
  bool operator==(const UsageRecord&) const = default;
};

/// The journal fields of one record, as listed above.
std::vector<std::string> usageRecordFields(const UsageRecord& record);

/// Where records go. The machine's writes to journald; a test installs a `UsageMetricsCapture`.
class UsageMetricsSink {
 public:
  virtual ~UsageMetricsSink() = default;
  /// 0 when the record was written, else a non-zero status (a negative errno of the journal).
  virtual int write(const UsageRecord& record) = 0;
};

/// Writes one record through the installed sink, else the machine's. 0 on success.
int writeUsageRecord(std::string_view domain, int level, UsageMetricValues values);

/// Keeps every record written while it is installed (`ScopedOverride<UsageMetricsSink>`).
class UsageMetricsCapture final : public UsageMetricsSink {
 public:
  int write(const UsageRecord& record) override;
  std::vector<UsageRecord> records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<UsageRecord> records_;
};

}  // namespace qb::platform
