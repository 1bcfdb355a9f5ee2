#include "cli/console_surface.h"

#include "session/printable_text.h"

namespace ktx::cli {
namespace {

// Status texts may hold a file's name: its control characters are shown, not sent.
void PrintLine(std::ostream& stream, const std::string& text) {
  if (text.empty()) return;
  const std::string shown = PrintableLine(text);
  stream << shown;
  if (shown.back() != '\n') stream << '\n';
  stream.flush();
}

}  // namespace

ConsoleSurface::ConsoleSurface(std::ostream& status, std::ostream& boxes, std::ostream& notices,
                               FilterTexts filters)
    : status_(status), boxes_(boxes), notices_(notices), filters_(std::move(filters)) {}

void ConsoleSurface::SetStatus(const std::string& text) {
  // An append (the new text continues the old one) prints only what was added.
  const bool appended = !status_text_.empty() && text.size() > status_text_.size() &&
                        text.compare(0, status_text_.size(), status_text_) == 0;
  PrintLine(status_, appended ? text.substr(status_text_.size()) : text);
  status_text_ = text;
}

void ConsoleSurface::SetGaugeRange(int minimum, int maximum) {
  gauge_min_ = minimum;
  gauge_max_ = maximum;
}

void ConsoleSurface::ShowMessage(const std::string& text) {
  messages_.push_back(text);
  PrintLine(boxes_, text.empty() ? text : "ktx740upd: " + text);  // an error box
}

void ConsoleSurface::ShowMessageDialog(const std::string& text) {
  messages_.push_back(text);
  PrintLine(notices_, text);
}

void ConsoleSurface::ClearControllers() {
  controllers_.clear();
  selected_ = -1;
}

std::string ConsoleSurface::field(Field field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? std::string() : it->second;
}

}  // namespace ktx::cli
