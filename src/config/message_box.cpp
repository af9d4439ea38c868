/*
 * Shows one-button modal message boxes, or passes each request to a test hook instead while one is
 * set.
 */
#include "config/message_box.h"

#include <utility>

#include <QMessageBox>
#include <QString>

#include "config/window_texts.h"

namespace {

MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) { Hook() = std::move(hook); }

void ShowMessageBox(MessageIcon icon, const std::string& text, std::optional<QPoint> position) {
  if (Hook()) {
    Hook()(MessageBoxCall{icon, text, position});
    return;
  }
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // The pairs are replaced first, so "a\r\nb" becomes "a\nb" and the next step cannot turn it into
  // two line breaks.
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::Information,
                  QString::fromUtf8(icon == MessageIcon::Warning ? kWarningTitle : kInformationTitle), shown, QMessageBox::Ok);
  // Without a position the box stays where Qt places it.
  if (position) box.move(*position);
  box.exec();
}
