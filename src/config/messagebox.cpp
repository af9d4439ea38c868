/*
 * Shows one-button modal message boxes titled "Warning" or "Information", or hands each request to
 * the hook given to SetMessageBoxHook; setting an empty hook brings the real boxes back.
 */
#include "config/messagebox.h"

#include <utility>

#include <QMessageBox>
#include <QString>

namespace {

// A function-local static, so the hook is built on first use and does not depend on the order in
// which statics are initialised.
TMessageBoxHook& Hook() {
  static TMessageBoxHook hook;
  return hook;
}

}  // namespace

void SetMessageBoxHook(TMessageBoxHook hook) { Hook() = std::move(hook); }

void ShowMessageBox(TMessageIcon icon, const std::string& text, std::optional<QPoint> position) {
  if (Hook()) {
    Hook()(TMessageBoxCall{icon, text, position});
    return;
  }
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QMessageBox box(icon == TMessageIcon::Warning ? QMessageBox::Warning : QMessageBox::Information,
                  icon == TMessageIcon::Warning ? QStringLiteral("Warning") : QStringLiteral("Information"), shown, QMessageBox::Ok);
  if (position) box.move(*position);
  box.exec();
}
