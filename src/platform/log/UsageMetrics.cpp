/*
 * Turns a usage record into a flat list of journal fields and hands it to whichever sink is in
 * place. The machine's sink sends the list to journald and reports failure as a negative errno,
 * with no fallback to another log. The capture sink keeps copies under a mutex and always reports
 * success.
 */
#include "platform/log/UsageMetrics.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <memory>

#include "platform/base/ProcessContext.h"

namespace qb::platform {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

class MachineUsageMetrics final : public UsageMetricsSink {
 public:
  int write(const UsageRecord& record) override {
    struct stat st {};
    // Checked on every write, so a journal that starts later is picked up; until then the caller
    // gets -ENOENT.
    if (::stat(kJournalSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return -ENOENT;
    const auto fields = usageRecordFields(record);
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    for (const auto& field : fields) {
      iov.push_back(iovec{const_cast<char*>(field.data()), field.size()});
    }
    const int status = ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    // Folds any non-negative status into 0, the one success value callers test for.
    return status < 0 ? status : 0;
  }
};

}  // namespace

std::vector<std::string> usageRecordFields(const UsageRecord& record) {
  std::vector<std::string> fields;
  fields.reserve(5 + record.values.size());
  fields.push_back("MESSAGE_ID=" + std::string(kUsageMetricsMessageId));
  fields.push_back("MESSAGE=usage metrics " + record.domain);
  fields.push_back("PRIORITY=6");
  fields.push_back("QB_METRICS_DOMAIN=" + record.domain);
  fields.push_back("QB_METRICS_LEVEL=" + std::to_string(record.level));
  for (const auto& [key, value] : record.values) {
    // The pair ("count", "3") becomes "QB_METRIC=count=3". The key ends at the first equals sign
    // after the field name, so keys need to be free of that character.
    fields.push_back("QB_METRIC=" + key + "=" + value);
  }
  return fields;
}

int writeUsageRecord(std::string_view domain, int level, UsageMetricValues values) {
  UsageMetricsSink& sink = ProcessContext::process().service<UsageMetricsSink>(
      [] { return std::make_unique<MachineUsageMetrics>(); });
  return sink.write(UsageRecord{std::string(domain), level, std::move(values)});
}

int UsageMetricsCapture::write(const UsageRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
  return 0;
}

std::vector<UsageRecord> UsageMetricsCapture::records() const {
  std::lock_guard lock(mutex_);
  // Copies under the lock, so the result does not change as more records arrive.
  return records_;
}

}  // namespace qb::platform
