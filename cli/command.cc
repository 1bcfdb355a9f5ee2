#include "cli/command.h"

#include <cstdio>

#include "cli/app.h"
#include "hw/pci.h"

namespace ktx::cli {

Context::Context(GlobalOptions options, std::ostream& out, std::ostream& err)
    : options_(std::move(options)),
      out_(out),
      err_(err),
      surface_(options_.json ? err : out, err, options_.json ? err : out, Filters()) {}

FilterTexts Context::Filters() const {
  FilterTexts filters;
  filters.vendor_checked = true;
  filters.vendor_text = options_.vendor;
  filters.class_checked = true;
  filters.class_text = options_.class_code;
  return filters;
}

HwAccess* Context::Hardware(int* exit_code) {
  if (hw_) return hw_.get();
  BackendResult result = CreateBackend(options_.backend);
  if (!result.session) {
    err_ << (result.usage_error ? "ktx740upd: " : "") << result.error << '\n';
    *exit_code = result.usage_error ? kExitUsage : kExitFailed;
    return nullptr;
  }
  session_ = std::move(result.session);
  hw_ = std::make_unique<HwAccess>(&session_->backend());
  return hw_.get();
}

int Context::Failed() {
  const std::string reason = session_ ? session_->LastError() : std::string();
  if (!reason.empty()) err_ << reason << '\n';
  return kExitFailed;
}

int Context::Usage(const std::string& message) {
  err_ << "ktx740upd: " << message << '\n';
  return kExitUsage;
}

}  // namespace ktx::cli
